// The window lives in a module of its own (libmvk_window.so beside the program), loaded only
// when a window is wanted: without it, --no-window runs without GTK and WebKit in memory.
//
// Loading it maps and relocates GTK, WebKit and everything they use, a large share of the time
// before the window can ask for the page. preload_window() starts that on a thread of its own at
// the very start, so that it runs while the core opens its database and starts the bridge;
// run_window() then takes the handle that thread got (dlopen is safe to call from any thread).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "app/window.hpp"

namespace mvk::app {
namespace {

struct Loaded {
  void* handle = nullptr;
  std::string error;
};

Loaded load_module() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module = (ec ? std::filesystem::path(".") : exe.parent_path()) / "libmvk_window.so";
  Loaded out;
  out.handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!out.handle) out.error = ::dlerror();
  return out;
}

std::optional<std::future<Loaded>>& preloading() {
  static std::optional<std::future<Loaded>> pending;
  return pending;
}

}  // namespace

void preload_window() {
  if (preloading()) return;
  try {
    preloading() = std::async(std::launch::async, load_module);
  } catch (const std::system_error&) {
    // No thread to spare: run_window() loads the module itself.
  }
}

int run_window(Bridge& bridge, const std::filesystem::path& data_dir) {
  Loaded loaded = preloading() ? preloading()->get() : load_module();
  preloading().reset();
  if (!loaded.handle) {
    std::fprintf(stderr, "error while running Maravelkin: cannot load the window (%s); use --no-window\n", loaded.error.c_str());
    return 1;
  }
  using Entry = int (*)(Bridge*, const char*);
  auto entry = reinterpret_cast<Entry>(::dlsym(loaded.handle, "mvk_run_window"));
  if (!entry) {
    std::fprintf(stderr, "error while running Maravelkin: the window module has no entry\n");
    return 1;
  }
  return entry(&bridge, data_dir.c_str());  // the module stays loaded until exit
}

}  // namespace mvk::app
