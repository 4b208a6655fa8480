#pragma once
// How an SSH session judges a failed connection: the session error code of every client error,
// whether a reconnecting session tries again, the wait before the next attempt, and the audit
// detail of one connection attempt.
#include <cstdint>
#include <string>
#include <vector>

#include "core/session_event.hpp"
#include "ssh/error.hpp"

namespace mvk::app {

// The session error code a failed connection reports.
core::SessionErrorCode session_code_for(const ssh::SshError& e);

// Whether a reconnecting session tries again after this error (name resolution, TCP, handshake,
// protocol errors, an unanswered host-key prompt and an authentication time-out).
bool retried_while_reconnecting(const ssh::SshError& e);

// Seconds to wait before reconnect attempt `attempt` (1-based): 2, 4, 8, 16, then 30.
std::uint64_t reconnect_delay_secs(std::uint32_t attempt);

// "user@host:port via A > B word" (or without the via part when there are no jump hosts).
std::string connect_audit_detail(const std::string& user, const std::string& host, std::uint16_t port,
                                 const std::vector<std::string>& jump_names, const std::string& word);

}  // namespace mvk::app
