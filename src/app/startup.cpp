#include "app/startup.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "app/app_state.hpp"
#include "app/bridge.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/logging.hpp"
#include "core/own_files.hpp"
#include "core/text.hpp"
#include "app/runtime.hpp"
#include "app/version.hpp"
#include "app/window.hpp"
#include "app/window_painting.hpp"
#include "platform/pty.hpp"
#include "platform/shells.hpp"
#include "session_log/retention.hpp"
#include "ssh/library_log.hpp"
#include "storage/audit_repository.hpp"
#include "storage/settings_repository.hpp"
#include "storage/storage.hpp"

namespace fs = std::filesystem;

namespace mvk::app {
namespace {

constexpr std::string_view kBridgePortKey = "bridge.port";
// How long a quit waits for the sessions to end.
constexpr auto kQuitLimit = std::chrono::seconds(10);

// Set by the self-updater: after the quit, the program starts itself again.
std::atomic<bool> g_restart{false};

// Ends the application as SIGTERM does: sigwait (no window) or the window's signal source
// runs the ordered quit, and the status is 0.
void request_quit(bool restart) {
  if (restart) g_restart = true;
  ::kill(::getpid(), SIGTERM);
}

spdlog::logger& log() { return module_logger("maravelkin_desktop_lib"); }

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir == '/') return fs::path(pw->pw_dir);
  return std::nullopt;
}

LogFilter filter_from_environment() {
  const char* v = std::getenv("MARAVELKIN_LOG");
  if (v && core::is_valid_utf8(v))
    if (auto f = parse_log_filter(v)) return *f;
  return default_log_filter();
}

// Without a window, SIGINT, SIGTERM and SIGHUP end the process. They are blocked in every
// thread (so that none of them takes one) and waited for by a thread of its own from the very
// start: until the core serves, a signal ends the process at once, whatever start-up is doing;
// afterwards it wakes wait(), which shuts down in order.
class StopSignals {
 public:
  explicit StopSignals(bool active) : active_(active) {
    if (!active_) return;
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      std::unique_lock lock(mu_);
      if (!serving_) std::_Exit(128 + sig);
      signalled_ = true;
      cv_.notify_all();
    });
  }
  ~StopSignals() {
    if (!waiter_.joinable()) return;
    bool wake;
    {
      std::lock_guard lock(mu_);
      serving_ = true;
      wake = !signalled_;
    }
    if (wake) pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
  }
  // Start-up is done: a signal now asks for an orderly end.
  void serving() {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  // Until a signal has come (after serving()).
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_; });
  }

 private:
  bool active_;
  sigset_t set_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  bool signalled_ = false;
  std::thread waiter_;
};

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

int run(int argc, char** argv) { return run(argc, argv, build_update_trust()); }

