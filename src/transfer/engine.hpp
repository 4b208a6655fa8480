#pragma once
// The transfer engine: one attempt of one job, from the request to the result path.
//
// SFTP jobs use the session's shared SFTP client; SCP jobs a command channel of their own.
// Before the first byte moves the source is measured (SFTP download: a walk of the remote tree;
// uploads: the local plan) and the totals are published; an SCP download has none. Local file
// work runs on the pool the options name.
#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "transfer/manager.hpp"

namespace mvk::transfer {

struct EngineOptions {
  std::function<boost::asio::any_io_executor()> pool;  // asked at each attempt
};

TransferEngine make_transfer_engine(EngineOptions options);

}  // namespace mvk::transfer
