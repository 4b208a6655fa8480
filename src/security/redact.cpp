#include "security/redact.hpp"

#include <array>
#include <optional>

#include "core/text.hpp"

namespace mvk::security {

namespace {

constexpr std::string_view kKeyMarker = "-----BEGIN";
constexpr std::string_view kKeyReplacement = "[REDACTED PRIVATE KEY]";
constexpr std::string_view kValueReplacement = "[REDACTED]";
constexpr std::array<std::string_view, 6> kKeyWords = {"password", "passwd", "passphrase",
                                                       "secret",   "token",  "api_key"};

struct Hit {
  std::size_t start;
  std::size_t value_start;
};

// First occurrence of `word` in `lower` followed by blanks and ':' or '='.
std::optional<Hit> find_qualifying(std::string_view lower, std::string_view word) {
  std::size_t from = 0;
  while (true) {
    const std::size_t at = lower.find(word, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + word.size();
    while (p < lower.size() && lower[p] == ' ') ++p;
    if (p < lower.size() && (lower[p] == ':' || lower[p] == '=')) {
      ++p;
      while (p < lower.size() && lower[p] == ' ') ++p;
      return Hit{at, p};
    }
    from = at + word.size();
  }
}

bool ends_value(char32_t c) { return core::is_white_space(c) || c == '&' || c == ',' || c == ';'; }

std::string redact_values(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const std::string lower = core::ascii_lower(rest);
    std::optional<Hit> best;
    for (const auto word : kKeyWords) {
      const auto hit = find_qualifying(lower, word);
      if (hit && (!best || hit->start < best->start)) best = hit;
    }
    if (!best) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, best->value_start));
    out.append(kValueReplacement);
    std::size_t p = best->value_start;
    while (p < rest.size()) {
      std::size_t q = p;
      if (ends_value(core::next_code_point(rest, q))) break;
      p = q;
    }
    rest.remove_prefix(p);
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  const std::size_t marker = text.find(kKeyMarker);
  if (marker != std::string_view::npos) {
    std::string out = redact_values(text.substr(0, marker));
    out.append(kKeyReplacement);
    return out;
  }
  return redact_values(text);
}

}  // namespace mvk::security
