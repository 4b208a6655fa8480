/*
 * Turns a caller's texts into one audit record and inserts it, either directly on the calling
 * thread or, for coroutines, by running the same function through run_storage.
 */
#include "app/audit.hpp"

#include "app/command.hpp"
#include "app/logging.hpp"
#include "core/clock.hpp"
#include "security/redact.hpp"
#include "storage/audit_repository.hpp"

namespace mvk::app {

void record_audit(storage::Storage& storage, std::string_view action, std::string_view target,
                  std::optional<std::string_view> environment, core::AuditOutcome outcome, std::string_view detail) {
  const std::string actor = core::local_user_name();
  // Only the detail is redacted; action, target and environment reach the insert as given, so
  // callers must keep secrets out of them.
  const std::string redacted = security::redact_secrets(detail);
  auto r = storage::insert_audit_record(storage, actor, action, target, environment, outcome, redacted);
  if (!r)
    module_logger("maravelkin_desktop_lib::audit")
        .warn("audit record could not be written error={} action={}", storage::fmt_storage_error(r.error()), action);
}

boost::asio::awaitable<void> audit_on_pool(storage::Storage& storage, std::string_view action, std::string_view target,
                                           std::optional<std::string_view> environment, core::AuditOutcome outcome,
                                           std::string_view detail) {
  // Capturing by reference works because this coroutine's frame, which holds the parameters, stays
  // suspended until the awaited work ends.
  co_await run_storage([&] { record_audit(storage, action, target, environment, outcome, detail); });
}

}  // namespace mvk::app
