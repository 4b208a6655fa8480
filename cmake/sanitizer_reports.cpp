// Linked into every program of the sanitized tree. GCC links AddressSanitizer and
// UndefinedBehaviorSanitizer as two run-time libraries, each with its own report file. When the
// second one starts, its call that opens the report file named by UBSAN_OPTIONS' log_path binds
// to the first library's function of the same name, so its own file stays unset and every
// undefined-behaviour report goes to standard error only, where nothing collects it from a
// helper or the core binary. This asks the undefined-behaviour library itself for that path.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

extern "C" void mvk_route_undefined_behaviour_reports() {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (!options) return;
  const std::string text(options);
  const std::string key = "log_path=";
  std::size_t at = 0;
  // Options are separated by ':', ',' or white space; the key must start one of them.
  while ((at = text.find(key, at)) != std::string::npos && at != 0 && text.find_first_of(":, \t\n", at - 1) != at - 1)
    at += key.size();
  if (at == std::string::npos) return;
  const std::size_t from = at + key.size();
  const std::string path = text.substr(from, text.find_first_of(":, \t\n", from) - from);
  void* library = dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (!library || path.empty()) return;
  using SetPath = void (*)(const char*);
  if (auto set = reinterpret_cast<SetPath>(dlsym(library, "__sanitizer_set_report_path"))) set(path.c_str());
}

namespace {
__attribute__((constructor(101))) void route_at_start() { mvk_route_undefined_behaviour_reports(); }
}  // namespace
