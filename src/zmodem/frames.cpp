/*
 * Turns ZMODEM headers, data subpackets and file info into wire bytes, and reads them back. The
 * builders compute each CRC over the plain bytes, then escape data and CRC together, so the parser
 * must undo the escaping before it can check a CRC. ZmodemFrameParser is fed through parse_byte,
 * which walks from padding to header to data and returns an event when something is complete or
 * broken; take_plain_data is a bulk path for runs of ordinary data. Both share the buffer, the
 * escape flag and the cancel counter, so bytes must reach them in stream order. The bytes of a
 * data event last only until the next call that takes input.
 */
#include "zmodem/frames.hpp"

#include <charconv>

namespace mvk::zmodem {
namespace {

// Each entry is the effect of one byte on a CRC that shifts its top bit out first. For i = 1, the
// register 0x0100 shifts seven times to 0x8000, and the eighth shift drops that bit and leaves
// 0x1021.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021)
                                                 : static_cast<std::uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}

// The CRC-32 runs the other way, lowest bit first, so its polynomial is bit-reversed. For i =
// 0x80, seven shifts give 1 and the eighth yields 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc16 = make_crc16_table();
constexpr auto kCrc32 = make_crc32_table();

// The byte is folded into the top of the register, so no zero bytes have to be fed in after the
// message.
inline std::uint16_t crc16_byte(std::uint16_t crc, std::uint8_t b) {
  return static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ b) & 0xFF]);
}
inline std::uint32_t crc32_byte(std::uint32_t crc, std::uint8_t b) {
  return kCrc32[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Bytes that are escaped whatever the peer asked for.
constexpr std::array<bool, 256> make_escape_table(bool control) {
  std::array<bool, 256> t{};
  for (unsigned b : {0x0Du, 0x10u, 0x11u, 0x13u, 0x18u, 0x8Du, 0x90u, 0x91u, 0x93u, 0x7Fu, 0xFFu})
    t[b] = true;
  // Control mode adds every byte with bits 5 and 6 clear, which is 0x00 to 0x1F and 0x80 to 0x9F.
  if (control)
    for (unsigned b = 0; b < 256; ++b)
      if ((b & 0x60) == 0) t[b] = true;
  return t;
}
constexpr auto kEscStandard = make_escape_table(false);
constexpr auto kEscControl = make_escape_table(true);

// 0x7F and 0xFF need codes of their own: flipping bit 6 would give 0x3F and 0xBF, which unescape
// rejects. For the rest the flip is enough, so 0x11 goes out as ZDLE 0x51.
inline void put_escaped(Bytes& out, std::uint8_t b, const std::array<bool, 256>& table) {
  if (!table[b]) {
    out.push_back(b);
  } else if (b == 0x7F) {
    out.push_back(ZDLE);
    out.push_back(ZRUB0);
  } else if (b == 0xFF) {
    out.push_back(ZDLE);
    out.push_back(ZRUB1);
  } else {
    out.push_back(ZDLE);
    out.push_back(static_cast<std::uint8_t>(b ^ 0x40));
  }
}

const std::array<bool, 256>& table_for(EscapeMode m) {
  return m == EscapeMode::control ? kEscControl : kEscStandard;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void put_hex(Bytes& out, std::uint8_t b) {
  out.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
  out.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0xF]));
}

int hex_value(std::uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Decodes the byte after a ZDLE; -1 when it is no valid escape.
int unescape(std::uint8_t b) {
  if (b == ZRUB0) return 0x7F;
  if (b == ZRUB1) return 0xFF;
  // Accepts 0x40 to 0x5F and 0xC0 to 0xDF, the images of the control ranges, so 0x58 becomes 0x18.
  // A second ZDLE falls outside and is an error, which is what lets a cancel run break into a
  // frame.
  if ((b & 0x60) == 0x40) return b ^ 0x40;
  return -1;
}

// The mask also catches the two characters with the high bit set, 0x91 and 0x93.
bool is_flow(std::uint8_t b) { return (b & 0x7F) == XON || (b & 0x7F) == XOFF; }

// Copies valid UTF-8 through and puts U+FFFD in place of each broken sequence, so the result is
// valid UTF-8 whatever the peer sent.
std::string from_utf8_lossy(std::span<const std::uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto bad = [&] { out += "\xEF\xBF\xBD"; };
  while (i < s.size()) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else { bad(); ++i; continue; }
    std::size_t k = 1;
    for (; k < len && i + k < s.size() && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    // A sequence cut short costs one mark, and scanning resumes at the byte that broke it, so an
    // ASCII character there is kept.
    if (k < len) { bad(); i += k; continue; }
    // Rejects overlong forms, surrogates and values past U+10FFFF. For example, C0 AF decodes to
    // 0x2F, below the two-byte minimum of 0x80, and becomes a single mark.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { bad(); i += len; continue; }
    out.append(reinterpret_cast<const char*>(&s[i]), len);
    i += len;
  }
  return out;
}

// The whole piece must be a number in the given base. Empty text, a minus sign, trailing
// characters such as "12x" and values over 64 bits all give nullopt. The plus sign is removed by
// hand because from_chars does not accept one.
std::optional<std::uint64_t> parse_number(std::string_view piece, int base) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v, base);
  if (ec != std::errc{} || p != piece.data() + piece.size()) return std::nullopt;
  return v;
}

}  // namespace

