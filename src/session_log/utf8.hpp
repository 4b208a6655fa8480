#pragma once
// UTF-8 decoding with U+FFFD for ill-formed sequences (maximal subparts), with a carry for a
// character split across chunks.

#include <cstdint>
#include <span>
#include <string>

namespace mvk::session_log {

// Appends the text of `chunk` to `text`: valid UTF-8 is copied, each ill-formed sequence becomes
// U+FFFD, and an incomplete sequence at the end is kept in `carry` for the next chunk.
void decode_utf8_carry(std::string& carry, std::span<const std::uint8_t> chunk, std::string& text);

// The whole of `bytes` as text; an incomplete sequence at the end becomes U+FFFD too.
std::string utf8_lossy(std::string_view bytes);

}  // namespace mvk::session_log
