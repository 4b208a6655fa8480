// The SSH library's own messages in the core's log: routed under the target "libssh", at the
// library's levels, and only as far as the filter (default or MARAVELKIN_LOG) lets them through.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "core_binary/core_client.hpp"
#include "peers/peers.hpp"

namespace mvk {
namespace {

using namespace mvk::testing;

struct Case {
  const char* name;
  const char* filter;               // MARAVELKIN_LOG; null: unset (the default filter)
  std::vector<std::string> seen;    // levels of libssh lines that must be there
  std::vector<std::string> absent;  // levels of libssh lines that must not be there
};

// The log lines of one connection through the core with the filter of `c`.
std::string connect_and_read_log(const Case& c, const peers::Sshd& sshd, const peers::TestUser& user,
                                 const std::string& root) {
  std::vector<std::pair<std::string, std::string>> env;
  if (c.filter) env.emplace_back("MARAVELKIN_LOG", c.filter);
  Core core(root, env);
  if (!core.wait_ready()) return "the core did not start: " + core.stderr_text();
  {
    Page page(core);
    const std::string id = connect_ssh(page, save_password_profile(page, sshd.port, user.name), user.password, 1);
    EXPECT_FALSE(id.empty()) << "the SSH session did not become ready";
    page.value("session_close", R"({"sessionId":")" + id + R"("})");
    page.wait_type(1, "exited");
  }
  EXPECT_EQ(core.quit(SIGTERM, 30s), std::optional<int>(0));
  return slurp(core.log_path());
}

TEST(LibraryLog, FollowsTheFilterForItsTarget) {
  peers::TempDir tmp;
  peers::Sshd sshd(tmp.file("sshd"));
  const auto user = peers::test_user();
  const Case cases[] = {
      {"the default lets only warnings through", nullptr, {}, {"info", "debug", "trace"}},
      {"a directive for the library turns it up", "info,libssh=debug", {"info", "debug"}, {"trace"}},
      {"the library's own level alone", "libssh=info", {"info"}, {"debug", "trace"}},
      {"off silences it under a verbose default", "trace,libssh=off", {}, {"warning", "info", "debug", "trace"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = connect_and_read_log(c, sshd, user, tmp.file("core" + std::to_string(++n)));
    auto has = [&](const std::string& level) {
      return std::regex_search(log, std::regex("Z " + level + " libssh: \\S"));
    };
    for (const auto& level : c.seen) EXPECT_TRUE(has(level)) << "no " << level << " line of the library:\n" << log;
    for (const auto& level : c.absent) EXPECT_FALSE(has(level)) << "a " << level << " line of the library:\n" << log;
  }
}

}  // namespace
}  // namespace mvk
