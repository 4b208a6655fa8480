#pragma once
// The transfer layer's way into live SSH sessions (by session identifier): the session's kept
// SFTP client, and command channels for SCP.
#include <memory>

#include "transfer/transport.hpp"

namespace mvk::app {

class SessionRegistry;

// Looks sessions up in `sessions` (which must outlive the transport). Any lookup failure and a
// session without a live connection are NotConnected.
std::shared_ptr<transfer::TransferTransport> make_transfer_transport(const SessionRegistry& sessions);

}  // namespace mvk::app
