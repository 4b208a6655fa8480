#pragma once
// The SSH client: one awaitable connection per hop chain, channels on it, remote commands.
//
// Threading: every connection is an actor. One strand owns the protocol library's session and all
// channels on it; every member function below may be called from any executor and posts its work
// to that strand. Awaiting is done with Boost.Asio C++20 coroutines.
//
// Lifetime: a Connection (and every Channel opened on it) keeps the connection alive, and a
// connection reached through jump hosts keeps its whole chain alive. When the last Connection and
// Channel copies are gone, the session, its socket and every hop below it are closed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ssh/error.hpp"
#include "ssh/target.hpp"

namespace mvk::ssh {

template <class T>
using Awaitable = boost::asio::awaitable<T>;

// A value or the one SshError of a failed operation.
template <class T>
class [[nodiscard]] Result {
 public:
  Result() : v_(std::in_place_index<1>, SshError{}) {}  // needed by awaitable plumbing only
  Result(T v) : v_(std::move(v)) {}
  Result(SshError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const SshError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SshError> v_;
};
struct Done {};
using Status = Result<Done>;

// The connection steps reported through ConnectProgress, in this order for every hop. The session
// layer maps them onto its ConnectionState values of the same names.
enum class ConnectStep { Resolving, Connecting, Handshake, HostVerify, Authenticating };
const char* step_name(ConnectStep s);  // "RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY", "AUTHENTICATING"

// What a host-key verifier is shown.
struct ServerKey {
  std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa" for every RSA key
  std::string fingerprint;  // "SHA256:" + unpadded base64 of the SHA-256 of the key blob (50 chars)
};

// Decides whether a server key is trusted: std::nullopt accepts, a rejection refuses. Called once
// per hop after key exchange and before authentication, on the connection's strand; it may wait
// (for a user's answer) but the hop's handshake limit (120 s) still applies.
using HostKeyVerifier =
    std::function<Awaitable<std::optional<HostKeyRejection>>(const std::string& host, std::uint16_t port, const ServerKey& key)>;
// Progress of the connect steps; may be called from any thread. Never sees READY.
using ConnectProgress = std::function<void(ConnectStep)>;
// Jump-host notices ("Connecting via jump host {} ({}@{})"); failures to deliver are the sink's business.
using NoticeSink = std::function<void(const std::string& message)>;

// Where connections for remote forwards go: key (bind address exactly as requested, bound port).
// A connection carries at most kMaxForwardedConnections of the server's forwarded-tcpip channels
// at once (each holds a socket to its target here); the server's further channels are refused,
// so neither a hostile server nor the users of its port can use up our descriptors.
inline constexpr std::size_t kMaxForwardedConnections = 1024;
struct RemoteForwardBinding {
  std::string target_host;
  std::uint16_t target_port = 0;
};
class RemoteForwardTable {
 public:
  void insert(const std::string& bind_address, std::uint32_t bound_port, RemoteForwardBinding b);
  void remove(const std::string& bind_address, std::uint32_t bound_port);
  std::optional<RemoteForwardBinding> find(const std::string& bind_address, std::uint32_t bound_port) const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint32_t>, RemoteForwardBinding> map_;
};

// Executors a connection runs on: `io` for the actor, `blocking` for key-file reads and key
// derivation (a thread pool that may block). `home`, when set, must be a strand: the target
// hop's actor runs on it instead of a strand of its own (jump hosts always get their own), so
// that a caller living on that strand reads and writes its channels in place, with no hop to
// the connection and back per call.
struct Runtime {
  boost::asio::any_io_executor io;
  boost::asio::any_io_executor blocking;
  boost::asio::any_io_executor home = {};
};

struct ChannelState;
struct ConnectionCore;
struct ConnectionOwner;

// One piece of received channel data.
struct ReadResult {
  std::size_t size = 0;       // bytes placed in the buffer
  bool extended = false;      // extended data (standard error, type code 1) rather than data
  bool eof = false;           // the peer sent end-of-file (or closed) and nothing is left to read
};

// How a channel's remote side ended.
struct ExitInfo {
  std::optional<std::uint32_t> status;  // the last exit-status report
  std::optional<std::string> signal;    // "TERM", ... or Custom("NAME") for names outside the twelve
};

// A channel owned by its caller. The reader pulls: data the caller has not read stays in the
// channel's window, so a slow consumer holds the sender back. Moving is allowed; concurrent use
// of one channel by two readers (or two writers) is not.
class Channel {
 public:
  Channel();
  ~Channel();
  Channel(Channel&&) noexcept;
  Channel& operator=(Channel&&) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  explicit operator bool() const { return state_ != nullptr; }

