#include "platform/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/os_error.hpp"

extern char** environ;

namespace mvk::platform {

namespace {

constexpr std::size_t kDrainAfterClose = 1 << 20;
constexpr int kSettleMs = 50;

// Waits until fd is ready for `events` or the wake descriptor fires. Returns false when woken.
bool wait_ready(int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // let the caller's read or write report it
    if (fds[0].revents) return true;
    if (fds[1].revents) return false;
  }
}


// An open pidfd of one process of a session.
struct Member {
  int pid;
  int fd;
};

// Reads "/proc/PID/stat": false when it cannot be read; `state` and `session` from the fields
// after the command name (which may itself hold blanks and parentheses).
bool read_stat(int pid, char& state, int& session) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  int ppid = 0, pgrp = 0;
  return close_paren && std::sscanf(close_paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4;
}

// The live processes of session `sid`, each as a pidfd opened before its session was checked.
std::vector<Member> session_members(int sid) {
  std::vector<Member> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) continue;
    char state = 0;
    int session = 0;
    if (read_stat(static_cast<int>(pid), state, session) && session == sid && state != 'Z' && state != 'X')
      out.push_back({static_cast<int>(pid), fd});
    else
      ::close(fd);
  }
  ::closedir(proc);
  return out;
}

void close_members(std::vector<Member>& members) {
  for (const auto& m : members) ::close(m.fd);
  members.clear();
}

}  // namespace

std::size_t signal_session(int sid, int sig) {
  auto members = session_members(sid);
  std::size_t sent = 0;
  for (const auto& m : members) {
    if (::syscall(SYS_pidfd_send_signal, m.fd, sig, nullptr, 0u) != 0) continue;
    ++sent;
    if (sig == SIGHUP) ::syscall(SYS_pidfd_send_signal, m.fd, SIGCONT, nullptr, 0u);
  }
  close_members(members);
  return sent;
}

bool wait_session_gone(int sid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto members = session_members(sid);
    if (members.empty()) return true;
    // A pidfd becomes readable when its process ends; any end is a reason to look again.
    std::vector<pollfd> fds;
    for (const auto& m : members) fds.push_back({m.fd, POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = left.count() > 0 ? ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) : 0;
    close_members(members);
    if (n == 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

namespace {
std::mutex g_own_env_mu;
std::vector<std::string> g_own_env;  // names keep_from_children marked
}  // namespace

void keep_from_children(std::string name) {
  std::lock_guard l(g_own_env_mu);
  g_own_env.push_back(std::move(name));
}

bool is_private_env_name(std::string_view name) {
  if (name.starts_with("MARAVELKIN_") || name.starts_with("MVK_")) return true;
  std::lock_guard l(g_own_env_mu);
  for (const auto& n : g_own_env)
    if (n == name) return true;
  return false;
}

PtyMaster::PtyMaster(int fd, int wake_fd) : fd_(fd), wake_(wake_fd) {}

PtyMaster::~PtyMaster() {
  ::close(fd_);
  ::close(wake_);
}

void PtyMaster::close() {
  if (closed_.exchange(true)) return;
  std::uint64_t one = 1;
  // The counter stays readable: every later wait sees it at once.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

std::size_t PtyMaster::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    if (closed_.load()) {
      // Closed: hand over what is still buffered, then end, even if a background job still holds
      // the terminal open.
      if (drained_after_close_ >= kDrainAfterClose) return 0;
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Output the program wrote just before it ended may still be on its way through the
        // line discipline: give it a moment, then end.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kSettleMs) > 0) continue;
        return 0;
      }
      if (n <= 0) return 0;
      drained_after_close_ += static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n);
    }
    // After a full buffer the next output is most likely there already: read first, and wait
    // only when it is not (one system call less per chunk of a burst).
    ssize_t n = -1;
    if (full_last_) {
      full_last_ = false;
      n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    }
    if (n < 0) {
      if (!wait_ready(fd_, POLLIN, wake_)) continue;  // closed meanwhile: drain above
      n = ::read(fd_, buffer.data(), buffer.size());
    }
    if (n > 0) {
      // The terminal hands over at most its line buffer per read; what is already waiting is
      // taken into the same chunk, so a burst of output becomes fewer, larger chunks.
      std::size_t got = static_cast<std::size_t>(n);
      while (got < buffer.size()) {
        ssize_t more = ::read(fd_, buffer.data() + got, buffer.size() - got);
        if (more <= 0) break;  // nothing more yet, or the end: the next call sees it
        got += static_cast<std::size_t>(more);
      }
      full_last_ = got == buffer.size();
      return got;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;  // EIO once no process holds the slave side, or another error
  }
}

bool PtyMaster::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (closed_.load() || !wait_ready(fd_, POLLOUT, wake_)) return false;
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

core::Result<void, std::string> PtyMaster::resize(std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return core::fail(os_error_text(errno));
  return {};
}

PtyChild::PtyChild(int pid, int pidfd)
    : pid_(pid), pidfd_(new int(pidfd), [](int* p) {
        ::close(*p);
        delete p;
      }) {}

std::optional<std::uint32_t> PtyChild::wait(bool reap) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(*pidfd_), &info, WEXITED | (reap ? 0 : WNOWAIT)) == 0)
      break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

