#pragma once
// Errors of the SSH client. The variant order and the display texts are a contract: the session
// layer maps variants to session error codes, commands map them to AppError codes, and the texts
// are what users read (after redaction).

#include <cstdint>
#include <string>

namespace mvk::ssh {

// Why a server key was refused; displayed by its name inside "host key not accepted ({})".
enum class HostKeyRejection : std::uint8_t { UserRejected = 0, Mismatch = 1, PromptTimeout = 2, StoreUnavailable = 3 };

const char* rejection_name(HostKeyRejection r);

struct SshError {
  enum class Kind : std::uint8_t {
    DnsTimeout = 0,
    Resolve = 1,
    NoAddresses = 2,
    TcpTimeout = 3,
    TcpConnect = 4,
    HandshakeTimeout = 5,
    Handshake = 6,
    HostKeyRejected = 7,
    AuthTimeout = 8,
    AuthFailed = 9,
    KeyLoad = 10,
    AgentUnavailable = 11,
    Protocol = 12,
    Channel = 13,
  };
  Kind kind = Kind::Protocol;
  std::string text;                                          // carried text (variants that carry one)
  HostKeyRejection rejection = HostKeyRejection::UserRejected;  // for HostKeyRejected

  static SshError of(Kind k, std::string t = {}) { return SshError{k, std::move(t), {}}; }
  static SshError host_key(HostKeyRejection r) { return SshError{Kind::HostKeyRejected, {}, r}; }

  // The display text, e.g. "TCP connection failed: 127.0.0.1:22: Connection refused".
  std::string message() const;
  bool operator==(const SshError&) const = default;
};

// Every failure of a channel open or channel request: "could not open shell channel: {reason}".
SshError channel_error(std::string library_reason);

// The jump-host context: the text of TcpConnect, Handshake and Channel becomes
// "jump host {name}: {old text}"; every other variant is returned unchanged.
SshError describe_jump_hop(SshError e, const std::string& hop_name);

}  // namespace mvk::ssh
