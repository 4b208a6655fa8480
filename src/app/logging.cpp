/*
 * Sends the process's log lines to one destination, a size-limited file or, when that cannot be
 * opened, the standard output, with a level per module. parse_log_filter turns a text into
 * directives and LogFilter::level_for picks the level for a module path. module_logger creates
 * loggers on first use from the shared filter and sink; those made before start_logging write to
 * the standard error until start_logging moves them to the final destination. Lines pass through
 * EscapingFormatter on the way out.
 */
#include "app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/own_files.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace mvk::app {
namespace {

// The mutex guards both fields and also keeps module_logger's lookup and registration together.
// The filter is kept so that loggers created after start_logging get the same levels as those it
// adjusted.
struct LogState {
  std::mutex mu;
  LogFilter filter = default_log_filter();
  spdlog::sink_ptr sink;
};

LogState& state() {
  static LogState* s = new LogState;  // never destroyed: loggers are used until the very end
  return *s;
}

// Upper and lower case are equal, so "WARN" is warn. An unknown word gives none, which lets
// parse_log_filter try it as a module name.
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
  // The cast matters: std::isalnum is undefined for negative values, which a plain char can hold
  // for non-ASCII bytes.
  for (char c : m)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The one place where outside values meet the log: every message is written with its control
// characters escaped, so that no value (a host name, a file name, a library's text) can forge a
// line or send terminal sequences to whoever reads the file.
class EscapingFormatter final : public spdlog::formatter {
 public:
  // The pattern writes a literal Z after the time, which is only true because the formatter is
  // told to use UTC.
  EscapingFormatter()
      : inner_(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
                                                           spdlog::pattern_time_type::utc)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string escaped;
    // False means there was nothing to escape, so the original message is formatted without a
    // copy.
    if (!core::append_escaped_controls(escaped, payload)) {
      inner_->format(msg, dest);
      return;
    }
    // The copy keeps the time, level and logger name. Its payload only points into `escaped`,
    // which therefore has to live until the inner formatter returns.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(escaped.data(), escaped.size());
    inner_->format(copy, dest);
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<EscapingFormatter>(); }

 private:
  std::unique_ptr<spdlog::formatter> inner_;
};

std::unique_ptr<spdlog::formatter> line_format() { return std::make_unique<EscapingFormatter>(); }

}  // namespace

// The longest matching module wins, whatever the order; between equal ones the later wins. With
// "info,a=warn,a::b=debug", "a::b::c" matches lengths 1 and 4 and gets debug, while "ab" matches
// neither, since a prefix must end at "::", and gets info. Without a match or a fallback the
// module is off.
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

// One bad item refuses the whole text, and so does a text without any directive, but empty items
// between commas are skipped. "info, libssh=warn" has 17 characters: the first round takes "info"
// and moves to 5, the second takes the rest and sets the start to 18, which ends the loop.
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
      // A bare word is tried as a level first and becomes the fallback; otherwise it names a
      // module, which then logs everything from trace up.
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

namespace {

constexpr const char* kLogName = "maravelkin.log";
constexpr const char* kOldLogName = "maravelkin.log.1";

// The log file, kept open in its folder (opened without following a link): rotated to one older
// generation when it grows past the limit, at start and while running, so that nothing a peer
// or a neighbour makes us log can fill the disk.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(core::OwnFd dir, core::OwnFd file, std::string shown)
      : dir_(std::move(dir)), file_(std::move(file)), shown_(std::move(shown)) {
    // Counts what the file already holds, so a restart does not begin the limit anew.
    struct stat st {};
    if (::fstat(file_.get(), &st) == 0) size_ = static_cast<std::uintmax_t>(st.st_size);
  }

