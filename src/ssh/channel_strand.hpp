#pragma once
// The strand of the connection that owns a channel. Code that runs there reads and writes the
// channel in place: Channel::read and Channel::write then skip their hop to the strand and back
// (an SFTP client and an SCP exchange run there for that reason).
#include <boost/asio/any_io_executor.hpp>

#include "ssh/client.hpp"

namespace mvk::ssh {

// Empty for an empty channel.
boost::asio::any_io_executor channel_strand(const Channel& channel);

}  // namespace mvk::ssh
