#pragma once
// SCP over a command channel: this side speaks the record protocol of the remote `scp` program
// ("scp -t" receives an upload, "scp -f" sends a download); the records and replies themselves
// are read in scp_wire.hpp.
//
// Wire decisions:
// - We send the fixed modes 0644 and 0755 and never times. Every record and every file's data is
//   answered with one byte.
// - The exchange is strictly turn by turn, but reading is buffered: the peer never sends ahead
//   of an acknowledgement, so nothing that belongs to a later step is taken early.
// - The sink is started with -d: an upload into a folder that does not exist fails instead of
//   creating a file of that folder's name.
// - Any message line (0x01 or 0x02) fails the job with the server's text, and so does a
//   non-zero exit status of the remote program (with the first line it wrote to its standard
//   error when there was no message line).
// - Cancel closes the channel, which ends a read or write that is waiting for the peer (a
//   stopped remote program never answers). A download's part file is removed on every failure.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ssh/client.hpp"
#include "transfer/scp_wire.hpp"
#include "transfer/sftp.hpp"

namespace mvk::transfer {

// The byte stream of a remote command, read through a buffer. Cancel (the flag, looked at
// every 50 ms) closes the channel, so a waiting read or write ends at once.
class ExecStream {
 public:
  ExecStream(ssh::Channel channel, CancelFlag cancel);
  ~ExecStream();
  ExecStream(const ExecStream&) = delete;
  ExecStream& operator=(const ExecStream&) = delete;

  // One byte of the command's output; none at its end.
  boost::asio::awaitable<TransferResult<std::optional<std::uint8_t>>> read_byte();
  // Up to into.size() bytes; 0 at the end.
  boost::asio::awaitable<TransferResult<std::size_t>> read_some(std::span<std::byte> into);
  boost::asio::awaitable<Outcome> write(std::span<const std::byte> data);
  boost::asio::awaitable<Outcome> write(std::string_view text);
  // End of input for the remote command.
  boost::asio::awaitable<Outcome> shutdown();
  // Waits until the command has ended; its exit status and signal.
  boost::asio::awaitable<ssh::ExitInfo> finish();
  // The first line the command wrote to its standard error (trimmed; empty when none).
  std::string first_error_line() const;
  // The channel's connection strand, where the exchange runs without a hop per read or write.
  boost::asio::any_io_executor executor() const;

  struct Shared;

 private:
  boost::asio::awaitable<bool> fill();
  boost::asio::awaitable<void> watch_cancel();
  std::shared_ptr<Shared> shared_;
  bool watching_ = false;
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Sends the file or folder `source` (its plan is built here) into the sink's folder, its
// top-level record carrying `top_name` (the source's own name, or the one a policy chose).
boost::asio::awaitable<Outcome> scp_upload(ExecStream& stream, std::filesystem::path source, std::string top_name,
                                           CopyEnv& env);
// The name an upload of `name` into the host's `folder` takes under `policy`. The sink itself
// would replace what is there, so the host is asked first, one command per name
// (scp_exists_command): overwrite takes `name` unasked; skip fails with Exists when the host has
// anything of that name; rename takes the first of "name", "stem (1).ext", ... it has nothing
// of. An answer other than yes or no fails the job.
boost::asio::awaitable<TransferResult<std::string>> scp_upload_name(TransferTransport& transport, core::Uuid session,
                                                                    std::string folder, std::string name,
                                                                    core::CollisionPolicy policy, CopyEnv& env);
// Where a download's records come from: the session, to ask the host about a folder it sends,
// and the remote path the source command names.
struct ScpSource {
  TransferTransport& transport;
  core::Uuid session;
  std::string path;
};
// Receives the one item named `requested` into `local_folder` (made when missing); the result
// is its local path. A folder the host sends that is one this download made (the destination
// lies inside the source on the host's file system) is taken off the channel and left out, once
// the host's scp has sent back a marker put in that folder for the question.
boost::asio::awaitable<TransferResult<std::filesystem::path>> scp_download(ExecStream& stream, ScpSource source,
                                                                           std::string requested,
                                                                           std::filesystem::path local_folder,
                                                                           core::CollisionPolicy policy, CopyEnv& env);

}  // namespace mvk::transfer
