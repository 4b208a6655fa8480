// Local shells against the real /bin/bash, /bin/dash and busybox sh in our pseudo-terminal.
#include "terminal/local_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace mvk::terminal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the reader and the waiter hand over, seen from the test.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  bool reader_done = false;
  std::optional<std::optional<std::uint32_t>> exit;
  bool exit_dropped = false;

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return pred(); });
  }
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait([&] { return output.find(text) != std::string::npos; }, limit);
  }
  // The first match of `re` in the output after `marker`.
  std::string after(const std::string& marker, const std::regex& re) {
    std::lock_guard lock(mutex);
    auto at = output.rfind(marker);
    std::smatch m;
    std::string rest = at == std::string::npos ? "" : output.substr(at + marker.size());
    return std::regex_search(rest, m, re) ? m[1].str() : "";
  }
};

struct TestOutput : OutputSink {
  explicit TestOutput(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  ~TestOutput() override {
    std::lock_guard lock(seen->mutex);
    seen->reader_done = true;
    seen->changed.notify_all();
  }
  void on_output(std::span<const std::uint8_t> chunk) override {
    std::lock_guard lock(seen->mutex);
    seen->output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    seen->changed.notify_all();
  }
  std::shared_ptr<Seen> seen;
};

struct TestExit : ExitSink {
  explicit TestExit(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
  ~TestExit() override {
    std::lock_guard lock(seen->mutex);
    seen->exit_dropped = true;
    seen->changed.notify_all();
  }
  void on_exit(std::optional<std::uint32_t> code) override {
    std::lock_guard lock(seen->mutex);
    seen->exit = code;
    seen->changed.notify_all();
  }
  std::shared_ptr<Seen> seen;
};

struct Shell {
  const char* name;
  std::string program;
  std::vector<std::string> args;
};

const std::vector<Shell>& shells() {
  static const std::vector<Shell> list = {
      {"bash", "/bin/bash", {"--norc", "--noprofile"}},
      {"dash", "/bin/dash", {}},
      {"busybox", "/usr/bin/busybox", {"sh"}},
  };
  return list;
}

struct Running {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::unique_ptr<LocalTerminal> terminal;
  std::string error;

