// containers_probe, containers_list, container_action, container_shell_command: pods and
// containers on the host of an SSH session, through the host's own kubectl (or k3s, microk8s, oc)
// and docker. Each call is one remote command on its own channel of the session's connection
// (60 s, output capped per stream); the shell line that enters a container is only built here and
// typed into the terminal by the page.
//
// Listings read standard output alone: a tool's warnings on standard error never spoil the
// document, and standard error is shown only when standard output gives no listing. A restart
// on a production-like host spends an approval grant while the policy asks for one; every
// restart that reaches the host is audited.
#include <chrono>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/approval.hpp"
#include "app/audit.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/commands/remote_exec.hpp"
#include "app/ssh_session.hpp"
#include "core/containers.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage_error.hpp"

namespace mvk::app {
namespace {

constexpr std::size_t kProbeCap = 65'536;
constexpr std::size_t kListCap = 33'554'432;
constexpr std::size_t kActionCap = 2'097'152;
constexpr std::uint32_t kDefaultTail = 500;

AppError invalid(std::string message) { return AppError(ErrorCode::InvalidArgument, std::move(message)); }

struct RemoteOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  bool ok = false;  // an exit status arrived and it was 0
  bool truncated = false;
};

// The container commands' runner: TIMEOUT after the limit, CHANNEL_FAILED with the SSH text.
boost::asio::awaitable<core::Result<RemoteOutput, AppError>> run_remote_command(AppState& state,
                                                                                const ssh::Connection& connection,
                                                                                std::string command, std::size_t cap) {
  auto exec = co_await exec_within(connection, std::move(command), cap, state.ops_limits.container);
  if (!exec) co_return fail(AppError::fixed(ErrorCode::Timeout, "the server did not answer within 60 s"));
  if (!*exec) co_return fail(AppError(ErrorCode::ChannelFailed, (*exec).error().message()));
  const auto& x = (*exec).value();
  co_return RemoteOutput{text_of(x.stdout_data), text_of(x.stderr_data), x.exit_status && *x.exit_status == 0,
                         x.truncated};
}

// The error text of a listing whose standard output gave nothing usable: the tool's complaint on
// standard error when there is one, else what standard output held.
std::string listing_error(const RemoteOutput& r, std::string stdout_error) {
  if (!core::trim(r.err).empty()) return core::command_output_error(r.err);
  return stdout_error;
}

// ---------------------------------------------------------------------------------------------
// Commands

Task containers_probe(Call& call) {
  auto connection = require_connected(call.state, call.args.uuid("sessionId"));
  if (!connection) co_return fail(connection.error());
  auto run = co_await run_remote_command(call.state, *connection, core::kube_probe_script(), kProbeCap);
  if (!run) co_return fail(run.error());
  co_return Reply(core::json::to_text(core::parse_container_probe(run->out + run->err)));
}

struct ContainerList {
  std::vector<core::PodSummary> pods;
  std::vector<core::ContainerSummary> containers;
  std::vector<std::string> namespaces;
  std::optional<std::string> error;
};

std::string list_json(const ContainerList& l) {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .field("pods", l.pods)
      .field("containers", l.containers)
      .field("namespaces", l.namespaces)
      .field("error", l.error)
      .end_object();
  return out;
}

Task containers_list(Call& call) {
  auto connection = require_connected(call.state, call.args.uuid("sessionId"));
  if (!connection) co_return fail(connection.error());
  const auto runtime = call.args.record<core::ContainerRuntime>("runtime");
  const auto context = core::non_empty_text(call.args.optional_text("context"));
  const auto ns = core::non_empty_text(call.args.optional_text("namespace"));

  ContainerList list;
  if (runtime == core::ContainerRuntime::Docker) {
    auto run = co_await run_remote_command(call.state, *connection, core::docker_list_command(), kListCap);
    if (!run) co_return fail(run.error());
    if (run->truncated) {
      list.error = "too many containers to list at once";
    } else if (auto rows = core::parse_docker_ps(run->out); !rows) {
      list.error = listing_error(*run, rows.error());
    } else if (rows->empty() && !run->ok) {
      // No rows from a docker that failed (no engine, no access): its complaint, not an empty list.
      list.error = listing_error(*run, core::command_output_error(run->out));
    } else {
      list.containers = std::move(*rows);
    }
    co_return Reply(list_json(list));
  }

  auto script = core::pods_list_script(call.args.optional_text("cli"), context, ns);
  if (!script) co_return fail(invalid(script.error()));
  auto run = co_await run_remote_command(call.state, *connection, std::move(*script), kListCap);
  if (!run) co_return fail(run.error());
  if (run->truncated) {
    list.error = "too many pods to list at once: choose a namespace";
    co_return Reply(list_json(list));
  }
  auto split = core::parse_pods_output(run->out);
  list.namespaces = std::move(split.namespaces);
  if (auto pods = core::parse_pods_json(split.pods_text)) list.pods = std::move(*pods);
  else list.error = listing_error(*run, pods.error());
  co_return Reply(list_json(list));
}

// The reply of an action: ok, standard output then standard error, truncated.
std::string action_json(const RemoteOutput& run) {
  std::string out;
  core::json::Writer(out)
      .begin_object()
      .field("ok", run.ok)
      .field("output", run.out + run.err)
      .field("truncated", run.truncated)
      .end_object();
  return out;
}

Task container_action(Call& call) {
  AppState& state = call.state;
  const auto session_id = call.args.uuid("sessionId");
  const auto action = call.args.record<core::ContainerAction>("action");
  const auto target = call.args.record<core::ContainerTarget>("target");
  auto command = core::container_action_command(action, target, call.args.optional_u32("tail").value_or(kDefaultTail));
  if (!command) co_return fail(invalid(command.error()));
  auto connection = require_connected(state, session_id);
  if (!connection) co_return fail(connection.error());
  std::optional<SessionOrigin> origin;
  {
    auto session = state.sessions.find_as<SshSession>(session_id);
    if (!session) co_return fail(session_lookup_error(session.error()));
    origin = (*session)->origin;
  }

  if (action != core::ContainerAction::Restart) {
    auto run = co_await run_remote_command(state, *connection, std::move(*command), kActionCap);
    if (!run) co_return fail(run.error());
    co_return Reply(action_json(*run));
  }

  // The guard decides by the environment the session was opened with. The profile is read for
  // its current name; a deleted one is no obstacle, a database that cannot be read refuses.
  std::optional<std::string> target_name;
  std::optional<std::string> environment;
  if (origin) {
    target_name = origin->profile_name;
    environment = origin->environment;
    auto profile = co_await storage_result([&] { return storage::get_profile(*state.storage, origin->profile_id); });
    if (profile) target_name = profile->name;
    else if (profile.error().kind != storage::StorageError::Kind::NotFound)
      co_return fail(storage::app_error_from_storage(profile.error()));
  }
  const bool production = is_production_like(environment, settings_snapshot(state));
  auto approval = call.args.optional_text("approval");
  auto guard = co_await storage_result([&] { return pass_production_guard(state, production, std::move(approval)); });
  if (!guard) co_return fail(guard.error());
  const std::optional<std::string> approver = *guard;

  auto run = co_await run_remote_command(state, *connection, std::move(*command), kActionCap);
  const bool ok = run && run->ok;
  std::string detail = core::container_target_label(target);
  if (approver) detail += ", approved by " + *approver;
  detail += " | ";
  detail += run ? std::string(core::trim(run->out + run->err)) : run.error().message;
  const std::string audited = target_name.value_or("unknown session");
  const auto env = environment ? std::optional<std::string_view>(*environment) : std::nullopt;
  const auto outcome = ok ? core::AuditOutcome::ok : core::AuditOutcome::failed;
  co_await audit_on_pool(*state.storage, "container.restart", audited, env, outcome, detail);
  if (!run) co_return fail(run.error());
  co_return Reply(action_json(*run));
}

Reply container_shell_command(Call& call) {
  auto line = core::container_shell_line(call.args.record<core::ContainerTarget>("target"));
  if (!line) return fail(invalid(line.error()));
  return Reply(core::json::to_text(*line));
}

}  // namespace

void register_container_commands(Dispatcher& d) {
  d.task("containers_probe", containers_probe);
  d.task("containers_list", containers_list, {{"runtime", check_record<core::ContainerRuntime>()}});
  d.task("container_action", container_action,
         {{"action", check_record<core::ContainerAction>()}, {"target", check_record<core::ContainerTarget>()}});
  d.at_once("container_shell_command", container_shell_command, {{"target", check_record<core::ContainerTarget>()}});
}

}  // namespace mvk::app
