#pragma once
// Remote folder listing over a session's SFTP client, in the file browser's order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "transfer/transport.hpp"

namespace mvk::transfer {

enum class EntryKind { File, Dir, Symlink, Other };  // "file", "dir", "symlink", "other"

struct RemoteEntry {
  std::string name;
  std::string path;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;     // Unix seconds
  std::optional<std::uint32_t> permissions;  // the whole mode word
};
struct RemoteListing {
  std::string path;  // as the server resolved it
  std::vector<RemoteEntry> entries;
};

// The kind by the file-type bits (mode & 0xF000); none: other.
EntryKind entry_kind(std::optional<std::uint32_t> mode);

// realpath of `path`, then the whole folder at the resolved path; folders first, then by the
// lower-cased name.
boost::asio::awaitable<TransferResult<RemoteListing>> list_remote_dir(ssh::SftpClient& client, std::string path);

std::string remote_listing_json(const RemoteListing& listing);

}  // namespace mvk::transfer
