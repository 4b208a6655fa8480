/*
 * Checks that new identifiers have the version-4 shape and do not repeat, and that parsing accepts
 * the four text forms and refuses near misses.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace mvk::core {
namespace {

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx with lower-case hex digits and y one of 8, 9, a, b.
bool is_v4_text(const std::string& s) {
  // Comes first so that the fixed indexes below stay inside the text.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 holds the version digit and index 19 the variant digit, just after the second and
  // third hyphens.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, NewIdentifiersAreRandomVersion4InLowerCase) {
  // A set drops duplicates, so a repeated identifier would leave it with fewer than 200 entries.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto s = new_uuid_string();
    EXPECT_TRUE(is_v4_text(s)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ReadsTheFourStandardForms) {
  const std::string canonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  // Upper and mixed case are included; all four must print as the same lower-case text.
  for (const char* in : {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6BA7B8109DAD41D180B400C04FD430C8",
                         "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "urn:uuid:6ba7B810-9dad-41d1-80b4-00c04fd430c8"}) {
    const auto u = Uuid::parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->to_string(), canonical);
  }
  // Several entries have an accepted length, 36, 38 or 45, so they get past the length check and
  // must fail on a hyphen, a brace, the prefix or a digit.
  for (const char* bad : {"", "6ba7b810-9dad-41d1-80b4-00c04fd430c", "6ba7b8109dad-41d1-80b4-00c04fd430c8x",
                          "6ba7b810-9dad-41d1-80b400c04fd430c8-", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8]",
                          "urn:uid:6ba7b810-9dad-41d1-80b4-00c04fd430c8x", "6ba7b810-9dad-41d1-80b4-00c04fd430cg",
                          " 6ba7b810-9dad-41d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace mvk::core
