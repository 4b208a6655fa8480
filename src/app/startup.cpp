#include "app/startup.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>

#include "app/app_state.hpp"
#include "app/bridge.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/logging.hpp"
#include "app/runtime.hpp"
#include "app/version.hpp"
#include "app/window.hpp"

namespace fs = std::filesystem;

namespace mvk::app {
namespace {

spdlog::logger& log() { return module_logger("maravelkin_desktop_lib"); }

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

LogFilter filter_from_environment() {
  const char* v = std::getenv("MARAVELKIN_LOG");
  if (v && valid_utf8(v))
    if (auto f = parse_log_filter(v)) return *f;
  return default_log_filter();
}

int fail_start(const std::string& message) {
  std::fprintf(stderr, "error while running Maravelkin: %s\n", message.c_str());
  return 1;
}

}  // namespace

std::optional<fs::path> data_folder() {
  fs::path base;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') base = x;
  else if (auto h = home_folder()) base = *h / ".local" / "share";
  else return std::nullopt;
  return base / std::string(kAppIdentifier);
}

int run(int argc, char** argv) {
  ::umask(077);
  StartOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--no-window") opts.window = false;
    else if (a == "--version") {
      std::printf("%s %s\n", kProductName.data(), kVersion.data());
      return 0;
    } else {
      std::fprintf(stderr, "usage: maravelkin [--no-window] [--version]\n");
      return 2;
    }
  }

  if (!opts.window) {
    // Before any thread starts, so that only sigwait below sees these.
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // 1-2: the data folder.
  auto data = data_folder();
  if (!data) return fail_start("the application data folder cannot be determined");
  std::error_code ec;
  fs::create_directories(*data, ec);
  if (ec) return fail_start("cannot create " + data->string() + ": " + ec.message());

  // 3-4: logging.
  start_logging(*data / "logs", filter_from_environment());
  log().info("Maravelkin starting version={}", kVersion);

  // 6-8: default folders and state.
  auto state = std::make_unique<AppState>();
  state->data_dir = *data;
  std::optional<fs::path> downloads;
  if (auto h = home_folder()) {
    if (fs::is_directory(*h / "Downloads", ec)) downloads = *h / "Downloads";
  }
  state->paths = default_paths(*data, downloads);

  Runtime runtime(2, 4);
  CommandDispatcher dispatcher(*state, runtime.io());
  register_all_commands(dispatcher);

  BridgeOptions bopts;
  bopts.token = new_access_token();
  std::unique_ptr<Bridge> bridge;
  try {
    bridge = start_bridge(runtime, dispatcher, bopts);
  } catch (const std::exception& e) {
    return fail_start(e.what());
  }
  log().info("page served port={}", bridge->port());

  int status = 0;
  if (opts.window) {
    status = run_window(*bridge, *data);
  } else {
    std::printf("%s\n", bridge->page_url().c_str());
    std::fflush(stdout);
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    int sig = 0;
    sigwait(&set, &sig);
  }
  bridge->stop();
  runtime.stop();
  bridge.reset();
  return status;
}

}  // namespace mvk::app
