#pragma once
// Serial and Telnet sessions: their registry entry, their session log, and what carries them —
// one task of the run time for a Telnet session, two dedicated threads ("serial-reader",
// "serial-writer") for a serial port.
//
// Both take their input through the entry's bounded InputQueue (256 messages): session_write
// waits for room, session_resize drops a size when the queue is full, session_close queues
// InputClose (or closes the queue when it is full). The session closes the queue when it ends,
// so a writer waiting for room fails with SESSION_CLOSED instead of waiting forever.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/channel.hpp"
#include "app/session_registry.hpp"
#include "app/ssh_session.hpp"
#include "core/stream_records.hpp"
#include "core/uuid.hpp"
#include "platform/serial.hpp"
#include "session_log/session_log.hpp"

namespace mvk::app {

struct AppState;

inline constexpr std::size_t kStreamInputQueue = 256;

// The close of a stream session as its carrier hears it besides the InputClose in its queue: a
// write that waits for the line or the server to take its bytes (a device that stopped the line
// with XOFF, a server that stopped reading) gives up instead of holding the session open.
class StreamEnding {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  // Called once when the session is closed (at once when it already is); null stops listening.
  void listen(std::function<void()> fn);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::function<void()> fn_;
};

class StreamSession final : public Session {
 public:
  explicit StreamSession(std::shared_ptr<InputQueue> input_) : input(std::move(input_)) {}
  SessionKind kind() const override { return SessionKind::Stream; }
  // Queues InputClose, or closes the queue when it is full: the session ends on its own side.
  void end() override {
    ending->fire();
    if (!input->try_send(InputClose{})) input->close();
  }
  const std::shared_ptr<InputQueue> input;
  const std::shared_ptr<StreamEnding> ending = std::make_shared<StreamEnding>();
};

// Opens the capture of a serial or Telnet session when every session is captured; a failure
// is logged ("session log unavailable") and the session goes on without a log.
std::optional<session_log::SessionLog> open_stream_session_log(const AppState& state, const std::string& stem,
                                                               const std::string& title, std::uint16_t width,
                                                               std::uint16_t height);
// The logging event for an opened log; nothing without one.
void emit_logging_event(Channel& events, const std::optional<session_log::SessionLog>& log);

struct TelnetStart {
  core::Uuid id;
  std::string host;  // trimmed
  std::uint16_t port = 23;
  core::TerminalSize size;
  ChannelPtr events;
  std::optional<session_log::SessionLog> log;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<StreamEnding> ending;  // the entry's, fired by session_close
  std::chrono::milliseconds connect_limit{15'000};
};

// "host:port", as every message and log line of a Telnet session names its server.
std::string telnet_endpoint(const std::string& host, std::uint16_t port);

// Starts the session task on the run time; it connects, pumps bytes through the Telnet
// negotiation and removes the session from the registry when it ends.
void start_telnet_session(AppState& state, TelnetStart start);

struct SerialStart {
  core::Uuid id;
  std::string summary;  // "PORT · 9600 8N1"
  ChannelPtr events;
  std::optional<session_log::SessionLog> log;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<StreamEnding> ending;  // the entry's, fired by session_close
  platform::SerialPort writer_port;
  platform::SerialPort reader_port;
};

// Starts "serial-reader" then "serial-writer". When a thread cannot start, whatever was started
// is stopped first (the reader is told to stop and its port handle closed) and the system's text
// is returned; the caller removes the entry.
std::optional<std::string> start_serial_threads(AppState& state, SerialStart start);

// How the serial threads are started: a detached, named thread, or the system's text when it
// cannot be made. Tests put a starter of their own in place (null restores the real one).
using ThreadStarter = std::function<std::optional<std::string>(const char* name, std::function<void()> body)>;
void set_thread_starter(ThreadStarter starter);

// "{port} · {baud} {data}{N|O|E}{stop}"
std::string serial_line_summary(const core::SerialConfig& config);

}  // namespace mvk::app
