/*
 * Finds a program in fixed system folders and runs it with its output captured. run_captured makes
 * two pipes, spawns the child in its own process group, and polls both pipes until they end or the
 * deadline passes. It then waits for the exit under the same deadline. A timeout or read error
 * kills the group, and the child is reaped before the result is returned.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/os_error.hpp"

extern char** environ;

namespace mvk::platform {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Setting -1 makes a second call harmless; otherwise the destructor could close a number that
  // has been reused since.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Waits for the child, retrying on EINTR; the raw wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<std::filesystem::path> find_system_program(std::string_view name) {
  // A slash would let the name lead out of the folders listed below.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file counts, while a
    // directory does not.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

core::Result<ProcessOutput, std::string> run_captured(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::fail(os_error_text(last_os_error()));
  // Wrapped at once, so each early return below closes the pipe ends.
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return core::fail(os_error_text(last_os_error()));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The file actions run in the order added: the pipes must be copied to 1 and 2 before everything
  // from 3 up is closed. The copies do not carry the close-on-exec flag.
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's pid, which the kill below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across an exec, so all are set back to default.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  const std::string path = program.string();
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error code itself, so errno is not consulted.
  if (rc != 0) return core::fail(os_error_text(rc));
  // While the parent holds a write end, the read side never reports the end of the output.
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 16384> buf;
  std::string read_error;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // An ended pipe has fd -1, which poll skips, so the other one can go on alone.
    std::array<pollfd, 2> fds{{{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}}};
    // The cap keeps the value within an int. A limit of 90 seconds takes two waits, as the loop
    // works out the remaining time again.
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = os_error_text(last_os_error());
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, a hang-up included: the read returns what is left, and then 0
      // closes the descriptor.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_r : err_r;
      const ssize_t got = ::read(fd.fd, buf.data(), buf.size());
      if (got > 0) (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) fd.reset();
    }
  }
  // Both pipes have ended: the child normally exits at once, but the limit still holds.
  int status = 0;
  bool reaped = false;
  // A child can close its outputs and keep running, so this checks without blocking, every 5 ms,
  // until the deadline.
  while (!result.timed_out && read_error.empty()) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      reaped = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    ::usleep(5000);
  }
  // Until it is reaped, the child's pid cannot be given to another process, so the group is killed
  // first and the wait comes after.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    status = reap(pid);
  }
  if (!read_error.empty()) return core::fail(read_error);
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
  return result;
}

}  // namespace mvk::platform
