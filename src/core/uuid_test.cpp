#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace mvk::core {
namespace {

TEST(Uuid, NewIdentifiersAreRandomVersion4InLowerCase) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto s = new_uuid_string();
    EXPECT_TRUE(std::regex_match(s, form)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ReadsTheFourStandardForms) {
  const std::string canonical = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  for (const char* in : {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6BA7B8109DAD41D180B400C04FD430C8",
                         "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}", "urn:uuid:6ba7B810-9dad-41d1-80b4-00c04fd430c8"}) {
    const auto u = Uuid::parse(in);
    ASSERT_TRUE(u) << in;
    EXPECT_EQ(u->to_string(), canonical);
  }
  for (const char* bad : {"", "6ba7b810-9dad-41d1-80b4-00c04fd430c", "6ba7b8109dad-41d1-80b4-00c04fd430c8x",
                          "6ba7b810-9dad-41d1-80b400c04fd430c8-", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8]",
                          "urn:uid:6ba7b810-9dad-41d1-80b4-00c04fd430c8x", "6ba7b810-9dad-41d1-80b4-00c04fd430cg",
                          " 6ba7b810-9dad-41d1-80b4-00c04fd430c8"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace mvk::core
