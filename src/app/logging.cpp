#include "app/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace fs = std::filesystem;

namespace mvk::app {
namespace {

struct LogState {
  std::mutex mu;
  LogFilter filter = default_log_filter();
  spdlog::sink_ptr sink;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: loggers are used until the very end
  return *s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  for (const auto& [n, l] : names)
    if (lower == n) return l;
  return std::nullopt;
}

bool valid_module(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::unique_ptr<spdlog::formatter> line_format() {
  return std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                     spdlog::pattern_time_type::utc);
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view module) const {
  std::optional<spdlog::level::level_enum> fallback;
  std::optional<spdlog::level::level_enum> matched;
  std::size_t best = 0;
  for (const auto& d : directives) {
    if (d.module.empty()) {
      fallback = d.level;
      continue;
    }
    const bool match = module == d.module || (module.size() > d.module.size() && module.starts_with(d.module) &&
                                              module.substr(d.module.size(), 2) == "::");
    if (match && (!matched || d.module.size() >= best)) {
      best = d.module.size();
      matched = d.level;
    }
  }
  if (matched) return *matched;
  return fallback.value_or(spdlog::level::off);
}

LogFilter default_log_filter() {
  return LogFilter{{{"", spdlog::level::info}, {"libssh", spdlog::level::warn}}};
}

std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view item = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) f.directives.push_back({"", *l});
      else if (valid_module(item)) f.directives.push_back({std::string(item), spdlog::level::trace});
      else return std::nullopt;
      continue;
    }
    auto module = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (!valid_module(module) || !level) return std::nullopt;
    f.directives.push_back({std::string(module), *level});
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

std::optional<fs::path> start_logging(const fs::path& log_dir, const LogFilter& filter) {
  const fs::path file = log_dir / "maravelkin.log";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (!ec && size > kLogRotateBytes) {
    fs::remove(log_dir / "maravelkin.log.1", ec);
    fs::rename(file, log_dir / "maravelkin.log.1", ec);
  }
  spdlog::sink_ptr sink;
  std::optional<fs::path> result;
  fs::create_directories(log_dir, ec);
  if (!ec) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      try {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
        result = file;
      } catch (const std::exception&) {
      }
    }
  }
  if (!sink) {
    const char* no_color = std::getenv("NO_COLOR");
    const bool colour = !(no_color && *no_color);
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                        : spdlog::color_mode::never);
  }
  sink->set_formatter(line_format());
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.filter = filter;
  s.sink = sink;
  // Every logger of the process, also those other components made through spdlog's registry,
  // writes to this destination with the filter's level for its module path.
  auto fallback = std::make_shared<spdlog::logger>("", sink);
  fallback->set_level(filter.level_for(""));
  spdlog::set_default_logger(fallback);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().assign(1, sink);
    l->set_level(filter.level_for(l->name()));
  });
  spdlog::flush_on(spdlog::level::info);
  return result;
}

spdlog::logger& module_logger(std::string_view module) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const std::string name(module);
  if (auto existing = spdlog::get(name)) return *existing;
  if (!s.sink) {
    s.sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
    s.sink->set_formatter(line_format());
  }
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  logger->set_level(s.filter.level_for(module));
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return *logger;
}

}  // namespace mvk::app
