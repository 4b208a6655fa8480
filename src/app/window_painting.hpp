#pragma once
// How the window's engine paints its page where the machine has no GPU. The engine composites
// through GL in any case; without a DRM render node (`/dev/dri/renderD*`) that GL is Mesa's
// software rasterizer, and painting the page's tiles with Skia's GPU back end on it costs the
// web process about 50 MiB of GL textures and Skia's GPU caches (our start screen; 10 for a blank
// page) and is no faster than painting them on the CPU, which the engine then uploads as
// textures to composite as before. So without a render node the engine paints on the CPU; with
// one its default (painting on the GPU) stays. A value the user set in the environment wins.
//
// The engine's web process reads this from its environment when it starts, so it is set in ours
// before the first web view: by the program before its first thread starts (setenv beside
// another thread's getenv is not safe), and again by make_app_window for programs that have only
// the one thread then (bench_blank_window), where it is a no-op once set. The program keeps a
// value it set from the shells it starts (platform::keep_from_children): it is the engine's
// setting, not the user's.
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace mvk::app {

inline bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// True when it set the variable (not when the user had, nor with a render node).
inline bool choose_window_painting() {
  if (std::getenv(kCpuPaintingVariable) || has_render_node()) return false;
  return ::setenv(kCpuPaintingVariable, "1", 0) == 0;
}

}  // namespace mvk::app
