#include "transfer/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/json.hpp"
#include "core/list_order.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/log.hpp"
#include "ssh/sftp.hpp"
#include "transfer/blocking.hpp"
#include "transfer/local.hpp"

namespace mvk::transfer {

namespace fs = std::filesystem;
using boost::asio::awaitable;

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

// --- the browser's changes -------------------------------------------------------------------

namespace {
Outcome status_outcome(const ssh::SftpResult<bool>& r) {
  if (!r) return core::fail(transfer_error_from_sftp(r.error()));
  return {};
}
}  // namespace

awaitable<Outcome> make_remote_dir(ssh::SftpClient& client, std::string path) {
  co_return status_outcome(co_await client.mkdir(path));
}

awaitable<Outcome> remove_remote_entry(ssh::SftpClient& client, std::string path, bool is_dir) {
  if (is_dir) co_return status_outcome(co_await client.rmdir(path));
  co_return status_outcome(co_await client.remove(path));
}

awaitable<Outcome> rename_remote_entry(ssh::SftpClient& client, std::string from, std::string to) {
  co_return status_outcome(co_await client.rename(from, to));
}

// --- local helpers (run on the pool) ----------------------------------------------------------

namespace {

constexpr std::uint32_t kTypeMask = 0xF000, kTypeDir = 0x4000, kTypeFile = 0x8000;

std::uint32_t type_of(const ssh::sftp::Attrs& a) { return a.permissions ? (*a.permissions & kTypeMask) : 0; }

spdlog::logger& logger() { return platform::module_logger("maravelkin_transfer::sftp"); }

}  // namespace

// --- one file ---------------------------------------------------------------------------------

namespace {
// One remote file into `destination`; inside a copied folder (`line` given) its promotion is
// left running there while the next file comes.
awaitable<Outcome> download_one(ssh::SftpClient& client, const std::string& remote_path, const fs::path& destination,
                                core::CollisionPolicy policy, CopyEnv& env, PromotionLine* line) {
  auto handle = co_await client.open(remote_path, ssh::sftp::kOpenRead);
  if (!handle) co_return core::fail(transfer_error_from_sftp(handle.error()));
  // The host's answers land in the chunks of one batch while the disk writes the other; a
  // batch goes to the disk once full, and the rest with the promotion.
  PartWriter out(env.pool, destination);
  auto current = std::make_shared<ChunkBatch>(0);
  std::shared_ptr<ChunkBatch> spare;  // made when a second batch comes
  Outcome outcome;
  std::uint64_t offset = 0;
  for (;;) {
    if (env.cancelled()) {
      outcome = core::fail(TransferError::cancelled());
      break;
    }
    CopyChunk& chunk = current->next(kChunksPerTrip);
    auto n = co_await client.read_into(*handle, offset, chunk.data);
    if (!n) {
      outcome = core::fail(TransferError::io(n.error().text));
      break;
    }
    chunk.size = *n;
    if (*n == 0) break;
    offset += *n;
    env.progress.add_progress_bytes(*n);
    if (!current->full(kChunksPerTrip)) continue;
    if (auto w = co_await out.write(current); !w) {  // the spare batch is free again
      outcome = std::move(w);
      break;
    }
    if (!spare) spare = std::make_shared<ChunkBatch>(0);
    std::swap(current, spare);
    current->count = 0;
  }
  client.close_in_background(std::move(*handle));
  if (!outcome) {
    co_await out.discard();
    co_return outcome;
  }
  if (line) co_return co_await out.finish_on(*line, current);
  auto promoted = co_await out.finish(current, policy);
  if (!promoted) co_return core::fail(std::move(promoted).error());
  env.progress.finish_progress_file();
  co_return Outcome{};
}
}  // namespace

awaitable<Outcome> sftp_download_file(ssh::SftpClient& client, std::string remote_path, fs::path destination,
                                      core::CollisionPolicy policy, CopyEnv& env) {
  co_return co_await download_one(client, remote_path, destination, policy, env, nullptr);
}

namespace {
// One opened local file to `remote_path`. A file that ends before the `planned` size (the size
// its plan measured) fails the upload: the host holds only part of it. That is also what an
// upload of a file onto itself meets (the same file on a shared disk, or a session to this
// machine): the host cuts the target as it opens it, and so the source.
awaitable<Outcome> upload_opened(ssh::SftpClient& client, OpenedSource source, const fs::path& local_path,
                                 std::optional<std::uint64_t> planned, const std::string& remote_path, CopyEnv& env) {
  std::shared_ptr<ChunkBatch> current = std::move(source.first);
  auto handle = co_await client.open(remote_path, ssh::sftp::kOpenWrite | ssh::sftp::kOpenCreate | ssh::sftp::kOpenTruncate);
  if (!handle) co_return core::fail(transfer_error_from_sftp(handle.error()));

  // The next batch of chunks is read from the disk while the current one goes to the host.
  std::shared_ptr<ChunkBatch> next;
  PendingWrite reading;
  Outcome outcome;
  std::uint64_t offset = 0;
  for (;;) {
    if (!current->last()) {
      if (!next) next = std::make_shared<ChunkBatch>(kChunksPerTrip);
      reading.start(env.pool, [file = source.file, b = next] { return b->fill(*file, kCopyChunk * kChunksPerTrip); });
    }
    for (std::size_t i = 0; i < current->count && outcome; ++i) {
      const CopyChunk& c = current->chunks[i];
      if (c.size == 0) break;
      if (env.cancelled()) {
        outcome = core::fail(TransferError::cancelled());
        break;
      }
      auto written = co_await client.write(*handle, offset, std::span<const std::byte>(c.data.data(), c.size));
      if (!written) {
        outcome = core::fail(TransferError::io(written.error().text));
        break;
      }
      offset += c.size;
      env.progress.add_progress_bytes(c.size);
    }
    if (!outcome || current->last()) break;
    if (auto got = co_await reading.wait(); !got) {
      outcome = std::move(got);
      break;
    }
    std::swap(current, next);
    keep_full_batch(next);
  }
  (void)co_await reading.wait();
  if (outcome && planned && offset < *planned)
    outcome = core::fail(TransferError::io(display_local_path(local_path.native()) + " shrank while being sent"));
  if (!outcome) {
    client.close_in_background(std::move(*handle));
    co_return outcome;
  }
  // The flush and the close go out together (the close waits behind the flush on the server).
  if (auto closed = co_await client.flush_and_close(*handle); !closed) co_return core::fail(TransferError::io(closed.error().text));
  env.progress.finish_progress_file();
  co_return Outcome{};
}
}  // namespace

awaitable<Outcome> sftp_upload_file(ssh::SftpClient& client, fs::path local_path, std::string remote_path, CopyEnv& env) {
  // The file is opened and its first chunk read in one trip to the pool, before the host is asked
  // for anything: a file that cannot be read leaves the remote side untouched.
  auto source = co_await on_pool(env.pool, [&] { return open_source(local_path, kCopyChunk); });
  if (!source) co_return core::fail(std::move(source).error());
  co_return co_await upload_opened(client, std::move(*source), local_path, std::nullopt, remote_path, env);
}

namespace {
// STAT: attributes when present, nothing when the server says there is no such file.
awaitable<TransferResult<std::optional<ssh::sftp::Attrs>>> stat_if_present(ssh::SftpClient& client, const std::string& path) {
  auto a = co_await client.stat(path);
  if (a) co_return std::optional<ssh::sftp::Attrs>(*a);
  if (a.error().server && a.error().code == ssh::sftp::kNoSuchFile) co_return std::optional<ssh::sftp::Attrs>{};
  co_return core::fail(transfer_error_from_sftp(a.error()));
}
}  // namespace

awaitable<TransferResult<std::string>> resolve_remote_destination(ssh::SftpClient& client, std::string folder, std::string name,
                                                                  core::CollisionPolicy policy) {
  std::string target = core::join_remote_path(folder, name);
  auto present = co_await stat_if_present(client, target);
  if (!present) co_return core::fail(std::move(present).error());
  if (!*present || policy == core::CollisionPolicy::overwrite) co_return target;
  if (policy == core::CollisionPolicy::skip) co_return core::fail(TransferError::exists(name));

  auto listing = co_await client.list_dir(folder);
  if (!listing) co_return core::fail(transfer_error_from_sftp(listing.error()));
  std::set<std::string> taken;
  for (auto& n : *listing) taken.insert(std::move(n.filename));
  if (!taken.contains(name)) co_return target;
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string candidate = numbered_remote_name(name, n);
    if (!taken.contains(candidate)) co_return core::join_remote_path(folder, candidate);
  }
  co_return core::fail(TransferError::io("no free name for " + name));
}

