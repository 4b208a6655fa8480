#pragma once
// Overwriting secret bytes with zeros in a way the compiler may not remove.
#include <cstddef>
#include <string>

namespace mvk::core {

void wipe_memory(void* p, std::size_t n) noexcept;
// Zeros the whole capacity of `s` (bytes past size() included) and empties it.
void wipe_string(std::string& s) noexcept;

}  // namespace mvk::core