int run(int argc, char** argv, UpdateTrust update_trust) {
  // Everything of our own is private from its creation; what the user asks us to write (a
  // download, an export) still gets the mode the user's mask gives.
  core::remember_user_umask(::umask(077));
  // A write to a socket or pipe whose reader has gone (a forwarded connection's client hung up,
  // a helper process died) must fail with EPIPE for the one task that made it, not end the whole
  // application. Children get the default back when they start.
  ::signal(SIGPIPE, SIG_IGN);
  // The common soft limit of 1024 descriptors is a relic of select(): forwards, sessions and the
  // page's bridge share whatever the system allows this process.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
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

  // Before any thread starts: the window's engine reads it from the environment.
  if (opts.window && choose_window_painting()) platform::keep_from_children(kCpuPaintingVariable);
  StopSignals stop_signals(!opts.window);

  // 1-2: the data folder, which must be our own directory (tightened to 0700).
  auto data = data_folder();
  if (!data) return fail_start("the application data folder cannot be determined");
  std::error_code ec;
  fs::create_directories(data->parent_path(), ec);
  if (ec) return fail_start("cannot create " + data->parent_path().string() + ": " + ec.message());
  if (auto folder = core::open_own_folder(*data); !folder.fd) return fail_start(folder.refusal);

  // 3-4: logging.
  start_logging(*data / "logs", filter_from_environment());
  log().info("Maravelkin starting version={}", kVersion);
  // The SSH library's own messages go to the log as far as the filter lets "libssh" through.
  ssh::route_library_log(module_logger("libssh").level());

  // 5: the database.
  auto storage = storage::open_storage(*data / "maravelkin.db");
  if (!storage) return fail_start(storage::fmt_storage_error(storage.error()));

  // 6-8: default folders and state.
  auto folders = platform::open_folder_provider();
  auto state = std::make_unique<AppState>(*storage, default_paths(*data, folders->downloads_dir()), *data);
  state->update_trust = std::move(update_trust);
  state->quit = request_quit;
  // The default session-log folder, when it exists, is ours and private as well.
  if (fs::path logs = state->paths.session_log_dir; fs::exists(fs::symlink_status(logs, ec)))
    if (auto folder = core::open_own_folder(logs); !folder.fd) log().warn("session-log folder refused reason={}", folder.refusal);

  // 9-10: session-log retention in the background.
  {
    const auto settings = settings_snapshot(*state);
    fs::path folder = settings.logging.session_log_dir ? fs::path(*settings.logging.session_log_dir)
                                                       : state->paths.session_log_dir;
    const std::uint32_t days = settings.logging.retention_days;
    try {
      std::thread([folder, days] {
        const auto removed = session_log::delete_expired_session_logs(folder, days);
        if (removed > 0) log().info("old session logs deleted removed={}", removed);
      }).detach();
    } catch (const std::system_error&) {
      return fail_start("failed to spawn thread");
    }
  }

  // 11: audit records older than a year.
  if (auto pruned = storage::prune_audit_log(*state->storage, 365); !pruned)
    log().warn("audit pruning failed error={}", storage::fmt_storage_error(pruned.error()));
  else if (*pruned > 0)
    log().info("old audit records deleted removed={}", *pruned);

  Runtime runtime(kAppWorkers, kAppBlockingThreads, &ssh::use_library_log_here);
  CommandDispatcher dispatcher(*state, runtime.io());
  register_all_commands(dispatcher);

  // The page keeps state in local storage, so its origin (the port) stays the same across
  // launches: the port is kept in the database and a free one taken only when it is in use.
  BridgeOptions bopts;
  bopts.token = new_access_token();
  // Sessions a page opened report on its channels; once that page has gone, nothing can show
  // them or close them, so they are closed as their tabs would be.
  bopts.page_gone = [&sessions = state->sessions] {
    if (const auto n = sessions.close_unseen(); n > 0) log().info("sessions of a page that has gone closed count={}", n);
  };
  if (auto stored = storage::get_setting(*state->storage, kBridgePortKey); stored && *stored) {
    try {
      const int p = std::stoi(**stored);
      if (p > 0 && p < 65536) bopts.preferred_port = static_cast<std::uint16_t>(p);
    } catch (const std::exception&) {
    }
  }
  std::unique_ptr<Bridge> bridge;
  try {
    bridge = start_bridge(runtime, dispatcher, bopts);
  } catch (const std::exception& e) {
    return fail_start(e.what());
  }
  log().info("page served port={}", bridge->port());
  if (bridge->port() != bopts.preferred_port)
    if (auto saved = storage::put_setting(*state->storage, kBridgePortKey, std::to_string(bridge->port())); !saved)
      log().warn("bridge port not kept error={}", storage::fmt_storage_error(saved.error()));

  int status = 0;
  if (opts.window) {
    status = run_window(*bridge, *data);
  } else {
    stop_signals.serving();
    std::printf("%s\n", bridge->page_url().c_str());
    std::fflush(stdout);
    stop_signals.wait();
  }
  bridge->stop();
  if (!end_every_session(*state, kQuitLimit)) {
    // Something that may still use the state would outlive it: leave without freeing anything.
    log().flush();
    std::_Exit(status);
  }
  runtime.stop();
  bridge.reset();
  if (g_restart) {
    log().info("restarting");
    log().flush();
    ::close_range(3, ~0U, 0);
    sigset_t none;  // the new program starts with no signal blocked
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "error while running Maravelkin: cannot restart: %s\n", std::strerror(errno));
  }
  return status;
}

}  // namespace mvk::app
