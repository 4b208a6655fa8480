#pragma once
// Bytes from the kernel's random source (getrandom), for tokens and identifiers. The core's start
// draws from here rather than from libcrypto, whose generator would load and set up its
// providers before any connection needs them.
#include <cstddef>

namespace mvk::core {

// Fills `out` with `n` random bytes; throws std::runtime_error when the source fails.
void random_bytes(void* out, std::size_t n);

}  // namespace mvk::core
