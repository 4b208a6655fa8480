// The monotonic clock of the ZMODEM engines; tests may set their own.
#pragma once

#include <chrono>

namespace mvk::zmodem {

using SteadyTime = std::chrono::steady_clock::time_point;
using ClockFn = SteadyTime (*)();

inline ClockFn& clock_source() {
  static ClockFn fn = [] { return std::chrono::steady_clock::now(); };
  return fn;
}
inline SteadyTime zmodem_now() { return clock_source()(); }

}  // namespace mvk::zmodem
