#pragma once
// Starts a detached thread with a name (as `ps -L` and debuggers show it); the system's text of
// the error when it cannot be made.
#include <pthread.h>

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

namespace mvk::terminal {

// The body may be move-only.
template <class F>
std::optional<std::string> start_named_thread_with(const char* name, F body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      body();
    }).detach();
    return std::nullopt;
  } catch (const std::system_error& e) {
    return platform::os_error_text(e.code());
  }
}

inline std::optional<std::string> start_named_thread(const char* name, std::function<void()> body) {
  return start_named_thread_with(name, std::move(body));
}

}  // namespace mvk::terminal
