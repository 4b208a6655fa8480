#pragma once
// Local shells: a program in a pseudo-terminal, served by three detached threads — "pty-reader"
// (output to the session's sink), "pty-writer" (the input queue to the terminal) and "pty-wait"
// (the exit code to the session's exit handler) — and the handle the session registry keeps.
//
// A shell's session ends as a terminal's hang-up ends it: when the handle is dropped (the tab
// closes) every process in the shell's session, background jobs included, gets SIGHUP; those
// still running after kHangUpGrace get SIGKILL. When the shell exits by itself, what it left
// running in its session is hung up the same way. "pty-wait" does this and ends only when the
// session is gone (or SIGKILL was sent), after its exit handler has run and been dropped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/pty.hpp"
#include "terminal/input_queue.hpp"
#include "terminal/terminal_error.hpp"

namespace mvk::terminal {

// Where a stream session's one output reader hands each chunk; owned by the reader, released
// when it ends (which ends a session log it holds).
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void on_output(std::span<const std::uint8_t> chunk) = 0;
};

// Told once when the shell has ended, on the "pty-wait" thread: the exit code, or none when the
// wait failed. Dropped by that thread once the rest of the shell's session is gone.
class ExitSink {
 public:
  virtual ~ExitSink() = default;
  virtual void on_exit(std::optional<std::uint32_t> code) = 0;
};

using Bytes = std::vector<std::uint8_t>;

struct LocalShellStart {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::unique_ptr<OutputSink> output;
  std::unique_ptr<ExitSink> exit;
};

inline constexpr std::size_t kPtyReadBuffer = 16384;
// How long the processes of a hung-up session have to end after SIGHUP before they get SIGKILL.
inline constexpr std::chrono::milliseconds kHangUpGrace{500};

class HangUp;

// The registry's handle of a running local shell. Dropping it hangs up the shell's session,
// closes the input queue and then the terminal (which ends the reader even if a background job
// holds it open).
class LocalTerminal {
 public:
  LocalTerminal(InputQueue<Bytes>::Sender input, std::shared_ptr<platform::PtyMaster> master,
                std::shared_ptr<HangUp> hang_up, int pid);
  LocalTerminal(const LocalTerminal&) = delete;
  LocalTerminal& operator=(const LocalTerminal&) = delete;
  ~LocalTerminal();

  // Queues one buffer for the shell; false when the writer has ended.
  bool write(Bytes data) const { return input_.send(std::move(data)); }
  // Resizes the terminal at once (columns 1 to 1000, rows 1 to 500).
  core::Result<void, TerminalError> resize(std::uint16_t cols, std::uint16_t rows);
  // Hangs up the shell's session (SIGHUP now, SIGKILL after the grace, done by "pty-wait");
  // returns at once. Failures are ignored.
  void kill();
  int pid() const { return pid_; }

 private:
  InputQueue<Bytes>::Sender input_;
  std::mutex pty_mutex_;
  std::shared_ptr<platform::PtyMaster> master_;
  std::shared_ptr<HangUp> hang_up_;
  int pid_;
};

// Starts the shell and its three threads. Every failure is Spawn with its step's text; what was
// made is released and the program, if it started, is killed and reaped.
core::Result<std::unique_ptr<LocalTerminal>, TerminalError> start_local_shell(LocalShellStart start);

// The base environment of a local shell is the core's, with these set on top.
inline constexpr const char* kShellTerm = "xterm-256color";
inline constexpr const char* kShellColorTerm = "truecolor";

}  // namespace mvk::terminal