std::string numbered_remote_name(std::string_view name, int n) {
  std::string_view stem = name, ext;
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
}

// --- the walks --------------------------------------------------------------------------------

std::string remote_base_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

awaitable<TransferResult<RemoteTree>> measure_remote_tree(ssh::SftpClient& client, std::string path, const CopyEnv& env) {
  auto top = co_await client.stat(path);
  if (!top) co_return core::fail(transfer_error_from_sftp(top.error()));
  RemoteTree tree;
  if (type_of(*top) != kTypeDir) {
    tree.totals = Totals{top->size.value_or(0), 1};
    co_return tree;
  }
  tree.is_dir = true;
  tree.folders.emplace_back();
  struct Pending {
    std::string path;
    std::size_t folder;
  };
  std::vector<Pending> stack{{path, 0}};
  while (!stack.empty()) {
    if (env.cancelled()) co_return core::fail(TransferError::cancelled());
    const Pending folder = std::move(stack.back());
    stack.pop_back();
    auto names = co_await client.list_dir(folder.path);
    if (!names) co_return core::fail(transfer_error_from_sftp(names.error()));
    std::vector<RemoteTree::Entry> entries;
    entries.reserve(names->size());
    for (auto& n : *names) {
      if (!core::validate_file_name(n.filename)) {  // kept so the copy says what it leaves out
        entries.push_back({std::move(n.filename), RemoteTree::Kind::Unsafe});
        continue;
      }
      const std::uint32_t type = type_of(n.attrs);
      if (type == kTypeDir) {
        stack.push_back({core::join_remote_path(folder.path, n.filename), tree.folders.size()});
        tree.folders.emplace_back();
        entries.push_back({std::move(n.filename), RemoteTree::Kind::Dir, stack.back().folder});
      } else if (type == kTypeFile) {
        tree.totals.bytes += n.attrs.size.value_or(0);
        ++tree.totals.files;
        entries.push_back({std::move(n.filename), RemoteTree::Kind::File});
      }
    }
    tree.folders[folder.folder] = std::move(entries);
  }
  co_return tree;
}

