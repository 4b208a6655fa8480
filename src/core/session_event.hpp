#pragma once
// The messages a terminal session streams to the page, one compact JSON object each:
//
//   core::SessionEvent ev = core::session_event::Failed{core::SessionErrorCode::ConnectionLost, msg};
//   channel.send(core::serialize_session_event(ev));
//   channel.send(core::serialize_output_event(bytes));   // output without copying the bytes
//
// "type" comes first, then the variant's fields in fixed order; absent values are null. A
// "failed" message carries the fixed retryable flag of its code. Its message is sent as given:
// the sender passes free text through security::redact_secrets first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/known_host.hpp"

namespace mvk::core {

enum class ConnectionState {
  Disconnected,
  Resolving,
  Connecting,
  Handshake,
  HostVerify,
  Authenticating,
  Ready,
  Closing,
  Failed,
};

enum class SessionErrorCode {
  DnsFailed,
  ConnectTimeout,
  ConnectFailed,
  HandshakeTimeout,
  HandshakeFailed,
  HostKeyRejected,
  HostKeyMismatch,
  HostKeyPromptTimeout,
  AuthTimeout,
  AuthFailed,
  CredentialMissing,
  CredentialStoreError,
  KeyLoadFailed,
  AgentUnavailable,
  ChannelFailed,
  ConnectionLost,
  SpawnFailed,
  Internal,
};

std::string_view connection_state_name(ConnectionState s) noexcept;      // "READY"
std::string_view session_error_code_name(SessionErrorCode c) noexcept;  // "DNS_FAILED"
bool is_retryable(SessionErrorCode c) noexcept;

enum class ZmodemDirection { Upload, Download };

namespace zmodem_event {
struct Started {
  ZmodemDirection direction;
};
struct UploadRequested {};
struct FileStarted {
  std::string name;
  std::optional<std::uint64_t> size;
};
struct Progress {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> total;
};
struct FileCompleted {
  std::string name;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
};
struct FileSkipped {
  std::string name;
  std::string reason;
};
struct Finished {
  ZmodemDirection direction;
};
struct Failed {
  std::string reason;
};
struct Cancelled {};
}  // namespace zmodem_event

using ZmodemEvent =
    std::variant<zmodem_event::Started, zmodem_event::UploadRequested, zmodem_event::FileStarted,
                 zmodem_event::Progress, zmodem_event::FileCompleted, zmodem_event::FileSkipped,
                 zmodem_event::Finished, zmodem_event::Failed, zmodem_event::Cancelled>;

namespace session_event {
struct State {
  ConnectionState state;
};
struct Output {
  std::string data;  // raw bytes; written as base64
};
struct HostKeyPrompt {
  std::string request_id;
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
};
struct HostKeyMismatch {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  std::string fingerprint;
  std::vector<KnownHost> known;
};
struct Failed {
  SessionErrorCode code;
  std::string message;
};
struct Exited {
  std::optional<std::uint32_t> exit_code;
};
struct Reconnecting {
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_secs = 0;
};
struct Notice {
  std::string message;
};
struct Zmodem {
  ZmodemEvent event;
};
struct Logging {
  std::string path;
};
}  // namespace session_event

using SessionEvent =
    std::variant<session_event::State, session_event::Output, session_event::HostKeyPrompt,
                 session_event::HostKeyMismatch, session_event::Failed, session_event::Exited,
                 session_event::Reconnecting, session_event::Notice, session_event::Zmodem,
                 session_event::Logging>;

std::string serialize_session_event(const SessionEvent& event);
// {"type":"output","data":"<base64 of bytes>"}, encoded straight into the result.
std::string serialize_output_event(std::string_view bytes);
// Appends the same text to `out` (for callers that reuse one buffer).
void append_output_event(std::string& out, std::string_view bytes);

// Room for a frame around a message: a message text may start with up to this many spaces (JSON
// white space, so the text stays a valid message), which the page bridge overwrites with its
// frame head in place, appending the frame's closing brace into spare capacity, instead of
// copying the message into a new frame. Enough for the longest head the bridge writes.
inline constexpr std::size_t kFrameHeadroom = 72;
// The output event with kFrameHeadroom spaces in front and capacity for one more character: the
// text a session sends, encoded once and never copied on its way to the socket. It is built in
// a buffer handed back by recycle_output_event on this thread when there is one.
std::string framed_output_event(std::string_view bytes);
// Hands the buffer of an output event that has been written back for the next one built on this
// thread (a few are kept per thread, large ones not): a busy terminal then allocates none.
void recycle_output_event(std::string&& text) noexcept;

// The "event" object of a "zmodem" message on its own.
std::string serialize_zmodem_event(const ZmodemEvent& event);

}  // namespace mvk::core
