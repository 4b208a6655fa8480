#include "security/redact.hpp"

#include <array>
#include <algorithm>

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

constexpr std::size_t kNone = std::string_view::npos;

// First occurrence of `word` in `lower` at or after `from` that is followed by blanks and ':' or
// '='; start kNone when there is none.
Hit find_qualifying(std::string_view lower, std::string_view word, std::size_t from) {
  while (true) {
    const std::size_t at = lower.find(word, from);
    if (at == kNone) return {kNone, kNone};
    std::size_t p = at + word.size();
    while (p < lower.size() && lower[p] == ' ') ++p;
    if (p < lower.size() && (lower[p] == ':' || lower[p] == '=')) {
      ++p;
      while (p < lower.size() && lower[p] == ' ') ++p;
      return {at, p};
    }
    from = at + word.size();
  }
}

bool ends_value(char32_t c) { return core::is_white_space(c) || c == '&' || c == ',' || c == ';'; }

// Folding only ASCII letters keeps every position, so one lower-cased copy of the whole text
// serves every step, and a key word's next hit stays valid until the scan passes its start.
std::string redact_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const std::string lower = core::ascii_lower(text);
  std::array<Hit, kKeyWords.size()> next{};
  for (std::size_t i = 0; i < kKeyWords.size(); ++i) next[i] = find_qualifying(lower, kKeyWords[i], 0);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = kNone;
    for (std::size_t i = 0; i < kKeyWords.size(); ++i) {
      if (next[i].start != kNone && next[i].start < pos) next[i] = find_qualifying(lower, kKeyWords[i], pos);
      if (next[i].start != kNone && (best == kNone || next[i].start < next[best].start)) best = i;
    }
    if (best == kNone) break;
    const std::size_t value_start = next[best].value_start;
    out.append(text.substr(pos, value_start - pos));
    out.append(kValueReplacement);
    pos = value_start;
    while (pos < text.size()) {
      std::size_t q = pos;
      if (ends_value(core::next_code_point(text, q))) break;
      pos = q;
    }
  }
  out.append(text.substr(std::min(pos, text.size())));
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
