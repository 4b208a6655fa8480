// Fuzzes the SFTP packet layer with what a server may send: the stream is cut into packets the
// way the client's reader cuts it (a length of 0 or above kMaxIncomingPacket ends the stream),
// and every packet is read as the client reads the answer of its type. Besides memory errors it
// checks that reading never runs past a packet, and that attributes and name lists that read
// well, written again, read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ssh/sftp_wire.hpp"

using namespace mvk::ssh::sftp;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::span<const std::byte> body_of(const std::vector<std::byte>& packet) {
  return std::span<const std::byte>(packet).subspan(5);  // length and type
}

void read_names(PacketReader& r) {
  const std::uint32_t count = r.u32();
  std::vector<Name> names;
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    Name n;
    n.filename = r.string();
    n.longname = r.string();
    n.attrs = r.attrs();
    names.push_back(std::move(n));
  }
  if (!r.ok()) return;
  PacketWriter w(kName);
  w.u32(static_cast<std::uint32_t>(names.size()));
  for (const auto& n : names) w.string(n.filename).string(n.longname).attrs(n.attrs);
  const auto packet = std::move(w).finish();
  PacketReader back(body_of(packet));
  check(back.u32() == names.size());
  for (const auto& n : names) {
    check(back.string() == n.filename);
    check(back.string() == n.longname);
    check(back.attrs() == n.attrs);
  }
  check(back.ok() && back.at_end());
}

void read_packet(std::span<const std::byte> packet) {
  PacketReader r(packet);
  const std::uint8_t type = r.u8();
  if (type == kVersion) {
    (void)r.u32();
    while (!r.at_end() && r.ok()) {
      (void)r.string();
      (void)r.string();
    }
    return;
  }
  (void)r.u32();  // request id
  switch (type) {
    case kStatus:
      (void)status_text(r.u32());
      (void)r.string();
      break;
    case kHandle:
      (void)r.string();
      break;
    case kData: {
      const std::uint32_t n = r.u32();
      check(r.rest().size() <= packet.size());
      (void)n;
      break;
    }
    case kName:
      read_names(r);
      break;
    case kAttrs: {
      const Attrs a = r.attrs();
      if (!r.ok()) break;
      PacketWriter w(kAttrs);
      const auto out = std::move(w.attrs(a)).finish();
      PacketReader back(body_of(out));
      check(back.attrs() == a && back.ok() && back.at_end());
      break;
    }
    case kExtendedReply:
      for (int i = 0; i < 4; ++i) (void)r.u64();
      break;
    default:
      break;
  }
  check(r.rest().size() <= packet.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> stream(reinterpret_cast<const std::byte*>(data), size);
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    PacketReader head(stream.subspan(at, 4));
    const std::uint32_t len = head.u32();
    if (len == 0 || len > kMaxIncomingPacket) break;
    if (stream.size() - at - 4 < len) break;
    read_packet(stream.subspan(at + 4, len));
    at += 4 + len;
  }
  return 0;
}