std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) crc = crc16_byte(crc, b);
  return crc;
}
std::uint16_t crc16(std::span<const std::uint8_t> bytes) { return crc16_update(0, bytes); }

// Works on the raw register: the caller starts it at 0xFFFFFFFF and inverts it at the end. The
// subpacket code relies on this to add the frame end byte before inverting.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) crc = crc32_byte(crc, b);
  return crc;
}
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  return ~crc32_update(0xFFFFFFFFu, bytes);
}

// The position is stored lowest byte first, so 0x01020304 becomes 04 03 02 01; position() must use
// the same order.
ZmodemHeader ZmodemHeader::with_position(std::uint8_t type, std::uint32_t pos) {
  return {type,
          {static_cast<std::uint8_t>(pos), static_cast<std::uint8_t>(pos >> 8),
           static_cast<std::uint8_t>(pos >> 16), static_cast<std::uint8_t>(pos >> 24)}};
}

std::uint32_t ZmodemHeader::position() const {
  return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
         std::uint32_t{data[3]} << 24;
}

void zdle_escape(Bytes& out, std::uint8_t byte, EscapeMode mode) {
  put_escaped(out, byte, table_for(mode));
}

Bytes build_zmodem_hex_header(const ZmodemHeader& h) {
  Bytes out;
  out.reserve(22);
  out.insert(out.end(), {ZPAD, ZPAD, ZDLE, ZHEX});
  // Five bytes and a two-byte CRC make the 14 hex digits that the parser counts. The CRC goes high
  // byte first, and hex digits need no ZDLE escaping.
  std::array<std::uint8_t, 5> raw = {h.type, h.data[0], h.data[1], h.data[2], h.data[3]};
  for (auto b : raw) put_hex(out, b);
  std::uint16_t crc = crc16(raw);
  put_hex(out, static_cast<std::uint8_t>(crc >> 8));
  put_hex(out, static_cast<std::uint8_t>(crc));
  out.push_back(0x0D);
  // This is a line feed with its high bit set, which is why the parser masks that bit when it
  // skips the line end.
  out.push_back(0x8A);
  if (h.type != ZACK && h.type != ZFIN) out.push_back(XON);
  return out;
}

void append_zmodem_bin_header(Bytes& out, const ZmodemHeader& h, bool crc32_on, EscapeMode mode) {
  const auto& table = table_for(mode);
  out.push_back(ZPAD);
  out.push_back(ZDLE);
  out.push_back(crc32_on ? ZBIN32 : ZBIN);
  std::array<std::uint8_t, 5> raw = {h.type, h.data[0], h.data[1], h.data[2], h.data[3]};
  for (auto b : raw) put_escaped(out, b, table);
  if (crc32_on) {
    // The CRC covers the five unescaped bytes. CRC-32 is sent lowest byte first but CRC-16 highest
    // first, and the parser compares them in those orders.
    std::uint32_t c = crc32(raw);
    for (int i = 0; i < 4; ++i) put_escaped(out, static_cast<std::uint8_t>(c >> (8 * i)), table);
  } else {
    std::uint16_t c = crc16(raw);
    put_escaped(out, static_cast<std::uint8_t>(c >> 8), table);
    put_escaped(out, static_cast<std::uint8_t>(c), table);
  }
}

Bytes build_zmodem_bin_header(const ZmodemHeader& h, bool crc32_on, EscapeMode mode) {
  Bytes out;
  out.reserve(24);
  append_zmodem_bin_header(out, h, crc32_on, mode);
  return out;
}

