#pragma once
// The process log: one line per event, "TIME LEVEL module::path: message name=value ...", time
// in RFC 3339 UTC. Each module logs through module_logger("maravelkin_ssh::client") and the
// filter decides per module path.
//
// Filter (MARAVELKIN_LOG): comma-separated directives, each a level ("debug") or a module path,
// "=" and a level ("maravelkin_ssh=trace"). The most specific matching path wins (a path matches
// itself and its "::" children); a bare level sets the default. Levels: trace, debug, info,
// warn, error, off. A value that does not parse is ignored whole. Default: info, and warn for
// the SSH-2 protocol library ("libssh").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>


namespace mvk::app {

struct LogDirective {
  std::string module;  // empty: the default level
  spdlog::level::level_enum level;
};

struct LogFilter {
  std::vector<LogDirective> directives;
  spdlog::level::level_enum level_for(std::string_view module) const;
};

LogFilter default_log_filter();
// none when `text` does not parse (then the default applies).
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Rotation limit of the log file, at start and while running: a file strictly larger becomes
// maravelkin.log.1 (replacing the older one) and a fresh maravelkin.log is started.
inline constexpr std::uintmax_t kLogRotateBytes = 10'485'760;

// Rotates `<dir>/maravelkin.log` when larger than the limit (failures ignored), then opens it
// for appending, without colour codes. The folder and the file must be our own (a directory and
// a regular file, not links, FIFOs or another user's); anything else is left alone, named on the
// standard error and in the log. When the folder or file cannot be made, logs go to the
// standard output instead (with colour unless NO_COLOR is set to a non-empty value).
// Returns the log file path, or none when logging to the standard output.
std::optional<std::filesystem::path> start_logging(const std::filesystem::path& log_dir, const LogFilter& filter);

// The logger of one module path; shares the process's destination and follows the filter.
spdlog::logger& module_logger(std::string_view module);

}  // namespace mvk::app
