// The window lives in a module of its own (libmvk_window.so beside the program), loaded only
// when a window is wanted: without it, --no-window runs without GTK and WebKit in memory.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/window.hpp"

namespace mvk::app {

int run_window(Bridge& bridge, const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const auto module = (ec ? std::filesystem::path(".") : exe.parent_path()) / "libmvk_window.so";
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "error while running Maravelkin: cannot load the window (%s); use --no-window\n", ::dlerror());
    return 1;
  }
  using Entry = int (*)(Bridge*, const char*);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "mvk_run_window"));
  if (!entry) {
    std::fprintf(stderr, "error while running Maravelkin: the window module has no entry\n");
    return 1;
  }
  return entry(&bridge, data_dir.c_str());  // the module stays loaded until exit
}

}  // namespace mvk::app
