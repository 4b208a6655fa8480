#include "ssh/sftp_wire.hpp"

#include <cstring>

namespace mvk::ssh::sftp {

PacketWriter::PacketWriter(std::uint8_t type, std::size_t expected_size) {
  out_.reserve(expected_size);
  out_.resize(4);
  u8(type);
}
PacketWriter& PacketWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<std::byte>(v));
  return *this;
}
PacketWriter& PacketWriter::u32(std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::byte>((v >> s) & 0xff));
  return *this;
}
PacketWriter& PacketWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}
PacketWriter& PacketWriter::string(std::string_view s) {
  return bytes(std::as_bytes(std::span<const char>(s.data(), s.size())));
}
PacketWriter& PacketWriter::bytes(std::span<const std::byte> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}
PacketWriter& PacketWriter::attrs(const Attrs& a) {
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid && a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime && a.mtime) flags |= kAttrAcModTime;
  u32(flags);
  if (flags & kAttrSize) u64(*a.size);
  if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
  if (flags & kAttrPermissions) u32(*a.permissions);
  if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
  return *this;
}
std::vector<std::byte> PacketWriter::finish() && {
  const auto n = static_cast<std::uint32_t>(out_.size() - 4);
  for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::byte>((n >> (24 - 8 * i)) & 0xff);
  return std::move(out_);
}

bool PacketReader::need(std::size_t n) {
  if (!ok_ || b_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}
std::uint8_t PacketReader::u8() {
  if (!need(1)) return 0;
  return static_cast<std::uint8_t>(b_[pos_++]);
}
std::uint32_t PacketReader::u32() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(b_[pos_++]);
  return v;
}
std::uint64_t PacketReader::u64() {
  const std::uint64_t hi = u32();
  return (hi << 32) | u32();
}
std::string PacketReader::string() {
  const std::uint32_t n = u32();
  if (!need(n)) return {};
  std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
  pos_ += n;
  return s;
}
Attrs PacketReader::attrs() {
  Attrs a;
  const std::uint32_t flags = u32();
  if (flags & kAttrSize) a.size = u64();
  if (flags & kAttrUidGid) {
    a.uid = u32();
    a.gid = u32();
  }
  if (flags & kAttrPermissions) a.permissions = u32();
  if (flags & kAttrAcModTime) {
    a.atime = u32();
    a.mtime = u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t count = u32();
    for (std::uint32_t i = 0; i < count && ok_; ++i) {
      (void)string();
      (void)string();
    }
  }
  return a;
}

std::string status_text(std::uint32_t code) {
  switch (code) {
    case kOk: return "Success";
    case kEof: return "End of file";
    case kNoSuchFile: return "No such file";
    case kPermissionDenied: return "Permission denied";
    case kFailure: return "Failure";
    case kBadMessage: return "Bad message";
    case kNoConnection: return "No connection";
    case kConnectionLost: return "Connection lost";
    case kOpUnsupported: return "Operation unsupported";
    default: return "Unknown status " + std::to_string(code);
  }
}

}  // namespace mvk::ssh::sftp
