#pragma once
// A local shell as a registered session: what session_write, session_resize and session_close
// reach through the registry, and the body of local_open.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/channel.hpp"
#include "app/session_registry.hpp"
#include "core/result.hpp"
#include "core/stream_records.hpp"
#include "terminal/local_shell.hpp"

namespace mvk::app {

struct AppState;

class LocalShellSession final : public Session {
 public:
  explicit LocalShellSession(std::unique_ptr<terminal::LocalTerminal> terminal)
      : terminal_(std::move(terminal)) {}
  ~LocalShellSession() override { shut_down(); }
  SessionKind kind() const override { return SessionKind::Local; }

  // Queues input; false once the shell's writer has ended (SESSION_CLOSED).
  bool write(terminal::Bytes data) const;
  // Resizes the terminal at once; the text of a TerminalError when it fails.
  core::Result<void, std::string> resize(std::uint16_t cols, std::uint16_t rows);
  // Kills the shell, closes its input and its terminal. Idempotent; also run by the destructor,
  // so every road by which the entry goes kills the shell first.
  void shut_down();

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<terminal::LocalTerminal> terminal_;
};

// The body of local_open: checks the size, finds the shell, opens the session log when every
// session is captured, starts the shell and registers it. Returns the new session's identifier.
core::Result<core::Uuid, security::AppError> open_local_terminal(AppState& state, const std::string& shell_id,
                                                                 const core::TerminalSize& size,
                                                                 ChannelPtr events);

}  // namespace mvk::app
