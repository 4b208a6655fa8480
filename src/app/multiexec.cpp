/*
 * Runs one command on many SSH hosts, batch by batch, and reports progress as JSON events.
 * register_multiexec stores a control object in the registry and returns a function that starts
 * run_multiexec on the control's strand. That coroutine spawns one coroutine per host of a batch,
 * collects the results through a channel and goes on to the next batch when all have reported.
 * Cancelling and finishing both take the registry entry, and just one of them gets it.
 * register_multiexec does not call validate_multiexec_request, so the request must be checked
 * before.
 */
#include "app/multiexec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <set>

#include "app/audit.hpp"
#include "app/command.hpp"
#include "app/hostkey.hpp"
#include "app/jump_chain.hpp"
#include "app/logging.hpp"
#include "app/runtime.hpp"
#include "core/json.hpp"
#include "core/known_host.hpp"
#include "core/text.hpp"
#include "session_log/utf8.hpp"
#include "ssh/client.hpp"
#include "storage/known_host_repository.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage_error.hpp"

namespace mvk::app {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using security::AppError;
using security::ErrorCode;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// --- Checks and targets -------------------------------------------------------------------------

core::Result<core::MultiExecRequest, AppError> validate_multiexec_request(core::MultiExecRequest request) {
  // Keeps the first occurrence of each id in the order given: A, B, A becomes A, B. This comes
  // before the size checks, so repeats do not count towards the host limit.
  std::set<core::Uuid> seen;
  std::vector<core::Uuid> unique;
  for (const auto& id : request.profile_ids)
    if (seen.insert(id).second) unique.push_back(id);
  request.profile_ids = std::move(unique);
  const auto refuse = [](std::string text) { return core::fail(AppError(ErrorCode::InvalidArgument, text)); };
  if (request.profile_ids.empty()) return refuse("select at least one session");
  if (request.profile_ids.size() > kMultiExecMaxHosts)
    return refuse("at most " + std::to_string(kMultiExecMaxHosts) + " sessions per run");
  // Trimming serves this test alone; the command is kept and run as it was typed.
  if (core::trim(request.command).empty()) return refuse("enter a command");
  if (request.command.size() > kMultiExecCommandMaxBytes || request.command.find('\0') != std::string::npos)
    return refuse("the command is too long or contains NUL");
  // Numbers out of range are adjusted, not refused: a batch size of 0 becomes 1 and 80 becomes 50.
  request.batch_size = std::clamp<std::uint32_t>(request.batch_size, 1, 50);
  request.timeout_secs = std::clamp<std::uint32_t>(request.timeout_secs, 1, 3600);
  return request;
}

MultiExecTargets describe_multiexec_targets(storage::Storage& storage, const core::MultiExecRequest& request) {
  MultiExecTargets t;
  std::vector<std::string> names, labels;
  bool any = false;
  for (const auto& id : request.profile_ids) {
    auto p = storage::get_profile(storage, id);
    // A profile that cannot be read gives no name or environment, but still counts in the "+N"
    // below.
    if (!p) continue;
    any = true;
    if (names.size() < 3) names.push_back(p->name);
    t.environments.push_back(p->environment);
    // `labels` holds each environment once, in order of first appearance, while t.environments
    // keeps one entry per profile read, repeats included.
    if (std::find(labels.begin(), labels.end(), p->environment) == labels.end()) labels.push_back(p->environment);
  }
  for (std::size_t i = 0; i < names.size(); ++i) t.target += (i ? ", " : "") + names[i];
  // Five readable profiles give "a, b, c +2"; two, of which the second cannot be read, give "a
  // +1".
  if (const std::size_t rest = request.profile_ids.size() - names.size(); rest > 0) t.target += " +" + std::to_string(rest);
  // The environment stays unset when no profile could be read, and the audit record is then
  // written without one.
  if (any) {
    std::string env;
    for (std::size_t i = 0; i < labels.size(); ++i) env += (i ? ", " : "") + labels[i];
    t.environment = std::move(env);
  }
  return t;
}

// Splits the hosts into half-open index ranges, run one after the other. Five hosts with batch
// size 2 give [0,2) [2,4) [4,5) in Parallel mode and [0,1) [1,3) [3,5) in Canary mode; Sequential
// ignores the batch size and uses ranges of one.
std::vector<std::pair<std::size_t, std::size_t>> plan_batches(std::size_t hosts, core::MultiExecMode mode,
                                                              std::uint32_t batch_size) {
  // The lower bound of 1 matters: with size 0 the loop below would not advance.
  const std::size_t size = mode == core::MultiExecMode::Sequential ? 1 : std::max<std::size_t>(batch_size, 1);
  std::vector<std::pair<std::size_t, std::size_t>> plan;
  std::size_t s = 0;
  // The assignment inside the call also moves the start of the remaining ranges past the canary
  // host.
  if (mode == core::MultiExecMode::Canary && hosts > 0) plan.emplace_back(0, s = 1);
  for (; s < hosts; s = std::min(s + size, hosts)) plan.emplace_back(s, std::min(s + size, hosts));
  return plan;
}

const char* fmt_multiexec_mode(core::MultiExecMode mode) {
  switch (mode) {
    case core::MultiExecMode::Parallel: return "Parallel";
    case core::MultiExecMode::Sequential: return "Sequential";
    case core::MultiExecMode::Canary: return "Canary";
  }
  return "Parallel";
}

// --- Events -------------------------------------------------------------------------------------

std::string batch_started_json(std::size_t index, std::size_t total, const std::vector<core::Uuid>& ids) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("type", "batchStarted").field("index", std::uint64_t{index}).field("total", std::uint64_t{total});
  w.key("profileIds").begin_array();
  for (const auto& id : ids) w.value(id.to_string());
  w.end_array().end_object();
  return out;
}

