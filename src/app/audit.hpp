#pragma once
// The one audit writer: stamps the local user as actor, redacts the detail, appends the record
// and never fails its caller (a failed insert is logged and the record dropped).
#include <optional>
#include <string_view>

#include "core/audit.hpp"

namespace mvk::storage {
class Storage;
}

namespace mvk::app {

void record_audit(storage::Storage& storage, std::string_view action, std::string_view target,
                  std::optional<std::string_view> environment, core::AuditOutcome outcome, std::string_view detail);

}  // namespace mvk::app
