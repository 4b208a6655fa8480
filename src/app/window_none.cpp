/*
 * Answers a request for a window with an error message and exit status 1.
 */
#include <cstdio>

#include "app/window.hpp"

namespace mvk::app {

int run_window(Bridge&, const std::filesystem::path&) {
  std::fprintf(stderr, "error while running Maravelkin: this build has no window (use --no-window)\n");
  return 1;
}

}  // namespace mvk::app