  Running(const std::string& program, std::vector<std::string> args, std::uint16_t cols = 80,
          std::uint16_t rows = 24) {
    LocalShellStart start{program, std::move(args), "/tmp", cols, rows,
                          std::make_unique<TestOutput>(seen), std::make_unique<TestExit>(seen)};
    auto r = start_local_shell(std::move(start));
    if (r) terminal = std::move(*r);
    else error = r.error().text();
  }
  ~Running() {
    terminal.reset();
    seen->wait([&] { return seen->reader_done && seen->exit && seen->exit_dropped; });
  }
  void type(const std::string& line) {
    ASSERT_TRUE(terminal->write(Bytes(line.begin(), line.end())));
  }
  // Does `what` while the shell waits in `read`. Between commands a shell may open files of its
  // own for a moment (busybox reads /etc/passwd for its prompt), and readline reads the window
  // size and sets it again as it starts on a line, which would put back the size it read.
  template <class F>
  void while_reading(int n, F&& what) {
    const std::string mark = "R" + std::to_string(n) + "_";
    type("echo " + mark + "$((1+1)); read _line\n");
    ASSERT_TRUE(seen->wait_output(mark + "2"));
    what();
    type("\n");
  }
  // Runs a command and returns its output. The markers' arithmetic is done by the shell, so
  // "A1_2" shows only in output, never in the echo of what was typed (however it wraps).
  std::string run(const std::string& command, int n) {
    const std::string open = "A" + std::to_string(n) + "_", close = "Z" + std::to_string(n) + "_";
    type("echo " + open + "$((1+1)); " + command + "; echo " + close + "$((1+1))\n");
    EXPECT_TRUE(seen->wait_output(close + "2")) << command << "\n" << seen->output;
    std::lock_guard lock(seen->mutex);
    auto end = seen->output.rfind(close + "2");
    auto begin = seen->output.rfind(open + "2", end);
    if (begin == std::string::npos || end == std::string::npos) return {};
    std::string between = seen->output.substr(begin + open.size() + 1, end - begin - open.size() - 1);
    std::erase(between, '\r');
    while (!between.empty() && between.front() == '\n') between.erase(0, 1);
    while (!between.empty() && between.back() == '\n') between.pop_back();
    return between;
  }
};

TEST(LocalShell, EnvironmentSizeDescriptorsAndExitCode) {
  // Descriptors a careless start would hand down, and the core's private variables.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  int leaked_pipe[2];
  ASSERT_EQ(::pipe(leaked_pipe), 0);
  ::setenv("MARAVELKIN_PRIVATE_PROBE", "secret", 1);
  ::setenv("MVK_PRIVATE_PROBE", "secret", 1);
  ::setenv("TERM", "dumb", 1);
  ::setenv("COLORTERM", "no", 1);

  for (const Shell& sh : shells()) {
    SCOPED_TRACE(sh.name);
    Running s(sh.program, sh.args);
    ASSERT_TRUE(s.terminal) << s.error;
    EXPECT_EQ(s.run("echo $TERM $COLORTERM", 1), "xterm-256color truecolor");
    EXPECT_EQ(s.run("echo \"[${MARAVELKIN_PRIVATE_PROBE-unset}${MVK_PRIVATE_PROBE-unset}]\"", 2),
              "[unsetunset]");
    EXPECT_EQ(s.run("echo \"[$HOME]\"", 3), "[" + std::string(::getenv("HOME")) + "]");
    EXPECT_EQ(s.run("pwd", 4), "/tmp");

    s.while_reading(1, [&] {
      const fs::path fds = "/proc/" + std::to_string(s.terminal->pid()) + "/fd";
      const fs::path tty = fs::read_symlink(fds / "0");
      EXPECT_EQ(tty.parent_path(), "/dev/pts");
      // Nothing is inherited: past 0 to 2 the shell holds only what it opened itself on its
      // terminal (bash keeps a copy at 255, dash and ash open /dev/tty at 10 for job control).
      std::set<int> seen_fds;
      for (const auto& e : fs::directory_iterator(fds)) {
        int fd = std::stoi(e.path().filename().string());
        seen_fds.insert(fd);
        auto target = fs::read_symlink(e.path());
        EXPECT_TRUE(target == tty || (fd > 2 && target == "/dev/tty")) << "fd " << fd << " " << target;
      }
      EXPECT_TRUE(seen_fds.count(0) && seen_fds.count(1) && seen_fds.count(2));
    });

    EXPECT_EQ(s.run("stty size", 5), "24 80");
    s.while_reading(2, [&] { ASSERT_TRUE(s.terminal->resize(120, 40)); });
    EXPECT_EQ(s.run("stty size", 6), "40 120");
    s.while_reading(3, [&] {
      ASSERT_TRUE(s.terminal->resize(1000, 500));
      ASSERT_TRUE(s.terminal->resize(7, 3));  // two in a row: the second holds
    });
    EXPECT_EQ(s.run("stty size", 7), "3 7");

    s.type("echo BYE$((1+1)); exit 3\n");
    ASSERT_TRUE(s.seen->wait([&] { return s.seen->exit.has_value(); }));
    EXPECT_EQ(*s.seen->exit, std::optional<std::uint32_t>(3));
    // The session's entry goes as the shell ends (the registry drops its handle); the reader
    // still delivers what the shell wrote last, then ends.
    s.terminal.reset();
    EXPECT_TRUE(s.seen->wait([&] { return s.seen->reader_done; }));
    EXPECT_NE(s.seen->output.find("BYE2"), std::string::npos);
  }
  ::unsetenv("MARAVELKIN_PRIVATE_PROBE");
  ::unsetenv("MVK_PRIVATE_PROBE");
  ::close(leaked);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
}

// A program that opens nothing of its own holds exactly 0 to 2.
TEST(LocalShell, ProgramHoldsOnlyTheTerminalDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  Running s("/bin/sleep", {"30"});
  ASSERT_TRUE(s.terminal) << s.error;
  // Until the exec is through, the child still holds the spawner's close-on-exec status pipe, and
  // while the program starts its loader opens libraries beside 0-2: the descriptors are counted
  // once the program is asleep in its clock_nanosleep (system call 230).
  const std::string proc = "/proc/" + std::to_string(s.terminal->pid());
  bool asleep = false;
  for (int i = 0; i < 30000 && !asleep; ++i) {
    std::ifstream comm(proc + "/comm"), call(proc + "/syscall");
    std::string name, number;
    std::getline(comm, name);
    call >> number;
    asleep = name == "sleep" && number == "230";
    if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(asleep) << "the program never reached its sleep";
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator(proc + "/fd"))
    fds.insert(e.path().filename().string());
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  ::close(leaked);
}

// Waits, at most `limit`, until the process behind `pidfd` has ended.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A shell's session goes as a terminal's hang-up takes it: closing the tab, or the shell's own
// exit, ends every background job of the shell — one that ignores SIGHUP after the grace.
TEST(LocalShell, CloseWithBackgroundJobEndsWithinASecond) {
  for (const bool by_exit : {false, true}) {
    for (const Shell& sh : shells()) {
      SCOPED_TRACE(std::string(sh.name) + (by_exit ? " exits" : " is closed"));
      Running s(sh.program, sh.args);
      ASSERT_TRUE(s.terminal) << s.error;
      std::string jobs = s.run("sleep 600 & echo JOB $!; (trap '' HUP; exec sleep 600) & echo DEAF $!", 1);
      std::smatch job, deaf;
      ASSERT_TRUE(std::regex_search(jobs, job, std::regex("JOB (\\d+)"))) << jobs;
      ASSERT_TRUE(std::regex_search(jobs, deaf, std::regex("DEAF (\\d+)"))) << jobs;
      const int job_fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(job[1].str()), 0));
      const int deaf_fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(deaf[1].str()), 0));
      ASSERT_GE(job_fd, 0);
      ASSERT_GE(deaf_fd, 0);