void build_zmodem_subpacket(Bytes& out, std::span<const std::uint8_t> data,
                            std::uint8_t frame_end, bool crc32_on, EscapeMode mode) {
  const auto& table = table_for(mode);
  // Only a guess at the escaping overhead; data with more escapes makes the vector grow further.
  out.reserve(out.size() + data.size() + data.size() / 16 + 16);
  for (auto b : data) put_escaped(out, b, table);
  out.push_back(ZDLE);
  // The frame end follows ZDLE unescaped, since that pair is what marks the end of the data. The
  // CRC covers the data and this byte, but not the ZDLE.
  out.push_back(frame_end);
  if (crc32_on) {
    std::uint32_t c = ~crc32_byte(crc32_update(0xFFFFFFFFu, data), frame_end);
    for (int i = 0; i < 4; ++i) put_escaped(out, static_cast<std::uint8_t>(c >> (8 * i)), table);
  } else {
    std::uint16_t c = crc16_byte(crc16(data), frame_end);
    put_escaped(out, static_cast<std::uint8_t>(c >> 8), table);
    put_escaped(out, static_cast<std::uint8_t>(c), table);
  }
}

Bytes build_zfile_info(const ZmodemFileInfo& info, std::uint64_t files_remaining,
                       std::uint64_t bytes_remaining) {
  Bytes out(info.name.begin(), info.name.end());
  out.push_back(0);
  // The longest text is 94 characters: 20 + 22 + 6 + 1 + 20 + 20 digits and five spaces. So
  // to_chars always has room, and its error code is not checked.
  char buf[160];
  std::size_t n = 0;
  auto put = [&](std::uint64_t v, int base) {
    auto r = std::to_chars(buf + n, buf + sizeof buf, v, base);
    n = static_cast<std::size_t>(r.ptr - buf);
  };
  auto space = [&] { buf[n++] = ' '; };
  // An unknown size or time is written as 0, so the receiver cannot tell it from a real zero. The
  // time is in octal, as parse_zfile_info expects.
  put(info.size.value_or(0), 10);
  space();
  put(info.mtime.value_or(0), 8);
  space();
  // Octal 100644, the Unix mode of a regular file that its owner can write and others can read.
  put(0x81A4, 8);
  space();
  put(0, 10);
  space();
  put(files_remaining, 10);
  space();
  put(bytes_remaining, 10);
  out.insert(out.end(), buf, buf + n);
  out.push_back(0);
  return out;
}

std::optional<ZmodemFileInfo> parse_zfile_info(std::span<const std::uint8_t> data) {
  std::size_t nul = 0;
  while (nul < data.size() && data[nul] != 0) ++nul;
  // The name must be non-empty and end with a NUL. The text after it may be missing or lack its
  // own NUL.
  if (nul == data.size() || nul == 0) return std::nullopt;
  ZmodemFileInfo info;
  info.name = from_utf8_lossy(data.subspan(0, nul));
  std::size_t end = nul + 1;
  while (end < data.size() && data[end] != 0) ++end;
  std::string text = from_utf8_lossy(data.subspan(nul + 1, end - nul - 1));
  // These are views into text, which must stay alive and unchanged until the numbers are parsed.
  // Fields after the second are ignored.
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!rest.empty() && pieces.size() < 2) {
    std::size_t i = 0;
    while (i < rest.size() && ws(rest[i])) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) break;
    std::size_t j = 0;
    while (j < rest.size() && !ws(rest[j])) ++j;
    pieces.push_back(rest.substr(0, j));
    rest.remove_prefix(j);
  }
  if (!pieces.empty()) info.size = parse_number(pieces[0], 10);
  if (pieces.size() > 1) info.mtime = parse_number(pieces[1], 8);
  return info;
}

ZmodemFrameParser::ZmodemFrameParser() { data_.reserve(kMaxSubpacket); }

// Leaves can_run_ and pending_clear_ alone. The cancel count has to survive an error, because a
// cancel run inside a frame first shows up as a bad escape.
void ZmodemFrameParser::to_idle() {
  state_ = State::idle;
  hex_count_ = 0;
  bin_count_ = 0;
  data_.clear();
  crc_count_ = 0;
  in_crc_ = false;
  escape_ = false;
  hex_tail_ = 0;
}

void ZmodemFrameParser::start_data(bool crc32_on) {
  state_ = State::data;
  data_.clear();
  crc_count_ = 0;
  in_crc_ = false;
  escape_ = false;
  hex_tail_ = 0;
  data_crc32_ = crc32_on;
}

