// Fuzzes the SOCKS5 greeting and request rules with what a client may send. Besides memory
// errors it checks their promises:
//  - the bytes asked for never shrink as more arrive, and nothing past the request is taken;
//  - a decided exchange writes only 05 00 / 05 FF and ten-byte replies with code 7 or 8;
//  - a destination's host is valid UTF-8 of at most 255 * 3 bytes;
//  - reading the client byte by byte decides exactly as reading each field whole.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/text.hpp"
#include "tunnel/socks.hpp"

using namespace mvk::tunnel;

static void check(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::uint8_t> written;
  bool has_dest = false;
  SocksDestination dest;
  std::string error;
  std::size_t consumed = 0;
};

// Reads the way the connection task does; `step` is how many bytes one read may deliver at most.
static Outcome exchange(std::span<const std::uint8_t> in, std::size_t step) {
  Outcome o;
  auto take = [&](auto needed, std::vector<std::uint8_t>& buf) {
    for (;;) {
      const std::size_t want = needed(std::span<const std::uint8_t>(buf));
      check(want >= buf.size());
      if (buf.size() >= want) return true;
      if (o.consumed >= in.size()) return false;
      const std::size_t n = std::min<std::size_t>({want - buf.size(), step, in.size() - o.consumed});
      buf.insert(buf.end(), in.begin() + static_cast<long>(o.consumed), in.begin() + static_cast<long>(o.consumed + n));
      o.consumed += n;
      check(needed(std::span<const std::uint8_t>(buf)) >= buf.size());
    }
  };
  std::vector<std::uint8_t> g;
  if (!take(greeting_bytes_needed, g)) {
    o.error = "early eof";
    return o;
  }
  auto go = decide_greeting(g);
  if (go.answer) {
    check((*go.answer)[0] == 5 && ((*go.answer)[1] == 0 || (*go.answer)[1] == 0xFF));
    o.written.insert(o.written.end(), go.answer->begin(), go.answer->end());
  }
  if (go.error) {
    o.error = format_socks_error(*go.error);
    return o;
  }
  std::vector<std::uint8_t> r;
  if (!take(request_bytes_needed, r)) {
    o.error = "early eof";
    return o;
  }
  check(r.size() <= 4 + 1 + 255 + 2);
  auto ro = decide_request(r);
  if (ro.reply) {
    check(ro.reply == kSocksCommandNotSupported || ro.reply == kSocksAddressTypeNotSupported);
    auto rep = socks_reply(ro.reply);
    o.written.insert(o.written.end(), rep.begin(), rep.end());
  }
  if (auto* e = std::get_if<SocksError>(&ro.result)) {
    o.error = format_socks_error(*e);
  } else {
    o.has_dest = true;
    o.dest = std::get<SocksDestination>(ro.result);
    check(mvk::core::is_valid_utf8(o.dest.host));
    check(o.dest.host.size() <= 255 * 3);
  }
  return o;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto whole = exchange(in, SIZE_MAX);
  auto bytewise = exchange(in, 1);
  check(whole.written == bytewise.written);
  check(whole.error == bytewise.error);
  check(whole.has_dest == bytewise.has_dest && whole.dest == bytewise.dest);
  check(whole.consumed == bytewise.consumed && whole.consumed <= size);
  return 0;
}
