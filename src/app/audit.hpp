#pragma once
// The one audit writer: stamps the local user as actor, redacts the detail, appends the record
// and never fails its caller (a failed insert is logged and the record dropped).
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/audit.hpp"

namespace mvk::storage {
class Storage;
}

namespace mvk::app {

void record_audit(storage::Storage& storage, std::string_view action, std::string_view target,
                  std::optional<std::string_view> environment, core::AuditOutcome outcome, std::string_view detail);

// The same from a coroutine, with the insert on the database's queue of the blocking pool. The texts are read there:
// pass named values (they must outlive the wait), not temporaries of the call.
boost::asio::awaitable<void> audit_on_pool(storage::Storage& storage, std::string_view action, std::string_view target,
                                           std::optional<std::string_view> environment, core::AuditOutcome outcome,
                                           std::string_view detail);

}  // namespace mvk::app
