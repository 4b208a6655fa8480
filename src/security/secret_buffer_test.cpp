#include "security/secret_buffer.hpp"

#include <gtest/gtest.h>

namespace mvk::security {
namespace {

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecretBuffer, HoldsAppendsAndMoves) {
  SecretBuffer b("abc");
  for (int i = 0; i < 20; ++i) b.append("0123456789");  // several growths
  b.append(b.view().substr(0, 3));                       // appending from itself is safe
  EXPECT_EQ(b.size(), 206u);
  EXPECT_EQ(b.view().substr(0, 5), "abc01");
  EXPECT_EQ(b.view().substr(203), "abc");
  SecretBuffer c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(c.size(), 206u);
  EXPECT_TRUE(c.equals(c.copy().view()));
  EXPECT_FALSE(c.equals("abc"));
}

TEST(SecretBuffer, ClearWipesTheBytes) {
  SecretBuffer b("hunter2");
  const char* p = b.data();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(all_zero(p, 7));  // storage is still owned by b after clear()
}

TEST(SecretBuffer, TakeWipesTheSourceString) {
  std::string s = "correct horse battery staple, long enough to live on the heap";
  const char* p = s.data();
  const std::size_t n = s.size();
  SecretBuffer b = SecretBuffer::take(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.data(), p);  // same storage, so reading it back is defined
  EXPECT_TRUE(all_zero(p, n));
  EXPECT_EQ(b.view().substr(0, 7), "correct");
}

}  // namespace
}  // namespace mvk::security
