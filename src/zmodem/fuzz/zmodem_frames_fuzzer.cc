// Fuzzes the ZMODEM byte layer with what a remote sender may put on the terminal. Besides memory
// errors it checks:
//  - the fast path for plain data bytes (take_plain_data) gives exactly the events of feeding
//    the same bytes one at a time;
//  - no data subpacket is longer than kMaxSubpacket;
//  - ZFILE information that parses, built again, parses to the same name, size and time;
//  - a header and a data subpacket built from the input (every escape mode, both CRCs) parse
//    back to the same header and the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "zmodem/frames.hpp"

using namespace mvk::zmodem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Seen {
  ZmodemParseEvent::Kind kind;
  ZmodemHeader hdr;
  HeaderEncoding encoding;
  std::uint8_t frame_end;
  Bytes bytes;
  bool operator==(const Seen&) const = default;
};

Seen seen(const ZmodemParseEvent& e) {
  Seen s{e.kind, {}, HeaderEncoding::hex, 0, {}};
  if (e.kind == ZmodemParseEvent::header) {
    s.hdr = e.hdr;
    s.encoding = e.encoding;
  }
  if (e.kind == ZmodemParseEvent::data) {
    s.frame_end = e.frame_end;
    s.bytes.assign(e.bytes.begin(), e.bytes.end());
  }
  return s;
}

std::vector<Seen> one_at_a_time(std::span<const std::uint8_t> in) {
  ZmodemFrameParser p;
  std::vector<Seen> out;
  for (std::uint8_t b : in) {
    auto e = p.parse_byte(b);
    if (e.kind != ZmodemParseEvent::none) out.push_back(seen(e));
  }
  return out;
}

std::vector<Seen> with_runs(std::span<const std::uint8_t> in) {
  ZmodemFrameParser p;
  std::vector<Seen> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (std::size_t run = p.take_plain_data(in.subspan(i)); run > 0) {
      i += run - 1;
      continue;
    }
    auto e = p.parse_byte(in[i]);
    if (e.kind != ZmodemParseEvent::none) out.push_back(seen(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const auto events = one_at_a_time(in);
  check(events == with_runs(in));
  for (const auto& e : events) {
    if (e.kind != ZmodemParseEvent::data) continue;
    check(e.bytes.size() <= kMaxSubpacket);
    if (auto info = parse_zfile_info(e.bytes)) {
      auto again = parse_zfile_info(build_zfile_info(*info, 1, 2));
      check(again.has_value());
      check(again->name == info->name);
      check(again->size.value_or(0) == info->size.value_or(0));
      check(again->mtime.value_or(0) == info->mtime.value_or(0));
    }
  }

  if (size < 6) return 0;
  ZmodemHeader h;
  h.type = static_cast<std::uint8_t>(data[0] % 20);
  for (int i = 0; i < 4; ++i) h.data[i] = data[1 + i];
  const bool crc32 = data[5] & 1;
  const auto mode = (data[5] & 2) ? EscapeMode::control : EscapeMode::standard;
  const std::span<const std::uint8_t> payload = in.subspan(6).first(std::min<std::size_t>(size - 6, kMaxSubpacket));

  const auto hex = one_at_a_time(build_zmodem_hex_header(h));
  check(!hex.empty() && hex[0].kind == ZmodemParseEvent::header && hex[0].hdr == h);

  ZmodemHeader opens = h;
  opens.type = ZDATA;
  Bytes wire = build_zmodem_bin_header(opens, crc32, mode);
  build_zmodem_subpacket(wire, payload, ZCRCE, crc32, mode);
  const auto back = one_at_a_time(wire);
  check(back.size() == 2);
  check(back[0].kind == ZmodemParseEvent::header && back[0].hdr == opens);
  check(back[1].kind == ZmodemParseEvent::data && back[1].frame_end == ZCRCE);
  check(std::equal(back[1].bytes.begin(), back[1].bytes.end(), payload.begin(), payload.end()));
  return 0;
}