ZmodemParseEvent ZmodemFrameParser::header_done(const std::uint8_t* b, HeaderEncoding enc) {
  ZmodemParseEvent ev;
  ev.kind = ZmodemParseEvent::header;
  ev.hdr.type = b[0];
  for (int i = 0; i < 4; ++i) ev.hdr.data[i] = b[i + 1];
  ev.encoding = enc;
  // These four types are followed by data subpackets, whose CRC width follows the header: 32 bits
  // after a bin32 header, otherwise 16.
  switch (ev.hdr.type) {
    case ZSINIT:
    case ZFILE:
    case ZDATA:
    case ZCOMMAND:
      start_data(enc == HeaderEncoding::bin32);
      // A hex header ends with CR and LF before its data starts; those two are line dressing,
      // not data (a raw CR never occurs inside data, where it is always escaped).
      if (enc == HeaderEncoding::hex) hex_tail_ = 2;
      break;
    default:
      to_idle();
  }
  return ev;
}

ZmodemParseEvent ZmodemFrameParser::data_byte(std::uint8_t b) {
  // CRC bytes arrive here already unescaped, like data, and are gathered until two or four are
  // present.
  if (in_crc_) {
    crc_[crc_count_++] = b;
    if (crc_count_ < (data_crc32_ ? 4 : 2)) return {};
    bool ok;
    if (data_crc32_) {
      std::uint32_t c = ~crc32_byte(crc32_update(0xFFFFFFFFu, data_), frame_end_);
      ok = crc_[0] == static_cast<std::uint8_t>(c) && crc_[1] == static_cast<std::uint8_t>(c >> 8) &&
           crc_[2] == static_cast<std::uint8_t>(c >> 16) &&
           crc_[3] == static_cast<std::uint8_t>(c >> 24);
    } else {
      std::uint16_t c = crc16_byte(crc16(data_), frame_end_);
      ok = crc_[0] == static_cast<std::uint8_t>(c >> 8) && crc_[1] == static_cast<std::uint8_t>(c);
    }
    if (!ok) {
      to_idle();
      return {ZmodemParseEvent::data_error};
    }
    ZmodemParseEvent ev;
    ev.kind = ZmodemParseEvent::data;
    ev.frame_end = frame_end_;
    ev.bytes = data_;
    if (frame_end_ == ZCRCG || frame_end_ == ZCRCQ) {
      // Next subpacket of the same frame; the caller reads ev.bytes before the next byte comes,
      // and data_ is cleared lazily on that byte.
      crc_count_ = 0;
      in_crc_ = false;
      pending_clear_ = true;
    } else {
      // Any other frame end closes the frame, so a new header must come before more data. The
      // buffer is kept for the event's reader and cleared at the next input.
      state_ = State::idle;
      pending_clear_ = true;
    }
    return ev;
  }
  // A subpacket of exactly kMaxSubpacket bytes is still accepted, since its frame end is handled
  // in parse_byte and never gets here. One data byte more is an error.
  if (data_.size() >= kMaxSubpacket) {
    to_idle();
    return {ZmodemParseEvent::data_error};
  }
  data_.push_back(b);
  return {};
}

