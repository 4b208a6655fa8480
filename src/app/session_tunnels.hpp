#pragma once
// What the SSH session task does with its forwards: auto-start the profile's tunnels once the
// session is ready, and stop every running forward when the connection ends.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/channel.hpp"

namespace mvk::app {

struct AppState;
class SshSession;

// Starts, in the background, each auto-start tunnel of the session's profile in list order on the
// live connection, with the notices "Tunnel {} started ({})" and "Tunnel {} failed: {}". Each start
// takes the session's table lock, skips a tunnel already running and stops when the connection
// it began with is no longer the live one.
void auto_start_session_tunnels(AppState& state, std::shared_ptr<SshSession> session, ChannelPtr events);

// Takes every entry out of the session's table and stops them one after another.
boost::asio::awaitable<void> stop_session_tunnels(std::shared_ptr<SshSession> session);

}  // namespace mvk::app
