#pragma once
// Text rules shared by every check of the core. All tests run over Unicode scalar values of
// UTF-8 text; invalid UTF-8 sequences are treated as one U+FFFD per bad byte (never as a
// control or white-space character).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvk::core {

// U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space set.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text) noexcept;

// Decodes the scalar value starting at text[pos]; advances pos past it. A malformed sequence
// yields U+FFFD and advances by one byte. Precondition: pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

bool contains_control_char(std::string_view text) noexcept;

// `text` made safe for one line of a log or an audit field: control characters (U+0000..U+001F,
// U+007F..U+009F) become \n, \r, \t or \u{1b}, and bytes that are not UTF-8 become \x{ff}, so
// that no outside value can start a new line or send a terminal sequence.
std::string escape_controls(std::string_view text);
// Appends the escaped form of `text` to `out` (with `escape_quotes`, '"' and '\' also get a
// backslash); false when nothing was escaped.
bool append_escaped_controls(std::string& out, std::string_view text, bool escape_quotes = false);
// Callers pass only non-empty text.
bool contains_whitespace(std::string_view text) noexcept;

// Removes White_Space characters at both ends.
std::string_view trim(std::string_view text) noexcept;
// Removes White_Space characters at the end only.
std::string_view trim_end(std::string_view text) noexcept;

// Number of scalar values.
std::size_t char_count(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) noexcept;

// ASCII-only case mapping (other bytes unchanged).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

}  // namespace mvk::core
