#pragma once
// One remote command on the live connection of an SSH session, beside its terminal: the container
// commands, host statistics and the remote network tools. Each call opens its own channel;
// nothing serialises them.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/command.hpp"
#include "ssh/client.hpp"

namespace mvk::app {

// The live connection of an SSH session: NOT_FOUND "session not found", INVALID_ARGUMENT "this
// is not an SSH session", SESSION_CLOSED "the session is not connected". The session record is
// released before this returns; only the connection is held.
core::Result<ssh::Connection, AppError> require_connected(AppState& state, const core::Uuid& session_id);

// The exec raced against `limit` (opening the channel, the request and reading until the channel
// closes). None when the limit passed first: the exec is abandoned and its channel released.
boost::asio::awaitable<std::optional<ssh::Result<ssh::ExecOutput>>> exec_within(const ssh::Connection& connection,
                                                                                  std::string command, std::size_t cap,
                                                                                  std::chrono::milliseconds limit);

// Whole milliseconds from `start` to now; 0 when now is not later.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start);

// Bytes as text, each ill-formed sequence (maximal subpart) as U+FFFD.
std::string text_of(const std::vector<std::uint8_t>& bytes);

}  // namespace mvk::app
