#pragma once
// Audit trail entries and their CSV export.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mvk::core {

enum class AuditOutcome { ok, failed, cancelled, info };

// "ok", "failed", "cancelled" or "info".
std::string_view audit_outcome_name(AuditOutcome outcome);
// The outcome of its exact name, or none.
std::optional<AuditOutcome> parse_audit_outcome(std::string_view name);

struct AuditRecord {
  std::int64_t id = 0;
  std::int64_t at = 0;  // Unix epoch milliseconds
  std::string actor;
  std::string action;  // dotted lower case, such as "session.connect"
  std::string target;
  std::optional<std::string> environment;
  AuditOutcome outcome = AuditOutcome::ok;
  std::string detail;  // already redacted
};

inline constexpr std::string_view audit_csv_header =
    "time_utc,actor,action,target,environment,outcome,detail\n";

// One CSV cell. A cell that a spreadsheet would read as a formula (it begins with '=', '+', '-',
// '@', a tab or a carriage return) gets a leading "'"; a cell holding a comma, a double quote, a
// carriage return or a line feed is then quoted with its double quotes doubled.
std::string audit_csv_cell(std::string_view field);

// The header line and one line per record in the order given; every line ends with "\n".
std::string write_audit_csv(std::span<const AuditRecord> records);

}  // namespace mvk::core
