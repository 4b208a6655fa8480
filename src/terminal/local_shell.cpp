/*
 * Runs a program in a pseudo-terminal and hands back a LocalTerminal to control it. Three threads
 * serve the shell: "pty-reader" passes its output to the sink, "pty-writer" drains the input queue
 * into it, and "pty-wait" reports its exit and clears up its session. The handle does not kill the
 * shell itself: kill() only signals the waiting thread, which sends the hang-up and, after a grace
 * period, the kill. The threads share ownership of what they use, so they can outlast the handle.
 */
#include "terminal/local_shell.hpp"
#include "terminal/named_thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "core/stream_records.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"

namespace mvk::terminal {

// A request to hang up a shell's session, shared by its handle and its "pty-wait" thread; the
// request wakes the waiter through an event descriptor.
class HangUp {
 public:
  // Creation can fail, for instance when descriptors run out, so start_local_shell checks ok()
  // before it starts a thread.
  HangUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HangUp() {
    if (fd_ >= 0) ::close(fd_);
  }
  HangUp(const HangUp&) = delete;
  HangUp& operator=(const HangUp&) = delete;
  bool ok() const { return fd_ >= 0; }
  int wake_fd() const { return fd_; }
  // Adds to the event's counter, which stays readable until it is read: a request made before the
  // waiter starts waiting is not lost, and repeated ones do no harm.
  void request() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

namespace {

// Ends when a read gives 0 bytes, and the sink is destroyed with it. The span given to the sink
// points into a buffer that the next read overwrites.
void run_pty_reader(std::shared_ptr<platform::PtyMaster> master, std::unique_ptr<OutputSink> sink) {
  std::vector<std::uint8_t> buffer(kPtyReadBuffer);
  while (std::size_t n = master->read(buffer)) sink->on_output({buffer.data(), n});
}

// Ends when the senders are gone and the queue is drained, or when a write fails. Returning
// destroys the receiver, after which sends answer false.
void run_pty_writer(std::shared_ptr<platform::PtyMaster> master, InputQueue<Bytes>::Receiver input) {
  while (auto data = input.receive())
    if (!master->write_all(*data)) break;
}

// Rounds up, so 0.4 ms left waits 1 ms instead of giving up early; a deadline already past gives
// 0, never a negative wait.
std::optional<std::chrono::milliseconds> left_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// "pty-wait": the shell's end (or the hang-up that ends it), the exit report, then the rest of
// the shell's session. The shell stays unreaped until the end, so its pid — the session's id —
// cannot be taken by another process while the session is searched.
void watch_local_shell(std::shared_ptr<platform::PtyChild> child, std::shared_ptr<HangUp> hang_up,
                       std::unique_ptr<ExitSink> exit) {
  const int session = child->pid();
  std::optional<std::chrono::steady_clock::time_point> hung_up;
  auto hang_up_now = [&] {
    hung_up = std::chrono::steady_clock::now() + kHangUpGrace;
    platform::signal_session(session, SIGHUP);
  };
  // A false result means the hang-up was requested while the shell still ran. The second wait has
  // no wake descriptor, since that request has already been taken up, and lasts at most the grace
  // period.
  if (!child->wait_ended(hang_up->wake_fd(), std::nullopt)) {
    hang_up_now();
    if (!child->wait_ended(-1, left_until(*hung_up))) child->killer().kill();
  }
  // Gets the exit code without reaping; reaping here would free the pid while the session search
  // below still relies on it.
  auto code = child->wait(/*reap=*/false);
  platform::module_logger("maravelkin_terminal")
      .debug("local shell exited code={}", code ? std::to_string(*code) : "none");
  if (exit) exit->on_exit(code);

  // What the shell left running goes with its terminal.
  if (!hung_up) hang_up_now();
  // The deadline is set once, at the hang-up. A shell that ended by itself leaves its session the
  // full grace period; after a requested hang-up only the remainder is left.
  if (!platform::wait_session_gone(session, *hung_up)) {
    // Twice: a process that forked while the first pass ran is caught by the second.
    platform::signal_session(session, SIGKILL);
    platform::signal_session(session, SIGKILL);
  }
  child->wait();
  exit.reset();
}

}  // namespace

LocalTerminal::LocalTerminal(InputQueue<Bytes>::Sender input,
                             std::shared_ptr<platform::PtyMaster> master, std::shared_ptr<HangUp> hang_up,
                             int pid)
    : input_(std::move(input)), master_(std::move(master)), hang_up_(std::move(hang_up)), pid_(pid) {}

// Joins no thread. The request starts the hang-up, and releasing the sender lets the writer finish
// once the queue is empty.
LocalTerminal::~LocalTerminal() {
  kill();
  input_.release();
  master_->close();
}

void LocalTerminal::kill() { hang_up_->request(); }

core::Result<void, TerminalError> LocalTerminal::resize(std::uint16_t cols, std::uint16_t rows) {
  if (auto e = core::check_terminal_size(cols, rows)) return core::fail(TerminalError::io(e->text()));
  // Held over both the closed check and the resize, so that concurrent resizes take turns.
  std::lock_guard lock(pty_mutex_);
  if (master_->closed()) return core::fail(TerminalError::closed());
  auto r = master_->resize(cols, rows);
  if (!r) return core::fail(TerminalError::io(r.error()));
  return {};
}

core::Result<std::unique_ptr<LocalTerminal>, TerminalError> start_local_shell(LocalShellStart start) {
  platform::PtyCommand command{start.program, start.args, start.cwd,
                               {{"TERM", kShellTerm}, {"COLORTERM", kShellColorTerm}}};
  auto spawned = platform::spawn_in_pty(command, start.cols, start.rows);
  if (!spawned) return core::fail(TerminalError::spawn(spawned.error()));
  auto master = spawned->master;
  auto child = std::make_shared<platform::PtyChild>(std::move(spawned->child));
  auto killer = child->killer();
  const int pid = child->pid();
  auto hang_up = std::make_shared<HangUp>();

  // Undoes the spawn for every failure after it: without this the shell would run on with no
  // handle to end it, or stay unreaped.
  auto abandon = [&](std::string text) {
    master->close();
    killer.kill();
    child->wait();
    return core::fail(TerminalError::spawn(std::move(text)));
  };

  if (!hang_up->ok()) return abandon(platform::os_error_text(platform::last_os_error()));
  if (auto err = start_named_thread_with("pty-reader", [master, sink = std::move(start.output)]() mutable {
        run_pty_reader(std::move(master), std::move(sink));
      }))
    return abandon(*err);
  auto [sender, receiver] = InputQueue<Bytes>::make();
  if (auto err = start_named_thread_with("pty-writer", [master, rx = std::move(receiver)]() mutable {
        run_pty_writer(std::move(master), std::move(rx));
      }))
    return abandon(*err);
  if (auto err = start_named_thread_with("pty-wait", [child, hang_up, exit = std::move(start.exit)]() mutable {
        watch_local_shell(std::move(child), std::move(hang_up), std::move(exit));
      })) {
    // The writer thread is already running and may be waiting in receive(); releasing the only
    // sender ends the queue and so lets it leave.
    sender.release();
    return abandon(*err);
  }
  return std::make_unique<LocalTerminal>(std::move(sender), std::move(master), std::move(hang_up), pid);
}

}  // namespace mvk::terminal
