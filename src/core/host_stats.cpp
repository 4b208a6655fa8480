#include "core/host_stats.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace mvk::core {

namespace {


// Fields split at runs of White_Space; a malformed byte is U+FFFD, which is no white space and
// spoils the field it stands in.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < line.size()) {
    const std::size_t at = pos;
    const char32_t c = next_code_point(line, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// An optional "+" and one or more ASCII digits within the range of T.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const T digit = static_cast<T>(ch - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

bool is_float_syntax(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  const std::string lower = ascii_lower(s);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') ++digits;
    else if (s[i] == '.' && !point) point = true;
    else break;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Whole seconds of a decimal number: negative or NaN gives 0, a fraction is cut off, too large
// saturates.
std::uint64_t uptime_of(std::string_view s) {
  if (!is_float_syntax(s)) return 0;
  const double v = std::strtod(std::string(s).c_str(), nullptr);
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

HostStats parse_host_stats(std::string_view text) {
  HostStats s;
  // Without a MemAvailable line, what the kernel could hand out is estimated as free memory plus
  // buffers and page cache (all of which it reclaims first); 0 would read as a full memory.
  bool has_available = false;
  std::optional<std::uint64_t> free_kb;
  std::uint64_t reclaimable_kb = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto f = fields_of(line);
    if (f.empty()) continue;
    const std::string_view key = f[0];
    const auto value = [&]() -> std::string_view { return f.size() > 1 ? f[1] : std::string_view(); };
    if (key == "cpu") {
      std::vector<std::uint64_t> n;
      for (std::size_t i = 1; i < f.size(); ++i)
        if (auto v = parse_unsigned<std::uint64_t>(f[i])) n.push_back(*v);
      if (n.size() < 4) continue;
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < n.size() && i < 8; ++i) total += n[i];  // wraps, as the counters may
      const std::uint64_t idle = n[3];
      const std::uint64_t iowait = n.size() >= 5 ? n[4] : 0;
      s.cpu_total = total;
      s.cpu_busy = total >= idle + iowait ? total - (idle + iowait) : 0;
      s.supported = true;
    } else if (key == "MemTotal:") {
      s.mem_total_kb = parse_unsigned<std::uint64_t>(value()).value_or(0);
    } else if (key == "MemAvailable:") {
      s.mem_available_kb = parse_unsigned<std::uint64_t>(value()).value_or(0);
      has_available = true;
    } else if (key == "MemFree:") {
      free_kb = parse_unsigned<std::uint64_t>(value());
    } else if (key == "Buffers:" || key == "Cached:") {
      reclaimable_kb += parse_unsigned<std::uint64_t>(value()).value_or(0);
    } else if (key == "U") {
      s.uptime_secs = uptime_of(value());
    } else if (key == "N") {
      s.cpus = parse_unsigned<std::uint32_t>(value()).value_or(0);
    } else if (key == "D") {
      if (f.size() < 6) continue;
      // df writes the filesystem's name as it is, blanks included, and the mount point of "/"
      // has none: past six fields after the letter the extra ones belong to the name, so the
      // sizes are counted from the end.
      const std::size_t total_at = f.size() > 7 ? f.size() - 5 : 2;
      s.disk_total_kb = parse_unsigned<std::uint64_t>(f[total_at]).value_or(0);
      s.disk_used_kb = parse_unsigned<std::uint64_t>(f[total_at + 1]).value_or(0);
    }
  }
  if (!has_available && free_kb) s.mem_available_kb = *free_kb + reclaimable_kb;
  return s;
}

}  // namespace mvk::core