namespace {
// The files and folders `tree` holds below `remote` into the local folder `local` (made already),
// in the walk's order: each folder's entries as listed, then its subfolders, the last one first.
awaitable<Outcome> download_folder(ssh::SftpClient& client, const RemoteTree& tree, const std::string& remote,
                                   const fs::path& local, CopyEnv& env, PromotionLine& line) {
  struct Pending {
    std::string remote;
    fs::path local;
    std::size_t folder;
  };
  std::vector<Pending> stack{{remote, local, 0}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    if (env.cancelled()) co_return core::fail(TransferError::cancelled());
    for (const auto& e : tree.folders[folder.folder]) {
      if (e.kind == RemoteTree::Kind::Unsafe) {
        logger().warn("skipping unsafe remote file name name={}", core::escape_controls(e.name));
        continue;
      }
      std::string remote_child = core::join_remote_path(folder.remote, e.name);
      fs::path local_child = folder.local / e.name;
      if (e.kind == RemoteTree::Kind::Dir) {
        if (auto made = co_await on_pool(env.pool, [&] { return make_copy_dir(local_child); }); !made)
          co_return core::fail(std::move(made).error());
        stack.push_back({std::move(remote_child), std::move(local_child), e.folder});
      } else {
        // Inside a copied folder an existing file of the same name is replaced.
        auto copied = co_await download_one(client, remote_child, local_child, core::CollisionPolicy::overwrite, env, &line);
        if (!copied) co_return copied;
      }
    }
  }
  co_return Outcome{};
}
}  // namespace

