// Fuzzes the Telnet receive filter with what a server may send. Besides memory errors it checks
// the filter's promises:
//  - a read split anywhere gives the same data and the same answers as the whole read;
//  - the data is never longer than the read, and a sub-negotiation keeps at most 256 bytes;
//  - the user's input, escaped for the wire, comes back unchanged through a fresh filter with
//    nothing to answer.
// The first byte chooses the split point; the rest is the server's stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "terminal/telnet.hpp"

using namespace mvk::terminal;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::size_t cut = stream.empty() ? 0 : data[0] % (stream.size() + 1);

  TelnetNegotiator whole({80, 24});
  (void)telnet_initial_options(whole);
  auto all = telnet_negotiate(whole, stream);
  check(all.data.size() <= stream.size());
  check(whole.negotiation_buffer.size() <= kMaxSubnegotiation);

  TelnetNegotiator split({80, 24});
  (void)telnet_initial_options(split);
  auto first = telnet_negotiate(split, stream.first(cut));
  auto second = telnet_negotiate(split, stream.subspan(cut));
  first.data.insert(first.data.end(), second.data.begin(), second.data.end());
  first.reply.insert(first.reply.end(), second.reply.begin(), second.reply.end());
  check(first.data == all.data);
  check(first.reply == all.reply);
  check(split.state == whole.state && split.local_options == whole.local_options &&
        split.remote_options == whole.remote_options);

  TelnetNegotiator fresh;
  auto back = telnet_negotiate(fresh, telnet_escape_output(stream));
  check(back.reply.empty());
  check(std::equal(back.data.begin(), back.data.end(), stream.begin(), stream.end()));
  return 0;
}