  // Waits for data, extended data or end-of-file. A lost connection ends reading like eof.
  Awaitable<Result<ReadResult>> read(std::span<std::byte> into);
  // Writes all bytes, waiting for the peer's window.
  Awaitable<Status> write(std::span<const std::byte> data);
  Awaitable<Status> send_eof();
  // Session channel requests; every failure is a Channel error ("could not open shell channel: ...").
  Awaitable<Status> request_pty(const std::string& term, int cols, int rows);
  Awaitable<Status> change_pty_size(int cols, int rows);
  Awaitable<Status> request_shell();
  Awaitable<Status> request_exec(const std::string& command);
  Awaitable<Status> request_subsystem(const std::string& name);
  // Waits until the peer has closed the channel (or the connection ended); gives exit status and signal.
  Awaitable<ExitInfo> wait_closed();
  // Exit status and signal as far as they have arrived.
  ExitInfo exit_info() const;
  // True once the channel's connection has ended (readable from any thread): what a reader
  // still holds of it was cut short.
  bool connection_lost() const;
  // Closes the channel toward the peer (it is also closed when the object goes away).
  Awaitable<void> close();

 private:
  friend struct ConnectionCore;
  friend struct ChannelAccess;
  std::shared_ptr<ChannelState> state_;
  std::shared_ptr<ConnectionOwner> owner_;  // keeps the connection alive while the channel lives
};

// A live, authenticated connection of one hop (and, through `via`, of its jump hosts). Copies
// share the same connection.
class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return owner_ != nullptr; }

  // A "session" channel (for shell, exec, subsystem).
  Awaitable<Result<Channel>> open_session_channel();
  // A "direct-tcpip" channel to host:port, declaring the originator (IPv6 without brackets).
  Awaitable<Result<Channel>> open_direct_tcpip(const std::string& host, std::uint16_t port,
                                               const std::string& originator_address, std::uint16_t originator_port);
  // Asks the server to listen for a remote forward; returns the bound port (the server's choice
  // when port is 0). Register the binding in forwards() so that its connections are relayed.
  Awaitable<Result<std::uint16_t>> request_remote_forward(const std::string& bind_address, std::uint16_t port);
  Awaitable<Status> cancel_remote_forward(const std::string& bind_address, std::uint16_t port);
  RemoteForwardTable& forwards() const;

  // Sends the disconnect message (reason 11, by application), then closes the socket; waits at most
  // `deadline_ms` for the message to leave. Never fails; calling it twice is harmless.
  Awaitable<void> disconnect(int deadline_ms = 2000);
  // False once the connection has ended (server closed, keep-alive unanswered 3 times, disconnect).
  bool alive() const;
  // The reason the connection ended, empty while alive.
  std::string end_reason() const;

 private:
  friend struct ConnectionCore;
  friend struct ChannelAccess;
  std::shared_ptr<ConnectionOwner> owner_;
};

// Connects through the jump hosts (outermost first, at most five) to the target. Sends the notice
// "Connecting via jump host {name} ({user}@{host})" before each jump host, reports the progress
// steps of every hop, verifies every hop's server key through `verifier`, authenticates every hop
// with its own credentials. Fails with exactly one SshError; errors of a jump host pass
// describe_jump_hop.
Awaitable<Result<Connection>> connect_ssh(const Runtime& rt, const std::vector<Hop>& jumps, const Hop& target,
                                          HostKeyVerifier verifier, ConnectProgress progress, NoticeSink notices = {});

// One hop: over TCP when via is null, otherwise through a direct-tcpip channel of *via.
Awaitable<Result<Connection>> connect_hop(const Runtime& rt, const SshTarget& target, const HostKeyVerifier& verifier,
                                          const ConnectProgress& progress, const Connection* via);

// Relays between `channel` and the connected stream socket `fd` (taken over, closed when the
// relay ends), on the connection's strand: each direction copies until its end and then
// half-closes the other side (end-of-data on the channel, SHUT_WR on the socket); the relay ends
// when both have. Returns the first read or write error's text, empty when both directions ended
// normally. Cancelling the caller ends the relay at once and releases the channel.
Awaitable<std::string> relay_channel_socket(Channel channel, int fd);

// One remote command with collected output.
struct ExecOutput {
  std::vector<std::uint8_t> stdout_data;  // at most output_cap bytes
  std::vector<std::uint8_t> stderr_data;  // at most output_cap bytes
  std::optional<std::uint32_t> exit_status;
  std::optional<std::string> exit_signal;
  bool truncated = false;  // some output of either stream was not kept
};
// Runs `command` on its own session channel; no time limit of its own (callers race a deadline,
// abandoning releases the channel). Standard input is never written or closed.
Awaitable<Result<ExecOutput>> exec_command(const Connection& connection, const std::string& command, std::size_t output_cap);

// How often operations sleeping on a connection (a channel open, a write into a closed window,
// a wait for a channel's close or for an answer) were woken, over every connection of the
// process. Tests hold it to about one wake-up per event waited for, not one per packet.
std::uint64_t wakeups_of_waiters();

// The exit-signal text: the twelve known names as they are, any other as Custom("NAME") with
// '"' and '\' escaped and control characters written as escapes.
std::string signal_text(const std::string& name);

// Appends chunk to out keeping at most cap bytes in out; returns true when bytes were dropped.
bool append_capped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> chunk, std::size_t cap);

// The fingerprint form of a public-key blob: "SHA256:" + unpadded base64 of its SHA-256.
std::string sha256_fingerprint(std::span<const std::uint8_t> key_blob);

}  // namespace mvk::ssh
