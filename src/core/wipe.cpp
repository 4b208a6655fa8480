/*
 * Overwrites memory with explicit_bzero, which compilers do not optimize away, and empties strings
 * after wiping them.
 */
#include "core/wipe.hpp"

#include <cstring>

namespace mvk::core {

void wipe_memory(void* p, std::size_t n) noexcept {
  if (p && n) explicit_bzero(p, n);
}

void wipe_string(std::string& s) noexcept {
  const std::size_t cap = s.capacity();
  // Growing to the current capacity does not reallocate, so the old bytes are still there to
  // overwrite.
  s.resize(cap);
  wipe_memory(s.data(), cap);
  s.clear();
}

}  // namespace mvk::core
