/*
 * Server bytes run through a state machine that splits each read into terminal data and a reply,
 * while separate functions build the opening requests, window-size reports and escaped user input.
 * Option commands are answered from the negotiator's two option tables, and a sub-negotiation is
 * gathered in its buffer until IAC SE closes it. The parse state, previous byte and that buffer
 * stay in the negotiator between calls, so reads must be passed in arrival order but may be cut
 * anywhere, even inside a command. The opening requests should be built before the first read is
 * parsed, because they set the flags that keep the server's agreement from being answered again.
 */
#include "terminal/telnet.hpp"

namespace mvk::terminal {

namespace {

constexpr std::uint8_t kCr = 13, kNul = 0, kTtypeSend = 1, kTtypeIs = 0;

void send3(std::vector<std::uint8_t>& reply, std::uint8_t command, std::uint8_t option) {
  reply.insert(reply.end(), {kIac, command, option});
}

void append_naws(std::vector<std::uint8_t>& out, std::uint16_t cols, std::uint16_t rows) {
  out.insert(out.end(), {kIac, kSb, kOptNaws});
  for (std::uint16_t v : {cols, rows}) {
    // High byte first, and a 255 in either half is doubled so it can't be read as a command: 255
    // columns by 24 rows goes out as 0 255 255 0 24.
    for (std::uint8_t b : {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xff)}) {
      out.push_back(b);
      if (b == kIac) out.push_back(kIac);
    }
  }
  out.insert(out.end(), {kIac, kSe});
}

// The answer to IAC <command> <option>, by the option table of the client.
void answer_option(TelnetNegotiator& n, std::uint8_t command, std::uint8_t option, std::vector<std::uint8_t>& reply) {
  switch (command) {
    case kWill:
      if (option == kOptEcho || option == kOptSga) {
        // Replying only when the flag changes stops the two sides from acknowledging each other
        // without end.
        if (!n.remote_options[option]) {
          n.remote_options[option] = true;
          send3(reply, kDo, option);
        }
      } else {
        send3(reply, kDont, option);
      }
      break;
    case kWont:
      if (n.remote_options[option]) {
        n.remote_options[option] = false;
        send3(reply, kDont, option);
      }
      break;
    case kDo:
      if (option == kOptTerminalType || option == kOptNaws) {
        if (!n.local_options[option]) {
          n.local_options[option] = true;
          send3(reply, kWill, option);
        }
        // Sent even when the flag was already set, since after our opening WILL the server's DO is
        // its consent and it still needs the size.
        if (option == kOptNaws) append_naws(reply, n.window_size.cols, n.window_size.rows);
      } else {
        send3(reply, kWont, option);
      }
      break;
    case kDont:
      if (n.local_options[option]) {
        n.local_options[option] = false;
        send3(reply, kWont, option);
      }
      break;
    default:
      break;
  }
}

void end_subnegotiation(const TelnetNegotiator& n, std::vector<std::uint8_t>& reply) {
  const auto& b = n.negotiation_buffer;
  // The size test comes first, so an empty or one-byte buffer is never indexed.
  if (b.size() < 2 || b[0] != kOptTerminalType || b[1] != kTtypeSend) return;
  reply.insert(reply.end(), {kIac, kSb, kOptTerminalType, kTtypeIs});
  reply.insert(reply.end(), n.terminal_type.begin(), n.terminal_type.end());
  reply.insert(reply.end(), {kIac, kSe});
}

void keep_sub_byte(TelnetNegotiator& n, std::uint8_t b) {
  // Bytes past the limit are dropped, but parsing goes on to IAC SE, so an overlong
  // sub-negotiation doesn't spill into the terminal data.
  if (n.negotiation_buffer.size() < kMaxSubnegotiation) n.negotiation_buffer.push_back(b);
}

}  // namespace

std::vector<std::uint8_t> telnet_initial_options(TelnetNegotiator& n) {
  n.local_options[kOptNaws] = true;
  n.local_options[kOptTerminalType] = true;
  n.remote_options[kOptEcho] = true;
  n.remote_options[kOptSga] = true;
  return {kIac, kWill, kOptNaws, kIac, kWill, kOptTerminalType, kIac, kDo, kOptEcho, kIac, kDo, kOptSga};
}

NegotiationOutput telnet_negotiate(TelnetNegotiator& n, std::span<const std::uint8_t> bytes) {
  using S = TelnetParseState;
  NegotiationOutput out;
  out.data.reserve(bytes.size());
  S state = n.state;
  std::uint8_t last = n.last_byte;
  for (std::uint8_t b : bytes) {
    switch (state) {
      case S::Data:
      case S::AfterCr:
        if (b == kIac) {
          state = S::Iac;
        } else if (state == S::AfterCr && b == kNul) {
          // CR NUL yields just the CR, while CR LF passes through whole; the separate state makes
          // this work even when the CR ended the previous read.
          state = S::Data;
        } else {
          out.data.push_back(b);
          state = b == kCr ? S::AfterCr : S::Data;
        }
        break;
      case S::Iac:
        if (b >= kWill && b <= kDont) {
          state = S::Option;
        } else if (b == kSb) {
          n.negotiation_buffer.clear();
          state = S::Sub;
        } else if (b == kIac) {
          out.data.push_back(kIac);
          state = S::Data;
        } else {
          state = S::Data;  // NOP, GA and the rest vanish without an answer
        }
        break;
      case S::Option:
        // Here `last` is still the command byte, because it is updated only after the switch: for
        // 255 253 31 it holds 253 when 31 arrives.
        answer_option(n, last, b, out.reply);
        state = S::Data;
        break;
      case S::Sub:
        if (b == kIac) {
          state = S::SubIac;
        } else {
          keep_sub_byte(n, b);
        }
        break;
      case S::SubIac:
        if (b == kSe) {
          end_subnegotiation(n, out.reply);
          n.negotiation_buffer.clear();
          state = S::Data;
        } else if (b == kIac) {
          keep_sub_byte(n, kIac);
          state = S::Sub;
        } else {
          // The byte after this IAC is discarded and collection continues, so only IAC SE ends the
          // sub-negotiation.
          state = S::Sub;
        }
        break;
    }
    last = b;
  }
  n.state = state;
  n.last_byte = last;
  return out;
}

std::vector<std::uint8_t> telnet_naws(std::uint16_t cols, std::uint16_t rows) {
  std::vector<std::uint8_t> out;
  // The largest report: 3 bytes of header, 4 size bytes all doubled to 8, and 2 to close.
  out.reserve(13);
  append_naws(out, cols, rows);
  return out;
}

void append_escaped_output(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input) {
  out.reserve(out.size() + input.size() + 4);
  for (std::uint8_t b : input) {
    out.push_back(b);
    // Input 13 10 becomes 13 0 10.
    if (b == kCr) out.push_back(kNul);
    else if (b == kIac) out.push_back(kIac);
  }
}

std::vector<std::uint8_t> telnet_escape_output(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> out;
  append_escaped_output(out, input);
  return out;
}

}  // namespace mvk::terminal
