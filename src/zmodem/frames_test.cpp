/*
 * Pins the ZMODEM byte layer in two ways: against fixed byte images, and by feeding wire bytes one
 * at a time to a ZmodemFrameParser and checking the events that come out. Small helpers build byte
 * strings and collect events, leaving out the `none` results that most bytes would add. The parser
 * keeps its state between calls, so a test that reuses one depends on the previous input having
 * left it ready for a new header. Payloads are copied as soon as an event arrives, because the
 * parser's buffer may change on the next byte.
 */
#include "zmodem/frames.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace mvk::zmodem;

namespace {

// Takes ints so that hex literals and CRC halves need no casts at the call; the low eight bits of
// each are kept.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
// A literal passed here becomes a std::string that ends at its first NUL, which is why expected
// images add their NUL bytes with B({0}).
Bytes S(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The parser comes in by reference and is not reset, so a second call continues from where the
// first input ended.
std::vector<ZmodemParseEvent::Kind> kinds(ZmodemFrameParser& p, const Bytes& in) {
  std::vector<ZmodemParseEvent::Kind> out;
  for (auto b : in) {
    auto e = p.parse_byte(b);
    if (e.kind != ZmodemParseEvent::none) out.push_back(e.kind);
  }
  return out;
}

// Feeds bytes and returns the last non-empty event (with its data copied).
struct Got {
  ZmodemParseEvent ev;
  Bytes data;
};
// If the input raises no event, the result keeps kind `none` and empty data.
Got last_event(ZmodemFrameParser& p, const Bytes& in) {
  Got g;
  for (auto b : in) {
    auto e = p.parse_byte(b);
    if (e.kind != ZmodemParseEvent::none) {
      // The copied event still holds a span into the parser, which later bytes can invalidate;
      // read g.data instead of g.ev.bytes.
      g.ev = e;
      g.data.assign(e.bytes.begin(), e.bytes.end());
    }
  }
  return g;
}

}  // namespace

TEST(ZmodemCrc, CheckValues) {
  auto digits = S("123456789");
  // Both values are the published check results for this string: 0x31C3 belongs to polynomial
  // 0x1021 with a zero start value, 0xCBF43926 to the common reflected CRC-32.
  EXPECT_EQ(crc16(digits), 0x31C3);
  EXPECT_EQ(crc32(digits), 0xCBF43926u);
}

TEST(ZmodemBuild, ByteImages) {
  struct Case {
    const char* what;
    Bytes got, want;
  };
  Bytes sub16, sub32, subEsc;
  // The CRC covers the payload and the frame-end byte but not the ZDLE before it. The 16-bit one
  // travels high byte first, the 32-bit one low byte first.
  build_zmodem_subpacket(sub16, S("abc"), ZCRCW, false);
  build_zmodem_subpacket(sub32, S("abc"), ZCRCW, true);
  // The CRC needs escaping as well as the data. Here it is 0x268D: 0x26 goes out as it is, 0x8D
  // becomes 0x18 0xCD.
  build_zmodem_subpacket(subEsc, B({0x0D, 0x18, 0x7F}), ZCRCE, false);
  // In the hex image 0x23 is CANFC32 | CANOVIO | CANFDX (0x20 + 0x02 + 0x01) in ZF0. In the file
  // information the size is decimal but the time is octal, so 64 is written as 100, and an unknown
  // time as 0.
  Case cases[] = {
      {"hex ZRINIT", build_zmodem_hex_header({ZRINIT, {0, 0, 0, 0x23}}),
       cat(cat(B({0x2A, 0x2A, 0x18, 0x42}), S("0100000023be50")), B({0x0D, 0x8A, 0x11}))},
      {"hex ZFIN has no XON", build_zmodem_hex_header({ZFIN, {}}),
       cat(cat(B({0x2A, 0x2A, 0x18, 0x42}), S("0800000000022d")), B({0x0D, 0x8A}))},
      {"bin16 ZFILE", build_zmodem_bin_header({ZFILE, {0, 0, 0, 1}}, false),
       B({0x2A, 0x18, 0x41, 0x04, 0, 0, 0, 1, 0x99, 0x27})},
      {"bin32 ZFILE", build_zmodem_bin_header({ZFILE, {0, 0, 0, 1}}, true),
       B({0x2A, 0x18, 0x43, 0x04, 0, 0, 0, 1, 0x4B, 0x61, 0xA5, 0x44})},
      {"bin16 ZDATA 0", build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, 0), false),
       B({0x2A, 0x18, 0x41, 0x0A, 0, 0, 0, 0, 0x46, 0xAE})},
      {"subpacket crc16", sub16, B({0x61, 0x62, 0x63, 0x18, 0x6B, 0x59, 0xD9})},
      {"subpacket crc32", sub32, B({0x61, 0x62, 0x63, 0x18, 0x6B, 0x80, 0xD0, 0x3D, 0x7D})},
      {"escaped data and crc", subEsc,
       B({0x18, 0x4D, 0x18, 0x58, 0x18, 0x6C, 0x18, 0x68, 0x26, 0x18, 0xCD})},
      {"zfile info", build_zfile_info({"a.txt", 5, 64}, 1, 5),
       cat(cat(S("a.txt"), B({0})), cat(S("5 100 100644 0 1 5"), B({0})))},
      {"zfile info unknown time", build_zfile_info({"x", 7, std::nullopt}, 2, 9),
       cat(S("x"), cat(B({0}), cat(S("7 0 100644 0 2 9"), B({0}))))},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ZmodemBuild, Escaping) {
  struct Case {
    int in;
    Bytes standard, control;
  };
  // An escaped byte is sent as ZDLE and the byte XOR 0x40, so 0x0D becomes 0x4D. 0x7F and 0xFF
  // have codes of their own, ZRUB0 and ZRUB1. Control mode adds bytes such as 0x0A and 0x85, while
  // 0x40 and 0xA0 stay plain because bit 6 or bit 5 is set.
  Case cases[] = {
      {0x0D, B({0x18, 0x4D}), B({0x18, 0x4D})}, {0x8D, B({0x18, 0xCD}), B({0x18, 0xCD})},
      {0x7F, B({0x18, 0x6C}), B({0x18, 0x6C})}, {0xFF, B({0x18, 0x6D}), B({0x18, 0x6D})},
      {0x18, B({0x18, 0x58}), B({0x18, 0x58})}, {0x91, B({0x18, 0xD1}), B({0x18, 0xD1})},
      {0x0A, B({0x0A}), B({0x18, 0x4A})},       {0x1B, B({0x1B}), B({0x18, 0x5B})},
      {0x00, B({0x00}), B({0x18, 0x40})},       {0x85, B({0x85}), B({0x18, 0xC5})},
      {0x40, B({0x40}), B({0x40})},             {0xA0, B({0xA0}), B({0xA0})},
  };
  for (auto& c : cases) {
    Bytes s, k;
    zdle_escape(s, static_cast<std::uint8_t>(c.in));
    zdle_escape(k, static_cast<std::uint8_t>(c.in), EscapeMode::control);
    EXPECT_EQ(s, c.standard) << std::hex << c.in;
    EXPECT_EQ(k, c.control) << std::hex << c.in;
  }
  // Every byte value survives a round trip through both modes.
  for (auto mode : {EscapeMode::standard, EscapeMode::control}) {
    Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    for (bool c32 : {false, true}) {
      // The position is made of 0x0D, 0x11, 0x18 and 0x8D, all of which need escaping even in
      // standard mode, so the header is tested as hard as the payload.
      Bytes wire = build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, 0x0D11188Du), c32, mode);
      build_zmodem_subpacket(wire, all, ZCRCW, c32, mode);
      if (mode == EscapeMode::control) {
        for (auto b : wire)
          EXPECT_TRUE(b == ZDLE || (b & 0x60) != 0) << "raw control byte " << int(b);
      }
      ZmodemFrameParser p;
      std::vector<Got> got;
      for (auto b : wire) {
        auto e = p.parse_byte(b);
        if (e.kind != ZmodemParseEvent::none) got.push_back({e, Bytes(e.bytes.begin(), e.bytes.end())});
      }
      // An assertion rather than an expectation, since the lines below index both entries.
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0].ev.hdr.position(), 0x0D11188Du);
      EXPECT_EQ(got[1].data, all);
    }
  }
}