std::string host_finished_json(const MultiExecHostResult& r) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("type", "hostFinished").key("result").begin_object()
      .field("profileId", r.profile_id.to_string())
      .field("ok", r.ok)
      .field("exitCode", r.exit_code)
      .field("signal", r.signal)
      .field("stdout", r.stdout_text)
      .field("stderr", r.stderr_text)
      .field("truncated", r.truncated)
      .field("durationMs", r.duration_ms)
      .field("error", r.error)
      .end_object().end_object();
  return out;
}

std::string run_finished_json(std::uint64_t succeeded, std::uint64_t failed, std::uint64_t skipped, bool stopped) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("type", "finished").field("succeeded", succeeded).field("failed", failed)
      .field("skipped", skipped).field("stopped", stopped).end_object();
  return out;
}

// --- One host -----------------------------------------------------------------------------------

namespace {

spdlog::logger& run_log() { return module_logger("maravelkin_desktop_lib::multiexec"); }

// Parameters by value: the coroutine outlives the caller's arguments.
asio::awaitable<std::optional<ssh::HostKeyRejection>> check_multiexec_host_key(std::shared_ptr<storage::Storage> st,
                                                                                 std::string host, std::uint16_t port,
                                                                                 ssh::ServerKey key) {
  // The lambda may capture by reference because the parameters live in the coroutine frame until
  // this await is over. A store that cannot be read rejects the key.
  auto known = co_await storage_result([&] { return storage::known_hosts_for_endpoint(*st, host, port); });
  if (!known) co_return ssh::HostKeyRejection::StoreUnavailable;
  auto lookup = core::lookup_known_host(host, port, *known, core::PresentedHostKey{key.algorithm, key.fingerprint});
  switch (lookup.kind) {
    case core::HostKeyLookup::Kind::Match: co_return std::nullopt;
    // Nobody is asked during a run, so an unknown key counts as rejected; connect_error_text turns
    // this into advice to open the session once.
    case core::HostKeyLookup::Kind::Unknown: co_return ssh::HostKeyRejection::UserRejected;
    case core::HostKeyLookup::Kind::Mismatch:
      run_log().warn("multiexec: host key mismatch, host skipped host={} port={}", core::escape_controls(host), port);
      co_return ssh::HostKeyRejection::Mismatch;
  }
  co_return ssh::HostKeyRejection::UserRejected;
}

std::string connect_error_text(const ssh::SshError& e) {
  if (e.kind == ssh::SshError::Kind::HostKeyRejected) {
    if (e.rejection == ssh::HostKeyRejection::UserRejected)
      return "host key not trusted yet: open this session once and verify its fingerprint";
    if (e.rejection == ssh::HostKeyRejection::Mismatch) return "host key changed: connection blocked (see the session for details)";
  }
  // Other failures, a known-host store that could not be read among them, keep the message of the
  // SSH layer.
  return e.message();
}

std::uint64_t whole_ms_since(Clock::time_point start) {
  // Rounds down, so 1999 microseconds give 1; the check before the cast keeps a negative
  // difference from wrapping to a huge unsigned number.
  const auto now = Clock::now();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  // Remote output can be any bytes, so it is converted before it goes into a JSON event.
  return session_log::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

asio::awaitable<MultiExecHostResult> run_multiexec_host(MultiExecHostContext ctx, core::Uuid id,
                                                        std::shared_ptr<const std::string> command,
                                                        std::chrono::seconds limit) {
  // The reported duration counts from here, so it includes loading the profile, resolving secrets
  // and connecting.
  const auto start = Clock::now();
  MultiExecHostResult r;
  r.profile_id = id;
  // Moves `r` out, so each use must be returned at once and `r` not touched afterwards.
  const auto failed = [&](std::string text) {
    r.error = std::move(text);
    r.duration_ms = whole_ms_since(start);
    return std::move(r);
  };
  auto profile = co_await storage_result([&] { return storage::get_profile(*ctx.storage, id); });
  if (!profile) co_return failed(storage::fmt_storage_error(profile.error()));
  auto chain = co_await storage_result([&] { return resolve_jump_chain(*ctx.storage, profile->jump_profile_id, profile->id); });
  if (!chain) co_return failed(chain.error().message);
  std::vector<ssh::Hop> jumps;
  // The secrets of the jump hosts and of the target are resolved before connecting, so a missing
  // one ends this host without opening a connection. `jumps` keeps the order of the chain.
  for (const auto& j : *chain) {
    auto auth = co_await blocking_result([&] { return resolve_profile_secret(*ctx.credentials, j, std::nullopt, ctx.home, "jump host"); });
    if (!auth) co_return failed(auth.error().message);
    jumps.push_back(hop_of(j, std::move(*auth)));
  }
  auto auth = co_await blocking_result([&] { return resolve_profile_secret(*ctx.credentials, *profile, std::nullopt, ctx.home, "session"); });
  if (!auth) co_return failed(auth.error().message);
  // Holds its own reference to the storage, and the coroutine it starts copies the host and key,
  // so neither depends on the caller's arguments.
  ssh::HostKeyVerifier verifier = [st = ctx.storage](const std::string& host, std::uint16_t port, const ssh::ServerKey& key) {
    return check_multiexec_host_key(st, host, port, key);
  };
  auto conn = co_await ssh::connect_ssh(ssh_runtime(), jumps, hop_of(*profile, std::move(*auth)), std::move(verifier),
                                        [](ssh::ConnectStep) {});
  if (!conn) co_return failed(connect_error_text(conn.error()));

  // Created after the connection is up, so the limit covers the command alone and not the
  // connecting.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other, and the await returns once both have ended. Index
  // 0 is the command and index 1 the deadline; as_tuple makes the cancelled wait return its error
  // code instead of throwing.
  auto raced = co_await (ssh::exec_command(conn.value(), *command, kMultiExecOutputCap) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Comes before the outcome is looked at, so a command that timed out or failed closes its
  // connection too.
  co_await conn->disconnect(5000);
  conn = ssh::Result<ssh::Connection>(ssh::SshError{});  // released before the result is made
  if (raced.index() == 1) co_return failed("timed out after " + std::to_string(limit.count()) + " s");
  auto& exec = std::get<0>(raced);
  if (!exec) co_return failed(exec.error().message());
  auto& out = exec.value();
  r.exit_code = out.exit_status;
  // Without an exit status the host counts as failed, whatever output it produced.
  r.ok = out.exit_status && *out.exit_status == 0;
  r.signal = out.exit_signal;
  r.stdout_text = text_of(out.stdout_data);
  r.stderr_text = text_of(out.stderr_data);
  r.truncated = out.truncated;
  r.duration_ms = whole_ms_since(start);
  co_return r;
}

}  // namespace

// --- The run ------------------------------------------------------------------------------------

// Lives on the run's strand: the stop timers of the hosts still working, and whether the run was
// cancelled (set on the strand, so a result handled after it is never sent).
class MultiExecControl : public std::enable_shared_from_this<MultiExecControl> {
 public:
  explicit MultiExecControl(Strand strand) : strand(std::move(strand)) {}
  void cancel() {
    // The flag and the timers are touched just on the strand, so cancel may be called from another
    // thread without a lock. The captured pointer keeps the object alive until the handler runs,
    // which requires that a shared_ptr owns it.
    asio::post(strand, [self = shared_from_this()] {
      self->cancelled = true;
      // Cancelling a timer completes the wait in stoppable_host, which in turn cancels the host's
      // work.
      for (auto& t : self->stops) t->cancel();
      self->stops.clear();
    });
  }
  Strand strand;
  bool cancelled = false;
  // Holds the timers of the current batch; run_multiexec clears it when the batch has reported.
  std::vector<std::shared_ptr<asio::steady_timer>> stops;
};

void MultiExecRuns::insert(const std::string& run_id, std::shared_ptr<MultiExecControl> control) {
  std::lock_guard lock(mu_);
  runs_[run_id] = std::move(control);
}

// Finding and removing under one lock lets exactly one caller have the control; a later one gets
// null. This settles whether a run ends as finished or as cancelled.
std::shared_ptr<MultiExecControl> MultiExecRuns::take(const std::string& run_id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return nullptr;
  auto control = std::move(it->second);
  runs_.erase(it);
  return control;
}

std::size_t MultiExecRuns::size() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

namespace {

using HostResults = asio::experimental::channel<void(boost::system::error_code, MultiExecHostResult)>;

// One host, stopped early when the run is cancelled (then without a result).
asio::awaitable<std::optional<MultiExecHostResult>> stoppable_host(MultiExecHostContext ctx, core::Uuid id,
                                                                   std::shared_ptr<const std::string> command,
                                                                   std::chrono::seconds limit,
                                                                   std::shared_ptr<asio::steady_timer> stop) {
  // The stop timer does not fire by itself, so index 1 means that the run was cancelled; the host
  // coroutine is then cancelled and its result dropped.
  auto r = co_await (run_multiexec_host(std::move(ctx), id, std::move(command), limit) ||
                     stop->async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

asio::awaitable<void> run_multiexec(MultiExecRun run, std::shared_ptr<MultiExecControl> control) {
  // `run` is a by-value parameter in the coroutine frame, so this reference holds across the
  // awaits below.
  const auto& req = run.request;
  const std::size_t hosts = req.profile_ids.size();
  const auto plan = plan_batches(hosts, req.mode, req.batch_size);
  const auto command = std::make_shared<const std::string>(req.command);
  const std::chrono::seconds limit(req.timeout_secs);
  std::uint64_t succeeded = 0, failed = 0, finished = 0;
  bool stopped = false;
  // Without a channel this does nothing. The result of a send is ignored, so a failed send does
  // not stop the run.
  const auto send = [&](std::string json) -> asio::awaitable<void> {
    if (run.channel) (void)co_await run.channel->send(std::move(json));
  };

  for (std::size_t index = 0; index < plan.size(); ++index) {
    if (control->cancelled) co_return;
    const auto [begin, end] = plan[index];
    std::vector<core::Uuid> ids(req.profile_ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                req.profile_ids.begin() + static_cast<std::ptrdiff_t>(end));
    co_await send(batch_started_json(index, plan.size(), ids));
    // Other handlers of the strand, cancel's among them, can run during an await, so the flag is
    // read again after each one before more is started or sent.
    if (control->cancelled) co_return;
    // There is room for one message per host, so try_send finds space even when all hosts finish
    // before the first receive.
    auto results = std::make_shared<HostResults>(control->strand, ids.size());
    for (const auto& id : ids) {
      // The latest possible expiry makes the timer a pure stop signal, completed by cancel and not
      // by time.
      auto stop = std::make_shared<asio::steady_timer>(control->strand, Clock::time_point::max());
      control->stops.push_back(stop);
      asio::co_spawn(control->strand, stoppable_host(run.hosts, id, command, limit, stop),
                     [results](std::exception_ptr e, std::optional<MultiExecHostResult> r) {
                       // A host that threw or was stopped still sends a message, with an error
                       // code. The loop below waits for exactly one message per host and would
                       // otherwise hang.
                       if (!e && r) results->try_send(boost::system::error_code{}, std::move(*r));
                       else results->try_send(asio::error::operation_aborted, MultiExecHostResult{});
                     });
    }
    bool batch_failed = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Results arrive in the order the hosts finish, not in the order of the request; the profile
      // id inside tells them apart.
      auto [ec, result] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
      if (control->cancelled) co_return;
      if (ec) continue;  // ended without a result: counted as not run
      ++finished;
      if (result.ok) {
        ++succeeded;
      } else {
        ++failed;
        batch_failed = true;
      }
      co_await send(host_finished_json(result));
      if (control->cancelled) co_return;
    }
    control->stops.clear();
    // A failure in the last batch does not mark the run as stopped, because nothing is left to
    // hold back: with three batches, index 2 fails the test 3 < 3.
    if (batch_failed && req.stop_on_failure && index + 1 < plan.size()) {
      stopped = true;
      break;
    }
  }

  // Whoever takes the entry out writes the run's one audit record.
  if (!run.registry->take(run.run_id)) co_return;
  // Counts hosts of batches that were not started and hosts that ended without a result: of 10
  // hosts with 4 finished, 6 are skipped.
  const std::uint64_t skipped = hosts - finished;
  run_log().info("multiexec run finished hosts={} succeeded={} failed={} stopped={}", hosts, succeeded, failed, stopped);
  co_await send(run_finished_json(succeeded, failed, skipped, stopped));
  // A canary run over five hosts that stops at its first failure gives "Canary: uptime | 0 ok, 1
  // failed, 4 not run", followed by the approver if there is one.
  const std::string detail = std::string(fmt_multiexec_mode(req.mode)) + ": " + req.command + " | " +
                             std::to_string(succeeded) + " ok, " + std::to_string(failed) + " failed, " +
                             std::to_string(skipped) + " not run" +
                             (run.approver ? ", approved by " + *run.approver : std::string());
  // The view points into `run.targets`, which stays alive in this frame until the audit write has
  // been awaited.
  const auto env = run.targets.environment ? std::optional<std::string_view>(*run.targets.environment) : std::nullopt;
  const auto outcome = failed > 0 || stopped ? core::AuditOutcome::failed : core::AuditOutcome::ok;
  co_await audit_on_pool(*run.hosts.storage, "multiexec.run", run.targets.target, env, outcome, detail);
  // Comes last, after the finished event and the audit write.
  if (run.channel) run.channel->end();
}

}  // namespace

std::function<void()> register_multiexec(MultiExecRun run) {
  auto control = std::make_shared<MultiExecControl>(asio::make_strand(Runtime::current()->io()));
  // Registered before the run is started, so it can be cancelled in between; run_multiexec then
  // sees the flag at its first check and sends nothing.
  run.registry->insert(run.run_id, control);
  // The first call moves the request out of the shared object, and copies of the function share
  // that object, so it must be called just once.
  return [control, run = std::make_shared<MultiExecRun>(std::move(run))] {
    asio::co_spawn(control->strand, run_multiexec(std::move(*run), control), asio::detached);
  };
}

bool cancel_multiexec(MultiExecRuns& registry, const std::string& run_id) {
  auto control = registry.take(run_id);
  // False means that the id is unknown, or that the run has already finished or been cancelled.
  if (!control) return false;
  control->cancel();
  return true;
}

}  // namespace mvk::app
