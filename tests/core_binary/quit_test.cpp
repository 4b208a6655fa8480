// The quit of the real core binary with sessions open: local shells (with background jobs) and
// SSH sessions to a real sshd, every one captured in a session log. The core must end with
// status 0 on each quit signal, every log and recording must hold what the session showed last,
// and no job of a local shell may outlive the core.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core_binary/core_client.hpp"
#include "peers/peers.hpp"

namespace mvk {
namespace {

using namespace std::chrono_literals;
using namespace mvk::testing;

// One open session as the test sees it.
struct Opened {
  long channel;
  std::string id;
  std::string marker;  // what the session showed last, produced by the shell (never echoed)
  fs::path log;
};

bool gone_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

struct Case {
  const char* name;
  int signal;
  int local_shells;
  int ssh_sessions;
};

class Quit : public ::testing::TestWithParam<Case> {};

TEST_P(Quit, EndsEverySessionWritesEveryLogAndExitsCleanly) {
  const Case c = GetParam();
  peers::TempDir tmp;
  std::optional<peers::Sshd> sshd;
  if (c.ssh_sessions) sshd.emplace(tmp.file("sshd"));
  const auto user = peers::test_user();

  Core core(tmp.path);
  ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
  std::optional<Page> page(std::in_place, core);
  page->value("settings_set", R"({"settings":{"logging":{"logAllSessions":true}}})");

  std::string shell_id;
  const auto shells = page->value("shell_list", "{}");
  for (const auto& s : shells.as_array())
    if (s.at("program") == "/bin/sh") shell_id = std::string(s.at("id").as_string());
  ASSERT_FALSE(shell_id.empty()) << "no /bin/sh among the local shells: " << json::serialize(shells);

  std::vector<Opened> sessions;
  std::vector<int> jobs;  // pidfds of background jobs of the local shells
  long next_channel = 1;
  auto logged = [&](Opened& o) {
    auto logging = page->wait_type(o.channel, "logging");
    ASSERT_TRUE(logging) << "no session log for channel " << o.channel;
    o.log = std::string(logging->at("path").as_string());
  };
  auto type = [&](const Opened& o, const std::string& text) {
    page->value("session_write", R"({"sessionId":")" + o.id + R"(","data":")" + core::base64_encode(text) + R"("})");
  };

  for (int i = 0; i < c.local_shells; ++i) {
    Opened o{next_channel++, {}, "LOCAL" + std::to_string(i) + "_", {}};
    o.id = std::string(page->value("local_open", R"({"shellId":)" + json_text(shell_id) +
                                                  R"(,"size":{"cols":80,"rows":24},"onEvent":)" +
                                                  std::to_string(o.channel) + "}")
                           .as_string());
    logged(o);
    if (i % 5 == 0) {
      type(o, "sleep 600 & echo JOB$((1+1)) $!\n");
      ASSERT_TRUE(page->wait_output(o.channel, "JOB2 ")) << page->output(o.channel);
      std::smatch m;
      const std::string out = page->output(o.channel);
      ASSERT_TRUE(std::regex_search(out, m, std::regex("JOB2 (\\d+)"))) << out;
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(m[1].str()), 0));
      ASSERT_GE(fd, 0);
      jobs.push_back(fd);
    }
    sessions.push_back(o);
  }

  if (c.ssh_sessions) {
    const std::string profile_id = save_password_profile(*page, sshd->port, user.name);
    for (int i = 0; i < c.ssh_sessions; ++i) {
      Opened o{next_channel++, {}, "REMOTE" + std::to_string(i) + "_", {}};
      o.id = connect_ssh(*page, profile_id, user.password, o.channel);
      ASSERT_FALSE(o.id.empty()) << "SSH session " << i << " did not become ready";
      logged(o);
      sessions.push_back(o);
    }
  }

  // The last thing each session shows; the quit comes right after it, well inside the
  // session logs' idle flush.
  for (const auto& o : sessions) type(o, "echo " + o.marker + "$((6*7))\n");
  for (const auto& o : sessions)
    ASSERT_TRUE(page->wait_output(o.channel, o.marker + "42")) << o.marker << "\n" << page->output(o.channel);

  EXPECT_EQ(core.quit(c.signal, 30s), std::optional<int>(0)) << core.stderr_text();
  EXPECT_TRUE(page->wait_closed(5s));
  page.reset();

  for (const auto& o : sessions) {
    SCOPED_TRACE(o.marker);
    const std::string text = slurp(o.log);
    EXPECT_NE(text.find(o.marker + "42"), std::string::npos) << "the session log lost its end:\n" << text;
    fs::path cast = o.log;
    cast.replace_extension(".cast");
    const std::string recording = slurp(cast);
    EXPECT_NE(recording.find(o.marker + "42"), std::string::npos) << "the recording lost its end";
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(recording.back(), '\n');
    const auto last = recording.substr(recording.rfind('\n', recording.size() - 2) + 1);
    boost::system::error_code ec;
    (void)json::parse(last, ec);
    EXPECT_FALSE(ec) << "the recording ends in a broken line: " << last;
  }
  for (int fd : jobs) {
    EXPECT_TRUE(gone_within(fd, 1s)) << "a background job of a local shell outlived the core";
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0u);
    ::close(fd);
  }
  const std::string log = slurp(core.log_path());
  EXPECT_EQ(log.find("sessions still ending at quit"), std::string::npos) << log;
}

// Each signal the core takes as "quit"; the first with the full load.
INSTANTIATE_TEST_SUITE_P(Signals, Quit,
                         ::testing::Values(Case{"SIGTERM", SIGTERM, 20, 2}, Case{"SIGINT", SIGINT, 2, 1},
                                           Case{"SIGHUP", SIGHUP, 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mvk
