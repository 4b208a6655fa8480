#pragma once
// The logger of one module path (the source named in every log line). Made on first use from the
// default logger's sinks and level, so it follows what start-up configured.
#include <mutex>

#include <spdlog/spdlog.h>

namespace mvk::platform {

inline spdlog::logger& module_logger(const char* name) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  auto logger = spdlog::get(name);
  if (!logger) {
    auto base = spdlog::default_logger();
    logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    logger->set_level(base->level());
    spdlog::register_logger(logger);
  }
  return *logger;
}

}  // namespace mvk::platform
