#pragma once
// How the transfer engine and the browsing commands reach a live SSH session: the session's one
// SFTP client, or a command channel of its own. The application implements it over its session
// registry; tests give their own.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "ssh/client.hpp"
#include "transfer/error.hpp"

namespace mvk::ssh {
class SftpClient;
}

namespace mvk::transfer {

// A value or the TransferError (default-constructible, as the coroutine machinery needs).
template <class T>
class TransferResult : public core::Result<T, TransferError> {
 public:
  using core::Result<T, TransferError>::Result;
  TransferResult() : core::Result<T, TransferError>(core::fail(TransferError::io("no result"))) {}
};

class TransferTransport {
 public:
  virtual ~TransferTransport() = default;
  // The session's shared SFTP client; NotConnected when no live SSH session has that id.
  virtual boost::asio::awaitable<TransferResult<std::shared_ptr<ssh::SftpClient>>> open_sftp(core::Uuid session) = 0;
  // A new "session" channel running `command` (used exactly as given); NotConnected as above,
  // Remote with the SSH layer's text when the channel or the exec request fails. The caller owns
  // the channel: reading gives the command's output, writing feeds its input, dropping closes it.
  virtual boost::asio::awaitable<TransferResult<ssh::Channel>> open_exec(core::Uuid session, std::string command) = 0;
};

}  // namespace mvk::transfer
