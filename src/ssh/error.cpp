#include "ssh/error.hpp"

namespace mvk::ssh {

const char* rejection_name(HostKeyRejection r) {
  switch (r) {
    case HostKeyRejection::UserRejected: return "UserRejected";
    case HostKeyRejection::Mismatch: return "Mismatch";
    case HostKeyRejection::PromptTimeout: return "PromptTimeout";
    case HostKeyRejection::StoreUnavailable: return "StoreUnavailable";
  }
  return "UserRejected";
}

std::string SshError::message() const {
  using K = Kind;
  switch (kind) {
    case K::DnsTimeout: return "DNS resolution timed out";
    case K::Resolve: return "could not resolve host: " + text;
    case K::NoAddresses: return "host resolved to no addresses";
    case K::TcpTimeout: return "TCP connection timed out";
    case K::TcpConnect: return "TCP connection failed: " + text;
    case K::HandshakeTimeout: return "SSH handshake timed out";
    case K::Handshake: return "SSH handshake failed: " + text;
    case K::HostKeyRejected: return std::string("host key not accepted (") + rejection_name(rejection) + ")";
    case K::AuthTimeout: return "authentication timed out";
    case K::AuthFailed: return "authentication failed";
    case K::KeyLoad: return "could not load private key: " + text;
    case K::AgentUnavailable: return "SSH agent unavailable: " + text;
    case K::Protocol: return "SSH protocol error: " + text;
    case K::Channel: return "could not open shell channel: " + text;
  }
  return text;
}

SshError channel_error(std::string library_reason) { return SshError::of(SshError::Kind::Channel, std::move(library_reason)); }

SshError describe_jump_hop(SshError e, const std::string& hop_name) {
  using K = SshError::Kind;
  if (e.kind == K::TcpConnect || e.kind == K::Handshake || e.kind == K::Channel) {
    e.text = "jump host " + hop_name + ": " + e.text;
  }
  return e;
}

}  // namespace mvk::ssh
