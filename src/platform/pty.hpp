#pragma once
// The pseudo-terminal facility: a program started as the session leader of a new pseudo-terminal,
// its master side (read, write, resize, close) and its process handle (wait, kill).
//
// The child gets the pseudo-terminal as descriptors 0 to 2 and nothing above them, default signal
// dispositions, and the core's environment without its private variables plus the variables the
// caller sets. Killing and waiting go through a pidfd, so a recycled pid is never touched.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace mvk::platform {

struct PtyCommand {
  std::string program;  // absolute path
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set over the base environment, in order
};

// True for the variables the core keeps to itself (MARAVELKIN_*, MVK_*, and those it set for its
// own libraries, see keep_from_children): no child inherits them.
bool is_private_env_name(std::string_view name);

// Marks a variable the program set in its own environment for a library that reads it there (the
// window's engine): the programs started in its terminals get the user's environment, not ours.
// A variable the user set is not marked, and reaches them as before.
void keep_from_children(std::string name);

// The master side. Shared by the reader, the writer and the session's handle; the descriptor is
// closed when the last owner lets go, while close() wakes every waiting reader and writer at once.
class PtyMaster {
 public:
  PtyMaster(int fd, int wake_fd);
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  ~PtyMaster();

  // Blocks for output. Returns the byte count, or 0 at the end of the stream (the slave side is
  // closed by every process, a read error, or close() and what was buffered has been read).
  std::size_t read(std::span<std::uint8_t> buffer);
  // Writes every byte; false on an error or after close().
  bool write_all(std::span<const std::uint8_t> data);
  // Sets the window size; the foreground job gets SIGWINCH. An error text on failure.
  core::Result<void, std::string> resize(std::uint16_t cols, std::uint16_t rows);
  void close();
  bool closed() const { return closed_.load(); }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::size_t drained_after_close_ = 0;
  // The last read filled the caller's buffer: more is probably waiting, so the next read tries
  // the descriptor before waiting for it. Only the reader thread touches it.
  bool full_last_ = false;
};

// The started program. wait() may be called once; kill() from any thread at any time.
class PtyChild {
 public:
  PtyChild(int pid, int pidfd);

  int pid() const { return pid_; }
  // Blocks until the program ends: its exit code, or 128 + the signal that ended it; none when
  // the wait fails. With `reap` false the ended program stays a zombie (its pid, and so its
  // session id, cannot be reused) until a later wait() reaps it.
  std::optional<std::uint32_t> wait(bool reap = true);
  // Blocks until the program has ended (true; wait() then returns at once), `wake` is readable
  // or `limit` has passed (false). No limit: wait as long as it takes.
  bool wait_ended(int wake, std::optional<std::chrono::milliseconds> limit) const;

  // A handle that can kill the program from another thread.
  class Killer {
   public:
    // SIGKILL through the pidfd; false when it fails (already reaped included).
    bool kill() const;

   private:
    friend class PtyChild;
    explicit Killer(std::shared_ptr<int> pidfd) : pidfd_(std::move(pidfd)) {}
    std::shared_ptr<int> pidfd_;
  };
  Killer killer() const { return Killer(pidfd_); }

 private:
  int pid_;
  std::shared_ptr<int> pidfd_;  // closed when the child handle and every killer are gone
};

// The program started by spawn_in_pty leads a session of its own (its pid is the session id);
// the jobs it starts stay in that session unless they leave it with setsid.
//
// Sends `sig` to every live process of session `sid`, SIGCONT after it when it is SIGHUP (so that
// a stopped job sees the hang-up, as a terminal's hang-up does). Each process is opened as a
// pidfd first and only then checked to belong to the session, so a pid that is reused meanwhile
// is never signalled. Returns how many processes were signalled.
std::size_t signal_session(int sid, int sig);
// Waits until no live process is left in session `sid`, at most until `deadline`; true when none
// is left (processes that have ended but are not yet reaped count as gone).
bool wait_session_gone(int sid, std::chrono::steady_clock::time_point deadline);

struct PtyProcess {
  std::shared_ptr<PtyMaster> master;
  PtyChild child;
};

// Opens a pseudo-terminal of the given size and starts the command on it. The error is the
// failing step's operating-system text; a program that cannot be executed fails here (its exec
// error is reported back), not later.
core::Result<PtyProcess, std::string> spawn_in_pty(const PtyCommand& command, std::uint16_t cols,
                                                   std::uint16_t rows);

}  // namespace mvk::platform