awaitable<TransferResult<fs::path>> sftp_download(ssh::SftpClient& client, const RemoteTree& tree, std::string remote_path,
                                                  fs::path local_folder, core::CollisionPolicy policy, CopyEnv& env) {
  const std::string base = remote_base_name(remote_path);
  if (!core::validate_file_name(base)) co_return core::fail(TransferError::unsafe_name(base));
  if (auto made = co_await on_pool(env.pool, [&] { return make_local_dirs(local_folder); }); !made)
    co_return core::fail(std::move(made).error());
  auto dest = resolve_local_destination(local_folder, base, policy);
  if (!dest) co_return core::fail(std::move(dest).error());
  if (!tree.is_dir) {
    auto copied = co_await sftp_download_file(client, remote_path, *dest, policy, env);
    if (!copied) co_return core::fail(std::move(copied).error());
    co_return *dest;
  }

  if (auto made = co_await on_pool(env.pool, [&] { return make_copy_dir(*dest); }); !made) co_return core::fail(std::move(made).error());
  PromotionLine line([&env] { env.progress.finish_progress_file(); });
  auto walked = co_await download_folder(client, tree, remote_path, *dest, env, line);
  auto last = co_await line.settle();  // on every path: no promotion outlives the job
  if (!walked) co_return core::fail(std::move(walked).error());
  if (!last) co_return core::fail(std::move(last).error());
  co_return *dest;
}

awaitable<TransferResult<std::string>> sftp_upload(ssh::SftpClient& client, fs::path local_path, std::string remote_folder,
                                                   core::CollisionPolicy policy, CopyEnv& env) {
  auto plan = build_upload_plan(local_path);
  if (!plan) co_return core::fail(std::move(plan).error());
  // Each file is opened, with its first chunk read, before the host is asked for anything: a
  // file that cannot be read leaves the remote side untouched.
  std::vector<SourcesAhead::Wanted> files;
  for (const auto& item : *plan)
    if (item.kind == UploadItem::Kind::File) files.push_back({item.path, kCopyChunk});
  SourcesAhead sources(env.pool, std::move(files));
  std::vector<std::string> stack;
  std::optional<std::string> result;
  auto target_of = [&](const std::string& name) -> awaitable<TransferResult<std::string>> {
    if (stack.empty()) co_return co_await resolve_remote_destination(client, remote_folder, name, policy);
    co_return core::join_remote_path(stack.back(), name);
  };
  for (const auto& item : *plan) {
    if (env.cancelled()) co_return core::fail(TransferError::cancelled());
    switch (item.kind) {
      case UploadItem::Kind::DirBegin: {
        auto target = co_await target_of(item.name);
        if (!target) co_return core::fail(std::move(target).error());
        auto present = co_await stat_if_present(client, *target);
        if (!present) co_return core::fail(std::move(present).error());
        if (!*present) {
          if (auto made = co_await client.mkdir(*target); !made) co_return core::fail(transfer_error_from_sftp(made.error()));
        }
        if (!result) result = *target;
        stack.push_back(std::move(*target));
        break;
      }
      case UploadItem::Kind::File: {
        auto target = co_await target_of(item.name);
        if (!target) co_return core::fail(std::move(target).error());
        auto source = co_await sources.next();
        if (!source) co_return core::fail(std::move(source).error());
        if (auto sent = co_await upload_opened(client, std::move(*source), item.path, item.size, *target, env); !sent)
          co_return core::fail(std::move(sent).error());
        if (!result) result = std::move(*target);
        break;
      }
      case UploadItem::Kind::DirEnd:
        if (!stack.empty()) stack.pop_back();
        break;
    }
  }
  if (!result) co_return core::fail(TransferError::io("nothing to upload"));
  co_return std::move(*result);
}

}  // namespace mvk::transfer