TEST(ZmodemParse, Headers) {
  auto hex = build_zmodem_hex_header({ZRPOS, {1, 2, 3, 4}});
  struct Case {
    const char* what;
    Bytes in;
    ZmodemParseEvent::Kind kind;
  };
  // Same frame as the ZRINIT image but with the CRC digits in upper case; the builder writes lower
  // case, the parser must take both.
  Bytes upper = cat(B({0x2A, 0x2A, 0x18, 0x42}), S("0100000023BE50"));
  Bytes three_pads = cat(B({0x2A, 0x2A, 0x2A, 0x18, 0x42}), S("0100000023be50"));
  Bytes one_pad_bin = B({0x2A, 0x18, 0x41, 0x04, 0, 0, 0, 1, 0x99, 0x27});
  Bytes xon_inside = cat(B({0x2A, 0x2A, 0x18, 0x42}), cat(S("0100"), cat(B({0x11}), S("000023be50"))));
  Bytes bad_crc = cat(B({0x2A, 0x2A, 0x18, 0x42}), S("0100000023be51"));
  // Without 0x11, 0x93 and 0x13 this is exactly one_pad_bin. The parser has to drop flow-control
  // bytes, with or without the high bit, before counting header bytes.
  Bytes bin_flow = B({0x2A, 0x18, 0x41, 0x04, 0x11, 0, 0x93, 0, 0, 1, 0x99, 0x13, 0x27});
  Bytes bin_xon_after_dle = B({0x2A, 0x18, 0x41, 0x18, 0x11});
  // The first case ends its garbage in a false start, two pads and a ZDLE, and the real header
  // must still be found right after it. The last case shows that a type outside FrameType is
  // passed on, so the consumer has to handle unknown values.
  Case cases[] = {
      {"garbage then hex", cat(S("garbage**\x18"), hex), ZmodemParseEvent::header},
      {"upper-case digits", upper, ZmodemParseEvent::header},
      {"three pads", three_pads, ZmodemParseEvent::header},
      {"one pad binary", one_pad_bin, ZmodemParseEvent::header},
      {"flow bytes vanish in binary", bin_flow, ZmodemParseEvent::header},
      {"XON inside hex digits", xon_inside, ZmodemParseEvent::header_error},
      {"XON right after ZDLE", bin_xon_after_dle, ZmodemParseEvent::header_error},
      {"hex crc mismatch", bad_crc, ZmodemParseEvent::header_error},
      {"type above 19", build_zmodem_hex_header({25, {}}), ZmodemParseEvent::header},
  };
  for (auto& c : cases) {
    // A new parser per case keeps a rejected header from affecting the next one.
    ZmodemFrameParser p;
    auto k = kinds(p, c.in);
    ASSERT_FALSE(k.empty()) << c.what;
    EXPECT_EQ(k.back(), c.kind) << c.what;
  }
  ZmodemFrameParser p;
  auto g = last_event(p, hex);
  EXPECT_EQ(g.ev.hdr, (ZmodemHeader{ZRPOS, {1, 2, 3, 4}}));
  EXPECT_EQ(g.ev.encoding, HeaderEncoding::hex);
}

