/*
 * Creates, parses and prints UUIDs. Parsing first picks the form by text length and strips its
 * wrapping, then one shared routine turns hex pairs into the 16 bytes. Printing uses the same
 * hyphen places, so parsed text of any accepted form comes back in a single one.
 */
#include "core/uuid.hpp"

#include "core/random.hpp"

namespace mvk::core {

namespace {
// Returns -1 for a non-digit, which cannot clash with a value from 0 to 15.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens at the four fixed positions when `hyphens`.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphens) noexcept {
  // The reads below have no bounds check: the caller must pass exactly 32 characters, or 36 with
  // hyphens.
  Uuid u;
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // These are byte indexes; in the text the hyphens stand at 8, 13, 18 and 23.
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (s[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(s[pos]), lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}
}  // namespace

Uuid Uuid::new_v4() {
  Uuid u;
  random_bytes(u.bytes.data(), u.bytes.size());
  // Keeps the low four random bits and sets the version: 0xAB becomes 0x4B.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, so the first digit of this byte is 8, 9, a or b: 0xFF becomes
  // 0xBF.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view s) noexcept {
  // The lengths differ for each form, so one comparison selects the form and also guarantees the
  // size parse_digits relies on.
  switch (s.size()) {
    case 32:
      return parse_digits(s, false);
    case 36:
      return parse_digits(s, true);
    case 38:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      return parse_digits(s.substr(1, 36), true);
    case 45:
      if (s.substr(0, 9) != "urn:uuid:") return std::nullopt;
      return parse_digits(s.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

bool Uuid::is_nil() const noexcept {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

std::string new_uuid_string() { return Uuid::new_v4().to_string(); }

}  // namespace mvk::core
