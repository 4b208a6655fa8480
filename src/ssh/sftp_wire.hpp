#pragma once
// SFTP version 3 packet coding (draft-ietf-secsh-filexfer-02) and the OpenSSH extensions we use.
//
// Wire decisions:
// - Every packet is uint32 length, byte type, then the body; requests after INIT carry a uint32
//   request id first. Strings are uint32 length + bytes; names are passed through as bytes.
// - Incoming packets are capped at kMaxIncomingPacket (256 KiB of payload plus header room): we
//   never ask for more than 64 KiB of data at a time, so a larger length is a broken or hostile
//   peer, and the client ends instead of allocating what the peer names.
// - limits@openssh.com (version "1"): four uint64 in the reply — max packet, max read, max write,
//   max open handles; 0 means "no limit given".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvk::ssh::sftp {

enum : std::uint8_t {
  kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
  kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15, kRealpath = 16, kStat = 17,
  kRename = 18, kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105, kExtended = 200,
  kExtendedReply = 201,
};

enum : std::uint32_t { kAttrSize = 1, kAttrUidGid = 2, kAttrPermissions = 4, kAttrAcModTime = 8, kAttrExtended = 0x80000000u };
enum : std::uint32_t { kOpenRead = 1, kOpenWrite = 2, kOpenAppend = 4, kOpenCreate = 8, kOpenTruncate = 0x10, kOpenExclusive = 0x20 };
enum : std::uint32_t { kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
                       kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8 };

inline constexpr std::size_t kMaxIncomingPacket = 256 * 1024 + 64;  // length field value, type included
inline constexpr std::uint32_t kVersion3 = 3;

struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;
  bool operator==(const Attrs&) const = default;
};

struct Name {
  std::string filename;
  std::string longname;
  Attrs attrs;
};

// Builds one packet: the length is filled in by finish().
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type, std::size_t expected_size = 0);  // size: room made at once
  PacketWriter& u8(std::uint8_t v);
  PacketWriter& u32(std::uint32_t v);
  PacketWriter& u64(std::uint64_t v);
  PacketWriter& string(std::string_view s);
  PacketWriter& bytes(std::span<const std::byte> b);  // as a string
  PacketWriter& attrs(const Attrs& a);
  std::vector<std::byte> finish() &&;

 private:
  std::vector<std::byte> out_;
};

// Reads one packet body; every read past the end marks the reader bad and yields zero/empty.
class PacketReader {
 public:
  explicit PacketReader(std::span<const std::byte> body) : b_(body) {}
  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string string();
  Attrs attrs();
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ == b_.size(); }
  std::span<const std::byte> rest() const { return b_.subspan(std::min(pos_, b_.size())); }

 private:
  bool need(std::size_t n);
  std::span<const std::byte> b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The words for a status code without a message of the server's: "No such file", ...
std::string status_text(std::uint32_t code);

}  // namespace mvk::ssh::sftp
