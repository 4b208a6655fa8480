#pragma once
// The audit trail: append, search newest first, prune by age.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/audit.hpp"
#include "storage/storage.hpp"

namespace mvk::storage {

inline constexpr std::size_t kAuditDetailMaxChars = 4000;
inline constexpr std::uint32_t kAuditQueryMaxRows = 10000;

// Appends one record stamped with the current time; the detail is cut to its first 4000
// characters.
StorageResult<void> insert_audit_record(Storage& storage, std::string_view actor, std::string_view action,
                                        std::string_view target, std::optional<std::string_view> environment,
                                        core::AuditOutcome outcome, std::string_view detail);

// Records whose action, target, actor, environment or detail contains the trimmed search text
// (ASCII case ignored; "%", "_" and "\" match only themselves), newest first, at most
// min(limit, 10000).
StorageResult<std::vector<core::AuditRecord>> query_audit_log(Storage& storage, std::string_view search,
                                                              std::uint32_t limit);

// Deletes the records older than `days` days; the number deleted. 0 days deletes nothing.
StorageResult<std::int64_t> prune_audit_log(Storage& storage, std::uint32_t days);

// The LIKE pattern of a search text: "%" + the trimmed text with "\", "%" and "_" escaped by "\"
// + "%".
std::string audit_search_pattern(std::string_view search);

}  // namespace mvk::storage
