#pragma once
// A local shell as a registered session, and the body of local_open.
//
// What session_write, session_resize and session_close do with a Local entry:
//   auto local = std::dynamic_pointer_cast<LocalShellSession>(state.sessions.find(id));
//   local->write(bytes)          false: SESSION_CLOSED "session is closed"
//   local->resize(cols, rows)    its error text: SESSION_IO (session_io_error)
//   state.sessions.remove_session(id) then local->shut_down()   (kills the shell, at once)

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "app/channel.hpp"
#include "app/session_registry.hpp"
#include "core/result.hpp"
#include "core/stream_records.hpp"
#include "session_log/session_log.hpp"
#include "terminal/local_shell.hpp"

namespace mvk::app {

struct AppState;

// The handler of a stream session's one output reader (a local shell's "pty-reader", and the
// reader of any other stream session): each chunk goes to the page as an output event, then a
// copy to the session log when one is open. Dropping it ends the log.
class PageOutput final : public terminal::OutputSink {
 public:
  PageOutput(ChannelPtr events, std::optional<session_log::SessionLog> log)
      : events_(std::move(events)), log_(std::move(log)) {}
  void on_output(std::span<const std::uint8_t> chunk) override;

 private:
  ChannelPtr events_;
  std::optional<session_log::SessionLog> log_;
};

class LocalShellSession final : public Session {
 public:
  explicit LocalShellSession(std::unique_ptr<terminal::LocalTerminal> terminal)
      : terminal_(std::move(terminal)) {}
  ~LocalShellSession() override { shut_down(); }
  SessionKind kind() const override { return SessionKind::Local; }
  void end() override { shut_down(); }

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
