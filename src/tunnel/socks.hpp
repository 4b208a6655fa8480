#pragma once
// The SOCKS5 exchange of a dynamic forward (RFC 1928: no authentication, CONNECT only; IPv4,
// domain-name and IPv6 destinations), as pure functions over the bytes read so far. The
// connection task reads exactly what `*_bytes_needed` asks for, so nothing the client sends after
// its request is consumed here: early application data stays in the socket for the relay.
//
//   greeting:  VER=5 NMETHODS METHODS...           answer 05 00, or 05 FF when 00 is not offered
//   request:   VER=5 CMD RSV ATYP DST.ADDR DST.PORT
//   reply:     05 REP 00 01 00000000 0000          (always 0.0.0.0:0 as the bound address)
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace mvk::tunnel {

struct SocksError {
  enum class Kind { NotSocks5, NoAcceptableMethod, UnsupportedCommand, UnsupportedAddressType, Io };
  Kind kind = Kind::Io;
  std::uint8_t byte = 0;  // the CMD or ATYP byte
  std::string io_text;    // Io: the read or write error's own text ("early eof" for a short read)
};
// "not a SOCKS5 client", "client offers no supported authentication method",
// "unsupported SOCKS command {}", "unsupported address type {}", or the I/O text.
std::string format_socks_error(const SocksError& e);

struct SocksDestination {
  std::string host;  // dotted IPv4, RFC 5952 IPv6 without brackets, or the name as sent
  std::uint16_t port = 0;
  bool operator==(const SocksDestination&) const = default;
};

inline constexpr std::uint8_t kSocksSucceeded = 0x00;
inline constexpr std::uint8_t kSocksHostUnreachable = 0x04;
inline constexpr std::uint8_t kSocksCommandNotSupported = 0x07;
inline constexpr std::uint8_t kSocksAddressTypeNotSupported = 0x08;

// The ten bytes of a reply with the given code.
std::array<std::uint8_t, 10> socks_reply(std::uint8_t code);

// How many bytes the greeting (or request) needs in total, given the bytes read so far. Equal to
// got.size() once it is complete or already decided (a wrong version, an unknown address type).
std::size_t greeting_bytes_needed(std::span<const std::uint8_t> got);
std::size_t request_bytes_needed(std::span<const std::uint8_t> got);

// Decides a complete greeting: the answer to write (two bytes) and, when the exchange cannot go
// on, the error (after the answer, when there is one to write).
struct GreetingOutcome {
  std::optional<std::array<std::uint8_t, 2>> answer;
  std::optional<SocksError> error;
};
GreetingOutcome decide_greeting(std::span<const std::uint8_t> greeting);

// Decides a complete request: the destination, or the error with the reply code to write first
// (0 when nothing is to be written).
struct RequestOutcome {
  std::variant<SocksDestination, SocksError> result;
  std::uint8_t reply = 0;
};
RequestOutcome decide_request(std::span<const std::uint8_t> request);

// The RFC 5952 text of an IPv6 address (IPv4-mapped addresses as ::ffff:a.b.c.d).
std::string ipv6_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace mvk::tunnel
