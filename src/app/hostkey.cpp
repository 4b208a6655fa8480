#include "app/hostkey.hpp"

#include <atomic>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/audit.hpp"
#include "app/command.hpp"
#include "app/runtime.hpp"
#include "core/known_host.hpp"
#include "core/session_event.hpp"
#include "core/uuid.hpp"
#include "platform/log.hpp"
#include "storage/known_host_repository.hpp"

namespace mvk::app {

namespace asio = boost::asio;
using ssh::HostKeyRejection;

namespace {

constexpr const char* kLog = "maravelkin_desktop_lib::hostkey";

// The answer of one prompt, shared by the waiting verifier and the prompt table.
struct PromptWait : std::enable_shared_from_this<PromptWait> {
  explicit PromptWait(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::mutex mu;
  std::optional<bool> answer;
  bool waiting = true;

  // From hostkey_respond: false when nobody waits any more.
  bool deliver(bool accept) {
    std::lock_guard lock(mu);
    if (!waiting || answer) return false;
    answer = accept;
    // The waiting verifier may end (its time-out) before this runs: the wait is held, not pointed to.
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    return true;
  }
};

asio::awaitable<std::optional<HostKeyRejection>> trust(HostKeyVerifierContext& ctx, const std::string& host,
                                                       std::uint16_t port, const ssh::ServerKey& key) {
  const core::PresentedHostKey presented{key.algorithm, key.fingerprint};
  // The user answered a prompt shown while the host had no trusted key. A key trusted for it
  // meanwhile (another session's prompt) makes this one a changed key, whatever its kind: the
  // check and the insert are one job of the database's queue.
  auto outcome = co_await storage_result([&]() -> storage::StorageResult<storage::TrustOutcome> {
    auto known = storage::known_hosts_for_endpoint(*ctx.state->storage, host, port);
    if (!known) return core::fail(std::move(known).error());
    if (core::lookup_known_host(host, port, *known, presented).kind == core::HostKeyLookup::Kind::Mismatch)
      return storage::TrustOutcome::Mismatch;
    return storage::trust_known_host(*ctx.state->storage, host, port, presented);
  });
  if (!outcome || *outcome == storage::TrustOutcome::Mismatch) {
    std::string error = outcome ? "another key was trusted for this host meanwhile" : storage::fmt_storage_error(outcome.error());
    platform::module_logger(kLog).error("could not persist host key error={}", error);
    co_return HostKeyRejection::StoreUnavailable;
  }
  // The same key trusted from another prompt meanwhile is accepted; only the prompt that stored
  // it leaves a record.
  if (*outcome == storage::TrustOutcome::AlreadyTrusted) co_return std::nullopt;
  const std::string target = host + ":" + std::to_string(port);
  const std::string detail = key.algorithm + " " + key.fingerprint;
  co_await audit_on_pool(*ctx.state->storage, "hostkey.trust", target, std::nullopt, core::AuditOutcome::ok, detail);
  co_return std::nullopt;
}

}  // namespace

namespace {

// Parameters by value: the coroutine outlives the caller's arguments.
asio::awaitable<std::optional<HostKeyRejection>> verify(std::shared_ptr<HostKeyVerifierContext> ctx, std::string host,
                                                        std::uint16_t port, ssh::ServerKey key) {
    auto known = co_await storage_result([&] { return storage::known_hosts_for_endpoint(*ctx->state->storage, host, port); });
    if (!known) {
      platform::module_logger(kLog).error("known-hosts lookup failed; rejecting host key error={}",
                                          storage::fmt_storage_error(known.error()));
      co_return HostKeyRejection::StoreUnavailable;
    }
    auto lookup = core::lookup_known_host(host, port, *known, core::PresentedHostKey{key.algorithm, key.fingerprint});
    if (lookup.kind == core::HostKeyLookup::Kind::Match) co_return std::nullopt;
    if (lookup.kind == core::HostKeyLookup::Kind::Mismatch) {
      platform::module_logger(kLog).warn("HOST KEY MISMATCH - connection blocked host={} port={} presented={}", host,
                                         port, key.fingerprint);
      // Serialised into a named value first: temporaries must not live across a suspension.
      std::string json = core::serialize_session_event(
          core::session_event::HostKeyMismatch{host, port, key.algorithm, key.fingerprint, lookup.known});
      if (ctx->channel) co_await ctx->channel->send(std::move(json));
      co_return HostKeyRejection::Mismatch;
    }

    // Unknown: ask the user.
    auto wait = std::make_shared<PromptWait>(co_await asio::this_coro::executor);
    std::string request_id = core::Uuid::new_v4().to_string();
    ctx->state->hostkey_prompts.insert(request_id, [wait](bool accept) { return wait->deliver(accept); });
    struct Cleanup {
      std::shared_ptr<PromptWait> wait;
      HostKeyPrompts& prompts;
      std::string id;
      ~Cleanup() {
        {
          std::lock_guard lock(wait->mu);
          wait->waiting = false;
        }
        prompts.remove(id);
      }
    } cleanup{wait, ctx->state->hostkey_prompts, request_id};

    std::string json = core::serialize_session_event(
        core::session_event::HostKeyPrompt{request_id, host, port, key.algorithm, key.fingerprint});
    if (ctx->channel) co_await ctx->channel->send(std::move(json));

    wait->timer.expires_after(ctx->prompt_limit);
    boost::system::error_code ec;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::optional<bool> answer;
    {
      std::lock_guard lock(wait->mu);
      wait->waiting = false;
      answer = wait->answer;
    }
    if (!answer) co_return HostKeyRejection::PromptTimeout;
    if (!*answer) co_return HostKeyRejection::UserRejected;
    co_return co_await trust(*ctx, host, port, key);
}

}  // namespace

ssh::ConnectProgress progress_events(ChannelPtr channel) {
  return [channel](ssh::ConnectStep step) {
    static constexpr core::ConnectionState map[] = {core::ConnectionState::Resolving, core::ConnectionState::Connecting,
                                                    core::ConnectionState::Handshake, core::ConnectionState::HostVerify,
                                                    core::ConnectionState::Authenticating};
    if (channel) channel->post(core::serialize_session_event(core::session_event::State{map[static_cast<int>(step)]}));
  };
}

ssh::NoticeSink notice_events(ChannelPtr channel) {
  return [channel](const std::string& message) {
    if (channel) channel->post(core::serialize_session_event(core::session_event::Notice{message}));
  };
}

ssh::Runtime ssh_runtime() {
  return ssh::Runtime{Runtime::current()->io().get_executor(), Runtime::current()->blocking().get_executor()};
}

ssh::HostKeyVerifier make_host_key_verifier(std::shared_ptr<HostKeyVerifierContext> ctx) {
  return [ctx](const std::string& host, std::uint16_t port, const ssh::ServerKey& key) {
    return verify(ctx, host, port, key);
  };
}

}  // namespace mvk::app
