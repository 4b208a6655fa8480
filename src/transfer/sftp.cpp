#include "transfer/sftp.hpp"

#include "core/json.hpp"
#include "core/list_order.hpp"
#include "core/paths.hpp"
#include "ssh/sftp.hpp"

namespace mvk::transfer {

EntryKind entry_kind(std::optional<std::uint32_t> mode) {
  if (!mode) return EntryKind::Other;
  switch (*mode & 0xF000u) {
    case 0x8000u: return EntryKind::File;
    case 0x4000u: return EntryKind::Dir;
    case 0xA000u: return EntryKind::Symlink;
    default: return EntryKind::Other;
  }
}

boost::asio::awaitable<TransferResult<RemoteListing>> list_remote_dir(ssh::SftpClient& client, std::string path) {
  auto resolved = co_await client.realpath(path);
  if (!resolved) co_return core::fail(transfer_error_from_sftp(resolved.error()));
  auto names = co_await client.list_dir(*resolved);
  if (!names) co_return core::fail(transfer_error_from_sftp(names.error()));
  RemoteListing listing;
  listing.path = *resolved;
  listing.entries.reserve(names->size());
  for (auto& n : *names) {
    RemoteEntry e;
    e.path = core::join_remote_path(listing.path, n.filename);
    e.name = std::move(n.filename);
    e.kind = entry_kind(n.attrs.permissions);
    e.size = n.attrs.size.value_or(0);
    if (n.attrs.mtime) e.modified = static_cast<std::int64_t>(*n.attrs.mtime);
    e.permissions = n.attrs.permissions;
    listing.entries.push_back(std::move(e));
  }
  core::sort_sftp_entries(std::span<RemoteEntry>(listing.entries), [](const RemoteEntry& e) { return e.kind == EntryKind::Dir; },
                          &RemoteEntry::name);
  co_return listing;
}

std::string remote_listing_json(const RemoteListing& l) {
  static constexpr const char* kinds[] = {"file", "dir", "symlink", "other"};
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("path", l.path).key("entries").begin_array();
  for (const auto& e : l.entries) {
    w.begin_object()
        .field("name", e.name)
        .field("path", e.path)
        .field("kind", std::string_view(kinds[static_cast<int>(e.kind)]))
        .field("size", e.size)
        .field("modified", e.modified)
        .field("permissions", e.permissions)
        .end_object();
  }
  w.end_array().end_object();
  return out;
}

}  // namespace mvk::transfer
