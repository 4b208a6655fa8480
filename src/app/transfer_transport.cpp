#include "app/transfer_transport.hpp"

#include "app/session_registry.hpp"
#include "app/ssh_session.hpp"

namespace mvk::app {
namespace {

using transfer::TransferError;
template <class T>
using TR = transfer::TransferResult<T>;

class SessionTransport final : public transfer::TransferTransport {
 public:
  explicit SessionTransport(const SessionRegistry& sessions) : sessions_(sessions) {}

  boost::asio::awaitable<TR<std::shared_ptr<ssh::SftpClient>>> open_sftp(core::Uuid session) override {
    auto ssh = sessions_.find_as<SshSession>(session);
    if (!ssh) co_return core::fail(TransferError::not_connected());
    co_return core::fail(TransferError::sftp("SFTP is not available in this build"));
  }

  boost::asio::awaitable<TR<ssh::Channel>> open_exec(core::Uuid session, std::string command) override {
    std::optional<ssh::Connection> connection;
    {
      auto ssh = sessions_.find_as<SshSession>(session);
      if (!ssh) co_return core::fail(TransferError::not_connected());
      connection = (*ssh)->live_connection();  // only the connection is kept, not the session
    }
    if (!connection) co_return core::fail(TransferError::not_connected());
    auto channel = co_await connection->open_session_channel();
    if (!channel) co_return core::fail(TransferError::remote(channel.error().message()));
    auto started = co_await channel->request_exec(command);
    if (!started) co_return core::fail(TransferError::remote(started.error().message()));
    co_return std::move(channel.value());
  }

 private:
  const SessionRegistry& sessions_;
};

}  // namespace

std::shared_ptr<transfer::TransferTransport> make_transfer_transport(const SessionRegistry& sessions) {
  return std::make_shared<SessionTransport>(sessions);
}

}  // namespace mvk::app