TEST(ZmodemParse, DataSubpackets) {
  // A hex header that opens data: its CR, 0x8A and XON are not data.
  {
    ZmodemFrameParser p;
    Bytes in = build_zmodem_hex_header({ZFILE, {}});
    in.insert(in.end(), {0x61, 0x18, 0x6B});
    Bytes want_data = B({0x61});
    // The checksum runs over 0x61 and 0x6B. Its bytes are appended raw below, so a different
    // payload whose CRC contains a byte like 0x18 would need zdle_escape.
    std::uint16_t c = crc16(cat(want_data, B({ZCRCW})));
    in.push_back(static_cast<std::uint8_t>(c >> 8));
    in.push_back(static_cast<std::uint8_t>(c));
    auto g = last_event(p, in);
    EXPECT_EQ(g.ev.kind, ZmodemParseEvent::data);
    EXPECT_EQ(g.data, want_data);
    EXPECT_EQ(g.ev.frame_end, ZCRCW);
  }
  // Sizes at the limit, an empty subpacket, ZCRCG continuation, and CRC-32 after ZBIN32.
  for (bool c32 : {false, true}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMaxSubpacket}) {
      ZmodemFrameParser p;
      Bytes data(size, 0x55);
      Bytes wire = build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, 0), c32);
      // ZCRCG says that more data follows without a new header, so the parser must stay in data
      // for the second subpacket. ZCRCE then closes the frame, giving three events in all.
      build_zmodem_subpacket(wire, data, ZCRCG, c32);
      build_zmodem_subpacket(wire, data, ZCRCE, c32);
      std::vector<Got> got;
      for (auto b : wire) {
        auto e = p.parse_byte(b);
        if (e.kind != ZmodemParseEvent::none) got.push_back({e, Bytes(e.bytes.begin(), e.bytes.end())});
      }
      ASSERT_EQ(got.size(), 3u) << size << c32;
      EXPECT_EQ(got[0].ev.encoding, c32 ? HeaderEncoding::bin32 : HeaderEncoding::bin16);
      EXPECT_EQ(got[1].data, data);
      EXPECT_EQ(got[2].data, data);
      EXPECT_EQ(got[2].ev.frame_end, ZCRCE);
    }
  }
  // One byte over the limit.
  {
    ZmodemFrameParser p;
    Bytes wire = build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, 0), false);
    // With 16385 payload bytes the parser reports one error, and the rest of the subpacket,
    // including its end marker and CRC, must not raise another event.
    build_zmodem_subpacket(wire, Bytes(kMaxSubpacket + 1, 0x55), ZCRCE, false);
    EXPECT_EQ(kinds(p, wire), (std::vector{ZmodemParseEvent::header, ZmodemParseEvent::data_error}));
  }
  // A header inside data is data; a corrupted CRC is a data error.
  {
    ZmodemFrameParser p;
    Bytes wire = build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, 0), false);
    // The first three bytes look like the start of a hex header, but inside data 0x18 0x42 is an
    // escape for 0x02. The CRC is therefore computed over the decoded 0x2A 0x02 plus ZCRCE.
    wire.insert(wire.end(), {0x2A, 0x18, 0x42, 0x18, 0x68});
    std::uint16_t c = crc16(B({0x2A, 0x02, ZCRCE}));
    Bytes good = cat(wire, B({c >> 8, c & 0xFF}));
    auto g = last_event(p, good);
    EXPECT_EQ(g.ev.kind, ZmodemParseEvent::data);
    EXPECT_EQ(g.data, B({0x2A, 0x02}));
    // Flipping the lowest CRC bit is enough for an error. The same parser is reused, which works
    // because ZCRCE ended the previous frame.
    Bytes bad = cat(wire, B({c >> 8, (c & 0xFF) ^ 1}));
    EXPECT_EQ(kinds(p, bad), (std::vector{ZmodemParseEvent::header, ZmodemParseEvent::data_error}));
  }
}

