#pragma once
// The Telnet protocol layer of a Telnet session (RFC 854 commands; options ECHO 857,
// SUPPRESS-GO-AHEAD 858, TERMINAL-TYPE 1091, NAWS 1073). Pure byte transformation over one
// value per session; no I/O, no locks, no failure path.
//
//   TelnetNegotiator n({cols, rows});
//   write(telnet_initial_options(n));              // once, when the connection stands
//   auto out = telnet_negotiate(n, bytes_read);    // each read: data for the page, reply to send
//   write(telnet_escape_output(keystrokes));       // user input, CR as CR NUL, 255 doubled
//   if (n.local(kOptNaws)) write(telnet_naws(cols, rows));   // on a resize
//
// What the client agrees to: it asks the server to echo and to suppress go-ahead, offers its
// terminal type ("XTERM-256COLOR") and its window size, and refuses every other option each time
// it is offered or requested. Every DO NAWS gets a window-size report. A sub-negotiation keeps at
// most 256 bytes; only TERMINAL-TYPE SEND is answered.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/stream_records.hpp"

namespace mvk::terminal {

inline constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                              kSe = 240;
inline constexpr std::uint8_t kOptEcho = 1, kOptSga = 3, kOptTerminalType = 24, kOptNaws = 31;
inline constexpr std::size_t kMaxSubnegotiation = 256;

enum class TelnetParseState { Data, Iac, Option, Sub, SubIac, AfterCr };

struct NegotiationOutput {
  std::vector<std::uint8_t> data;   // for the terminal, Telnet commands removed
  std::vector<std::uint8_t> reply;  // to the server
};

struct TelnetNegotiator {
  explicit TelnetNegotiator(core::TerminalSize size = {}) : window_size(size) {}

  std::vector<std::uint8_t> negotiation_buffer;
  std::string terminal_type = "XTERM-256COLOR";
  std::array<bool, 256> local_options{};   // options this side performs or has offered (WILL)
  std::array<bool, 256> remote_options{};  // options the server performs or was asked for (DO)
  core::TerminalSize window_size;
  TelnetParseState state = TelnetParseState::Data;
  std::uint8_t last_byte = 0;

  bool local(std::uint8_t option) const { return local_options[option]; }
};

// IAC WILL NAWS, IAC WILL TERMINAL-TYPE, IAC DO ECHO, IAC DO SUPPRESS-GO-AHEAD; marks the four
// as requested.
std::vector<std::uint8_t> telnet_initial_options(TelnetNegotiator& n);
NegotiationOutput telnet_negotiate(TelnetNegotiator& n, std::span<const std::uint8_t> bytes);
// IAC SB NAWS cols rows IAC SE, each size as 16 bits big-endian with 255 doubled.
std::vector<std::uint8_t> telnet_naws(std::uint16_t cols, std::uint16_t rows);
std::vector<std::uint8_t> telnet_escape_output(std::span<const std::uint8_t> input);
// Appends the escaped input to `out` (the session task reuses one buffer).
void append_escaped_output(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> input);

}  // namespace mvk::terminal
