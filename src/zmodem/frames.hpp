// ZMODEM byte layer: CRCs, ZDLE escaping, header and subpacket builders, the ZFILE information
// block and a byte-at-a-time frame parser. No transfer state lives here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mvk::zmodem {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t ZPAD = 0x2A;
inline constexpr std::uint8_t ZDLE = 0x18;
inline constexpr std::uint8_t ZBIN = 0x41;
inline constexpr std::uint8_t ZHEX = 0x42;
inline constexpr std::uint8_t ZBIN32 = 0x43;
inline constexpr std::uint8_t ZCRCE = 0x68;
inline constexpr std::uint8_t ZCRCG = 0x69;
inline constexpr std::uint8_t ZCRCQ = 0x6A;
inline constexpr std::uint8_t ZCRCW = 0x6B;
inline constexpr std::uint8_t ZRUB0 = 0x6C;
inline constexpr std::uint8_t ZRUB1 = 0x6D;
inline constexpr std::uint8_t XON = 0x11;
inline constexpr std::uint8_t XOFF = 0x13;

enum FrameType : std::uint8_t {
  ZRQINIT = 0, ZRINIT = 1, ZSINIT = 2, ZACK = 3, ZFILE = 4, ZSKIP = 5, ZNAK = 6, ZABORT = 7,
  ZFIN = 8, ZRPOS = 9, ZDATA = 10, ZEOF = 11, ZFERR = 12, ZCRC = 13, ZCHALLENGE = 14,
  ZCOMPL = 15, ZCAN = 16, ZFREECNT = 17, ZCOMMAND = 18, ZSTDERR = 19,
};

// ZRINIT capability flags, in ZF0 (the fourth data byte).
inline constexpr std::uint8_t CANFDX = 0x01;
inline constexpr std::uint8_t CANOVIO = 0x02;
inline constexpr std::uint8_t CANFC32 = 0x20;
inline constexpr std::uint8_t ESCCTL = 0x40;
inline constexpr std::uint8_t ESC8 = 0x80;
inline constexpr std::uint8_t ZCBIN = 1;

inline constexpr std::size_t kMaxSubpacket = 0x4000;

// Nine CAN then nine backspaces: ends the exchange at the peer.
inline constexpr std::array<std::uint8_t, 18> kAbortSequence = {
    0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18,
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08};

std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> bytes);
std::uint16_t crc16(std::span<const std::uint8_t> bytes);
// Running CRC-32: start with 0xFFFFFFFF, feed with crc32_update, complement at the end.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

struct ZmodemHeader {
  std::uint8_t type = 0;
  std::array<std::uint8_t, 4> data{};  // in travel order: ZP0..ZP3, or ZF3..ZF0

  static ZmodemHeader with_position(std::uint8_t type, std::uint32_t pos);
  std::uint32_t position() const;
  std::uint8_t zf0() const { return data[3]; }
  bool operator==(const ZmodemHeader&) const = default;
};

enum class HeaderEncoding { hex, bin16, bin32 };

// Which bytes, besides the always-escaped set, a peer wants ZDLE-escaped.
enum class EscapeMode : std::uint8_t {
  standard = 0,
  control = 1,  // every byte whose bits 6 and 5 are clear: 0x00-0x1F and 0x80-0x9F
};

void zdle_escape(Bytes& out, std::uint8_t byte, EscapeMode mode = EscapeMode::standard);

Bytes build_zmodem_hex_header(const ZmodemHeader& h);
Bytes build_zmodem_bin_header(const ZmodemHeader& h, bool crc32,
                              EscapeMode mode = EscapeMode::standard);
void append_zmodem_bin_header(Bytes& out, const ZmodemHeader& h, bool crc32,
                              EscapeMode mode = EscapeMode::standard);
void build_zmodem_subpacket(Bytes& out, std::span<const std::uint8_t> data, std::uint8_t frame_end,
                            bool crc32, EscapeMode mode = EscapeMode::standard);

struct ZmodemFileInfo {
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;
};

Bytes build_zfile_info(const ZmodemFileInfo& info, std::uint64_t files_remaining,
                       std::uint64_t bytes_remaining);
std::optional<ZmodemFileInfo> parse_zfile_info(std::span<const std::uint8_t> data);

struct ZmodemParseEvent {
  enum Kind { none, header, data, header_error, data_error, cancelled };
  Kind kind = none;
  ZmodemHeader hdr{};
  HeaderEncoding encoding = HeaderEncoding::hex;
  std::uint8_t frame_end = 0;
  // For data: the parser's buffer, valid until the next call.
  std::span<const std::uint8_t> bytes{};
};

class ZmodemFrameParser {
 public:
  ZmodemFrameParser();
  ZmodemParseEvent parse_byte(std::uint8_t byte);
  // Takes a run of plain data bytes (no ZDLE, no flow-control byte) at the front of `bytes` while
  // inside a subpacket, exactly as parse_byte would one at a time; returns how many it took.
  std::size_t take_plain_data(std::span<const std::uint8_t> bytes);

 private:
  enum class State { idle, pad, pad_dle, hex, bin, data };
  void to_idle();
  void start_data(bool crc32);
  ZmodemParseEvent header_done(const std::uint8_t* b, HeaderEncoding enc);
  ZmodemParseEvent data_byte(std::uint8_t b);

  State state_ = State::idle;
  std::uint8_t can_run_ = 0;
  std::uint8_t hex_count_ = 0;
  std::array<std::uint8_t, 14> hex_{};
  std::uint8_t bin_count_ = 0;
  std::array<std::uint8_t, 9> bin_{};
  bool header_crc32_ = false;
  Bytes data_;
  std::array<std::uint8_t, 4> crc_{};
  std::uint8_t crc_count_ = 0;
  bool in_crc_ = false;
  std::uint8_t frame_end_ = 0;
  bool data_crc32_ = false;
  bool escape_ = false;
  bool pending_clear_ = false;
  std::uint8_t hex_tail_ = 0;  // CR, LF after a hex header that opens data
};

inline ZmodemParseEvent parse_zmodem_byte(ZmodemFrameParser& p, std::uint8_t byte) {
  return p.parse_byte(byte);
}

}  // namespace mvk::zmodem
