#pragma once
// Standard base64 (RFC 4648 alphabet with '=' padding). Decoding is strict: the length must be a
// multiple of four, padding only at the end, no white space or other characters, and the unused
// bits of the last group must be zero, so every byte string has exactly one accepted text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mvk::core {

constexpr std::size_t base64_encoded_size(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Writes base64_encoded_size(n) characters to `out`; returns the end pointer.
char* base64_encode_to(const std::uint8_t* data, std::size_t n, char* out) noexcept;

std::string base64_encode(std::string_view bytes);
void base64_encode_append(std::string& out, std::string_view bytes);

// nullopt when `text` is not strict base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace mvk::core