bool PtyChild::wait_ended(int wake, std::optional<std::chrono::milliseconds> limit) const {
  const auto deadline = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  for (;;) {
    pollfd fds[2] = {{*pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int timeout = -1;
    if (limit) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (fds[0].revents) return true;
    return false;  // woken, or the limit passed
  }
}

bool PtyChild::Killer::kill() const {
  return ::syscall(SYS_pidfd_send_signal, *pidfd_, SIGKILL, nullptr, 0u) == 0;
}

core::Result<PtyProcess, std::string> spawn_in_pty(const PtyCommand& command, std::uint16_t cols,
                                                   std::uint16_t rows) {
  if (command.program.empty() || command.program[0] != '/')
    return core::fail(std::string("program path must be absolute"));

  // Everything the child needs is made here: after fork it only makes system calls.
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (is_private_env_name(name)) continue;
    bool replaced = false;
    for (const auto& [k, v] : command.env) replaced |= (name == k);
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : command.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{command.program};
  arg_store.insert(arg_store.end(), command.args.begin(), command.args.end());
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;
  const long max_fd = ::sysconf(_SC_OPEN_MAX);

  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return core::fail("open pseudo-terminal: " + os_error_text(errno));
  auto close_master = [&] { ::close(master); };
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name)) {
    int err = errno;
    close_master();
    return core::fail("open pseudo-terminal: " + os_error_text(err));
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int err = errno;
    close_master();
    return core::fail("open pseudo-terminal: " + os_error_text(err));
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int report[2];
  if (wake < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    if (wake >= 0) ::close(wake);
    ::close(slave);
    close_master();
    return core::fail("start: " + os_error_text(err));
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd) [[maybe_unused]] int ignored = ::chdir(cwd);
    // No descriptor above 2 survives the exec, whoever opened it and however.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
      for (long fd = 3; fd < max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int fork_err = errno;
  ::close(slave);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(wake);
    close_master();
    return core::fail("start: " + os_error_text(fork_err));
  }
  // The child is not reaped before we wait for it, so this pidfd names it and no other process.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int exec_err = 0;
  ssize_t got;
  while ((got = ::read(report[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (pidfd < 0 || got > 0) {
    int err = pidfd < 0 ? errno : exec_err;
    if (pidfd < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    } else {
      siginfo_t info{};
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
      ::close(pidfd);
    }
    ::close(wake);
    close_master();
    return core::fail(std::string(pidfd < 0 ? "process handle: " : "") + os_error_text(err));
  }
  return PtyProcess{std::make_shared<PtyMaster>(master, wake), PtyChild(pid, pidfd)};
}

}  // namespace mvk::platform
