#pragma once
// How a listener waits after a failed accept. An error of the one connection (it was reset while
// queued, say) is dropped and the listener accepts again at once; running out of descriptors or
// memory would fail again at once with the connection still queued, so the listener pauses,
// 100 ms at first and twice as long each time up to 1 s, until an accept succeeds.
#include <cerrno>
#include <chrono>
#include <optional>

namespace mvk::tunnel {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{1000};

  static bool is_resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

  std::optional<std::chrono::milliseconds> after_failure(int err) {
    if (!is_resource_shortage(err)) return std::nullopt;
    const auto pause = next_;
    next_ = std::min(next_ * 2, kMost);
    return pause;
  }
  void after_success() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace mvk::tunnel
