#pragma once
// Random version-4 identifiers. Written and stored as 36 lower-case characters with hyphens;
// read from any of the four standard forms: 32 hex digits, 36 with hyphens, 38 in braces,
// 45 with the "urn:uuid:" prefix (hex digits in either case).
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mvk::core {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A new random version-4 (RFC 4122 variant) identifier from the system random source.
  static Uuid new_v4();
  // nullopt when `text` is none of the four forms.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  std::string to_string() const;  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"
  bool is_nil() const noexcept;

  auto operator<=>(const Uuid&) const = default;
};

// A new random identifier in its text form.
std::string new_uuid_string();

}  // namespace mvk::core
