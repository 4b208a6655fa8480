#include "session_log/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mvk::session_log {
namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Utf8, CarryAndReplacementTable) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> texts;  // text made of each chunk
    std::string carry;               // left at the end
  };
  const std::vector<Case> cases = {
      {"ascii", {"abc"}, {"abc"}, ""},
      {"split euro sign", {"a\xE2\x82", "\xAC" "b"}, {"a", "\xE2\x82\xAC" "b"}, ""},
      {"only a lead byte", {"\xF0\x9F", "\x98", "\x80"}, {"", "", "\xF0\x9F\x98\x80"}, ""},
      {"0xFF alone", {"a\xFF" "b"}, {"a" + R + "b"}, ""},
      {"stray continuation", {"\x80\x80"}, {R + R}, ""},
      {"lead cut by an ASCII byte", {"\xE2\x82x"}, {R + "x"}, ""},
      {"C0 and C1 never begin", {"\xC0\xAF\xC1"}, {R + R + R}, ""},
      {"surrogate", {"\xED\xA0\x80"}, {R + R + R}, ""},
      {"overlong 3-byte", {"\xE0\x80\x80"}, {R + R + R}, ""},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {R + R + R + R}, ""},
      {"incomplete tail kept", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
  };
  for (const auto& c : cases) {
    std::string carry;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      std::string text;
      decode_utf8_carry(carry, bytes(c.chunks[i]), text);
      EXPECT_EQ(text, c.texts[i]) << c.name << " chunk " << i;
    }
    EXPECT_EQ(carry, c.carry) << c.name;
  }
}

TEST(Utf8, LossyReplacesAnIncompleteEnd) {
  EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("h\xC3\xA9llo"), "h\xC3\xA9llo");
}

}  // namespace
}  // namespace mvk::session_log