// Takes the leading run of bytes that need no decoding and returns its length. On 0 the caller
// must pass the next byte to parse_byte, which handles escapes, flow control, CRC bytes, the line
// end after a hex header and a full buffer.
std::size_t ZmodemFrameParser::take_plain_data(std::span<const std::uint8_t> bytes) {
  if (state_ != State::data || escape_ || in_crc_ || hex_tail_ > 0) return 0;
  if (pending_clear_) {
    data_.clear();
    pending_clear_ = false;
  }
  std::size_t room = kMaxSubpacket - data_.size();
  std::size_t n = 0, limit = std::min(room, bytes.size());
  while (n < limit) {
    std::uint8_t b = bytes[n];
    if (b == ZDLE || (b & 0x7F) == XON || (b & 0x7F) == XOFF) break;
    ++n;
  }
  if (n == 0) return 0;
  data_.insert(data_.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
  // Ordinary bytes break a cancel run here just as they do in parse_byte.
  can_run_ = 0;
  return n;
}

ZmodemParseEvent ZmodemFrameParser::parse_byte(std::uint8_t b) {
  if (pending_clear_) {
    data_.clear();
    pending_clear_ = false;
  }
  if (b == ZDLE) {
    // Five ZDLE in a row cancel in any state. Inside data, the first sets escape_, the second
    // gives data_error and returns to idle, the next two are ignored there, and the fifth gives
    // cancelled.
    if (++can_run_ >= 5) {
      to_idle();
      can_run_ = 0;
      return {ZmodemParseEvent::cancelled};
    }
  } else {
    can_run_ = 0;
  }
  switch (state_) {
    case State::idle:
      if (b == ZPAD) state_ = State::pad;
      return {};
    case State::pad:
      if (b == ZDLE) state_ = State::pad_dle;
      else if (b != ZPAD) state_ = State::idle;
      return {};
    case State::pad_dle:
      if (b == ZHEX) {
        state_ = State::hex;
        hex_count_ = 0;
      } else if (b == ZBIN || b == ZBIN32) {
        state_ = State::bin;
        bin_count_ = 0;
        escape_ = false;
        header_crc32_ = b == ZBIN32;
      } else {
        state_ = State::idle;
      }
      return {};
    case State::hex: {
      int v = hex_value(b);
      if (v < 0) {
        to_idle();
        return {ZmodemParseEvent::header_error};
      }
      hex_[hex_count_++] = static_cast<std::uint8_t>(v);
      if (hex_count_ < 14) return {};
      std::array<std::uint8_t, 7> raw;
      for (int i = 0; i < 7; ++i) raw[i] = static_cast<std::uint8_t>(hex_[2 * i] << 4 | hex_[2 * i + 1]);
      std::uint16_t c = crc16(std::span(raw.data(), 5));
      if (c != (std::uint16_t{raw[5]} << 8 | raw[6])) {
        to_idle();
        return {ZmodemParseEvent::header_error};
      }
      return header_done(raw.data(), HeaderEncoding::hex);
    }
    case State::bin: {
      // The escape is resolved before the flow control test, so a raw XON or XOFF is dropped while
      // an escaped one counts as header content.
      if (escape_) {
        int v = unescape(b);
        if (v < 0) {
          to_idle();
          return {ZmodemParseEvent::header_error};
        }
        escape_ = false;
        b = static_cast<std::uint8_t>(v);
      } else if (is_flow(b)) {
        return {};
      } else if (b == ZDLE) {
        escape_ = true;
        return {};
      }
      bin_[bin_count_++] = b;
      // Type and four data bytes, plus a CRC of four or two bytes.
      std::size_t need = header_crc32_ ? 9 : 7;
      if (bin_count_ < need) return {};
      bool ok;
      if (header_crc32_) {
        std::uint32_t c = crc32(std::span(bin_.data(), 5));
        ok = bin_[5] == static_cast<std::uint8_t>(c) && bin_[6] == static_cast<std::uint8_t>(c >> 8) &&
             bin_[7] == static_cast<std::uint8_t>(c >> 16) &&
             bin_[8] == static_cast<std::uint8_t>(c >> 24);
      } else {
        std::uint16_t c = crc16(std::span(bin_.data(), 5));
        ok = bin_[5] == static_cast<std::uint8_t>(c >> 8) && bin_[6] == static_cast<std::uint8_t>(c);
      }
      if (!ok) {
        to_idle();
        return {ZmodemParseEvent::header_error};
      }
      return header_done(bin_.data(),
                         header_crc32_ ? HeaderEncoding::bin32 : HeaderEncoding::bin16);
    }
    case State::data: {
      if (hex_tail_ > 0) {
        bool cr = (b & 0x7F) == 0x0D, lf = (b & 0x7F) == 0x0A;
        // Only a CR and then an LF are skipped. Any other byte ends the skipping and is handled as
        // data below, where the XON that may follow the line end is dropped as flow control.
        if (hex_tail_ == 2 && cr) {
          hex_tail_ = 1;
          return {};
        }
        std::uint8_t was = hex_tail_;
        hex_tail_ = 0;
        if (was == 1 && lf) return {};
      }
      if (escape_) {
        escape_ = false;
        // Frame end codes count only before the CRC. Within it, an escape must decode to a CRC
        // byte, otherwise the subpacket fails.
        if (!in_crc_ && b >= ZCRCE && b <= ZCRCW) {
          frame_end_ = b;
          in_crc_ = true;
          crc_count_ = 0;
          return {};
        }
        int v = unescape(b);
        if (v < 0) {
          to_idle();
          return {ZmodemParseEvent::data_error};
        }
        return data_byte(static_cast<std::uint8_t>(v));
      }
      if (is_flow(b)) return {};
      if (b == ZDLE) {
        escape_ = true;
        return {};
      }
      return data_byte(b);
    }
  }
  return {};
}

}  // namespace mvk::zmodem