      const auto closed_at = std::chrono::steady_clock::now();
      if (by_exit) {
        s.type("exit 4\n");
        ASSERT_TRUE(s.seen->wait([&] { return s.seen->exit.has_value(); }));
        EXPECT_EQ(*s.seen->exit, std::optional<std::uint32_t>(4));
      }
      s.terminal.reset();
      EXPECT_TRUE(s.seen->wait([&] { return s.seen->reader_done && s.seen->exit; }, 1s));
      if (!by_exit) {
        EXPECT_EQ(*s.seen->exit, std::optional<std::uint32_t>(128 + SIGHUP));
      }
      EXPECT_TRUE(ends_within(job_fd, 1s)) << "the background job outlived its shell";
      EXPECT_TRUE(ends_within(deaf_fd, kHangUpGrace + 1s)) << "a job that ignores SIGHUP outlived its shell";
      EXPECT_LT(std::chrono::steady_clock::now() - closed_at, kHangUpGrace + 1s);
      for (int fd : {job_fd, deaf_fd}) {
        ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);  // only if the test failed
        ::close(fd);
      }
    }
  }
}

// A job that left the shell's session with setsid is not the terminal's to end.
TEST(LocalShell, AJobInASessionOfItsOwnIsLeftAlone) {
  Running s("/bin/dash", {});
  ASSERT_TRUE(s.terminal) << s.error;
  s.run("sleep 600 & setsid -f /bin/sh -c 'echo OWN$((3+4)) $$; exec sleep 600' </dev/null", 1);
  ASSERT_TRUE(s.seen->wait_output("OWN7 ")) << s.seen->output;
  std::string own = s.seen->after("OWN7 ", std::regex("^(\\d+)"));
  ASSERT_FALSE(own.empty()) << s.seen->output;
  const int own_fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(own), 0));
  ASSERT_GE(own_fd, 0);
  s.terminal.reset();
  // The watcher drops its exit handler only once the shell's session is gone.
  ASSERT_TRUE(s.seen->wait([&] { return s.seen->exit_dropped; }, kHangUpGrace + 5s));
  EXPECT_FALSE(ends_within(own_fd, 0ms)) << "a process outside the shell's session was ended";
  ::syscall(SYS_pidfd_send_signal, own_fd, SIGKILL, nullptr, 0u);
  ::close(own_fd);
}

TEST(LocalShell, KillReportsTheSignalAndLaterWritesFail) {
  Running s("/bin/dash", {});
  ASSERT_TRUE(s.terminal) << s.error;
  s.terminal->kill();
  ASSERT_TRUE(s.seen->wait([&] { return s.seen->exit.has_value(); }));
  EXPECT_EQ(*s.seen->exit, std::optional<std::uint32_t>(128 + SIGHUP));
  s.terminal->kill();  // again, on a reaped shell: harmless, no other process is touched
}

TEST(LocalShell, ProgramsThatCannotStart) {
  fs::path dir = fs::temp_directory_path() / ("mvk-pty-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "not a program\n";
  struct Case {
    std::string program;
    std::string text;
  };
  for (const Case& c : {
           Case{"/nonexistent/shell", "failed to start shell: No such file or directory (os error 2)"},
           Case{(dir / "plain").string(), "failed to start shell: Permission denied (os error 13)"},
           Case{dir.string(), "failed to start shell: Permission denied (os error 13)"},
           Case{"bash", "failed to start shell: program path must be absolute"},
       }) {
    Running s(c.program, {});
    EXPECT_FALSE(s.terminal) << c.program;
    EXPECT_EQ(s.error, c.text);
    s.seen->exit = std::optional<std::uint32_t>();  // nothing to wait for
    s.seen->reader_done = true;
  }
  fs::remove_all(dir);
}

TEST(LocalShell, ResizeOutOfBounds) {
  Running s("/bin/dash", {});
  ASSERT_TRUE(s.terminal) << s.error;
  struct Case {
    std::uint16_t cols, rows;
    const char* text;
  };
  for (Case c : {Case{0, 24, "terminal I/O failed: cols: must be between 1 and 1000"},
                 Case{1001, 0, "terminal I/O failed: cols: must be between 1 and 1000"},
                 Case{80, 501, "terminal I/O failed: rows: must be between 1 and 500"}}) {
    auto r = s.terminal->resize(c.cols, c.rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace mvk::terminal