TEST(ZmodemParse, Cancellation) {
  ZmodemFrameParser p;
  // Five CANs in a row cancel and the count then starts again, so ten give two events.
  EXPECT_EQ(kinds(p, Bytes(10, 0x18)),
            (std::vector{ZmodemParseEvent::cancelled, ZmodemParseEvent::cancelled}));
  // Inside a subpacket the second CAN is a bad escape first.
  Bytes wire = build_zmodem_bin_header(ZmodemHeader::with_position(ZDATA, 0), false);
  // The error on the second CAN must not reset the count: three more CANs complete the run of
  // five.
  wire.insert(wire.end(), {0x41, 0x18, 0x18, 0x18, 0x18, 0x18});
  EXPECT_EQ(kinds(p, wire), (std::vector{ZmodemParseEvent::header, ZmodemParseEvent::data_error,
                                         ZmodemParseEvent::cancelled}));
}

TEST(ZmodemFileInfoParse, Fields) {
  struct Case {
    Bytes in;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size, mtime;
  };
  // Size and time are judged separately: a size too big for 64 bits is dropped while octal 777
  // still gives 511. Octal +17 gives 15, and 9 is no octal digit, so that time is absent. A
  // missing NUL or an empty name rejects the whole block. The invalid byte 0xFF turns into U+FFFD;
  // its literal is split because "e" would otherwise extend the hex escape.
  Case cases[] = {
      {cat(cat(S("a.txt"), B({0})), cat(S("5 100 100644 0 1 5"), B({0}))), "a.txt", 5, 64},
      {cat(S("a.txt"), B({0})), "a.txt", std::nullopt, std::nullopt},
      {S("no-nul"), std::nullopt, {}, {}},
      {cat(B({0}), S("5 0")), std::nullopt, {}, {}},
      {cat(cat(S("b"), B({0})), S("  +12\t+17 ")), "b", 12, 15},
      {cat(cat(S("c"), B({0})), S("-1 9")), "c", std::nullopt, std::nullopt},
      {cat(cat(S("d"), B({0})), S("99999999999999999999 777")), "d", std::nullopt, 511},
      {cat(cat(S("\xff" "e"), B({0})), S("1")), "\xEF\xBF\xBD" "e", 1, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = parse_zfile_info(c.in);
    ASSERT_EQ(got.has_value(), c.name.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, *c.name);
    EXPECT_EQ(got->size, c.size) << got->name;
    EXPECT_EQ(got->mtime, c.mtime) << got->name;
  }
}