 protected:
  // base_sink calls this with its mutex held, so the file and the count need no lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Empty when rotate could not reopen the log; the line is then dropped.
    if (!file_) return;
    std::string_view rest(line.data(), line.size());
    while (!rest.empty()) {
      const ssize_t n = ::write(file_.get(), rest.data(), rest.size());
      // A write may be interrupted or take only part of the line, so the loop goes on with the
      // remainder; on another failure the rest of the line is given up.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uintmax_t>(n);
    }
    // Checked after the whole line, so a line is never split over two files, and the file may pass
    // the limit by that one line.
    if (size_ > kLogRotateBytes) rotate();
  }
  // Nothing to do: sink_it_ writes straight to the descriptor and keeps no buffer.
  void flush_() override {}

 private:
  void rotate() {
    // One replacing rename: the older generation is never deleted first.
    ::renameat(dir_.get(), kLogName, dir_.get(), kOldLogName);
    file_ = core::open_own_file(dir_.get(), kLogName, shown_, true).fd;
    size_ = 0;
  }

  // Held open so that both names in a rotation refer to the same folder, even if its path leads
  // elsewhere by then.
  core::OwnFd dir_;
  core::OwnFd file_;
  std::string shown_;
  std::uintmax_t size_ = 0;
};

}  // namespace

// Returns the log file's path, or none when the standard output is used. spdlog does not lock a
// logger's list of sinks, which is replaced here, so this must run before other threads log.
std::optional<fs::path> start_logging(const fs::path& log_dir, const LogFilter& filter) {
  const fs::path file = log_dir / kLogName;
  spdlog::sink_ptr sink;
  std::optional<fs::path> result;
  std::string refusal;
  if (auto dir = core::open_own_folder(log_dir); dir.fd) {
    auto opened = core::open_own_file(dir.fd.get(), kLogName, file.string(), true);
    struct stat st {};
    // A file left over the limit by an earlier run is rotated before the sink takes it.
    if (opened.fd && ::fstat(opened.fd.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes) {
      ::renameat(dir.fd.get(), kLogName, dir.fd.get(), kOldLogName);
      opened = core::open_own_file(dir.fd.get(), kLogName, file.string(), true);
    }
    (void)core::check_own_file(log_dir / kOldLogName);  // tightened when it is ours
    if (opened.fd) {
      sink = std::make_shared<LogFileSink>(std::move(dir.fd), std::move(opened.fd), file.string());
      result = file;
    } else {
      refusal = opened.refusal;
    }
  } else {
    refusal = dir.refusal;
  }
  if (!sink) {
    // What lies at the log's name is left alone; the log goes to the standard output.
    if (!refusal.empty()) std::fprintf(stderr, "maravelkin: %s; logging to the standard output\n", refusal.c_str());
    const char* no_color = std::getenv("NO_COLOR");
    // Any non-empty NO_COLOR turns colours off; otherwise spdlog decides by whether the output is
    // a terminal.
    const bool colour = !(no_color && *no_color);
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::automatic
                                                                        : spdlog::color_mode::never);
  }
  sink->set_formatter(line_format());
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.filter = filter;
    s.sink = sink;
    // Every logger of the process, also those other components made through spdlog's registry,
    // writes to this destination with the filter's level for its module path.
    auto fallback = std::make_shared<spdlog::logger>("", sink);
    fallback->set_level(filter.level_for(""));
    spdlog::set_default_logger(fallback);
    // Changes the existing loggers in place, so references handed out earlier by module_logger
    // stay valid and follow to the new sink.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
      l->sinks().assign(1, sink);
      l->set_level(filter.level_for(l->name()));
    });
    spdlog::flush_on(spdlog::level::info);
  }
  // Stands outside the locked block because module_logger takes the same mutex, which is not
  // recursive.
  if (!refusal.empty()) module_logger("maravelkin_desktop_lib").warn("log file refused reason={}", refusal);
  return result;
}

// The reference stays valid while spdlog's registry holds the logger. The lock covers lookup and
// registration because register_logger throws on a name that is already taken.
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
  // register_logger does not apply the registry's own settings, so the level and the flush level
  // are set by hand.
  logger->set_level(s.filter.level_for(module));
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return *logger;
}

}  // namespace mvk::app
