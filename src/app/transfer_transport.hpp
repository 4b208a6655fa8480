#pragma once
// The transfer layer's way into live SSH sessions (by session identifier): the session's kept
// SFTP client, and command channels for SCP.
#include <memory>

#include "transfer/transport.hpp"

namespace mvk::app {

class SessionRegistry;
class SshSession;

// The session's one SFTP client: the kept one while its channel is open; otherwise a new
// "session" channel on the live connection with the subsystem "sftp", kept for later users
// unless the connection was replaced meanwhile. NotConnected without a live connection; Sftp
// with the SSH layer's or the client's text when opening fails (nothing is kept then).
boost::asio::awaitable<transfer::TransferResult<std::shared_ptr<ssh::SftpClient>>> open_sftp_session(SshSession& session);

// Looks sessions up in `sessions` (which must outlive the transport). Any lookup failure and a
// session without a live connection are NotConnected.
std::shared_ptr<transfer::TransferTransport> make_transfer_transport(const SessionRegistry& sessions);

}  // namespace mvk::app
