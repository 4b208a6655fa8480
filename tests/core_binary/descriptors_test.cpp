// The core's descriptors against a flood: 2,000 idle connections to a dynamic forward of a core
// whose hard descriptor limit is 4096 (and its soft one the common 1024), and 2,000 to the
// server's end of a remote forward of a core limited to 1536. The core takes the whole hard limit
// at start, a forward holds its share and refuses the rest, and the page's bridge keeps room to
// reconnect: a reloading page gets in and is answered at once, and a listing of a local folder
// still opens it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_binary/core_client.hpp"
#include "peers/peers.hpp"

namespace mvk {
namespace {

using namespace std::chrono_literals;
using namespace mvk::testing;

// A connection to 127.0.0.1:port that never sends a byte; -1 when it could not be made.
int connect_idle(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::uint64_t counter(const json::object& status, const char* key) { return status.at(key).to_number<std::uint64_t>(); }

constexpr int kFlood = 2000;

// One SSH session of a core with the given hard descriptor limit, and a saved forward on it.
struct Flooded {
  peers::TempDir tmp;
  std::unique_ptr<peers::Sshd> sshd;
  std::unique_ptr<Core> core;
  std::unique_ptr<Page> page;
  std::string profile, session;

  explicit Flooded(int hard_limit) {
    // The flood's own descriptors live in this process (and in the sshd it starts).
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &own);
    sshd = std::make_unique<peers::Sshd>(tmp.file("sshd"), peers::Sshd::Options{.keys = "ed25519"});
    core = std::make_unique<Core>(tmp.path, std::vector<std::pair<std::string, std::string>>{}, hard_limit);
    if (!core->wait_ready()) return;
    page = std::make_unique<Page>(*core);
    const auto user = peers::test_user();
    profile = save_password_profile(*page, sshd->port, user.name);
    session = connect_ssh(*page, profile, user.password, 1);
  }
  bool ready() const { return page && !session.empty(); }

  // Saves and starts a forward ("kind", bind port, target port); its ids for tunnel calls.
  std::string start(const std::string& kind, int bind_port, int target_port = 0) {
    std::string draft = R"({"draft":{"profileId":")" + profile + R"(","name":"flood","kind":")" + kind +
                        R"(","bindHost":"127.0.0.1","bindPort":)" + std::to_string(bind_port);
    if (target_port != 0) draft += R"(,"targetHost":"127.0.0.1","targetPort":)" + std::to_string(target_port);
    const std::string tunnel(page->value("tunnel_save", draft + "}}").as_object().at("id").as_string());
    const std::string ids = R"({"sessionId":")" + session + R"(","tunnelId":")" + tunnel + R"("})";
    const auto started = page->call("tunnel_start", ids);
    EXPECT_EQ(started.at("ok"), true) << json::serialize(started);
    return ids;
  }

  // The page reloads: a new connection to the bridge, answered within `bound`; a local listing
  // works.
  void expect_room_to_work(std::chrono::seconds bound) {
    page.reset();
    const auto reload = std::chrono::steady_clock::now();
    page = std::make_unique<Page>(*core);
    EXPECT_EQ(page->call("app_info", "{}").at("ok"), true);
    EXPECT_LT(std::chrono::steady_clock::now() - reload, bound);
    const auto listed = page->call("local_list", R"({"path":)" + json_text(tmp.path) + "}");
    EXPECT_EQ(listed.at("ok"), true) << json::serialize(listed);
  }
};

TEST(Descriptors, AFloodOfForwardedConnectionsLeavesThePageAndTheCoreRoomToWork) {
  Flooded f(4096);
  ASSERT_TRUE(f.ready()) << f.core->stderr_text();
  const int port = peers::free_port();
  const std::string ids = f.start("dynamic", port);
  auto& page = f.page;
  const std::string& session = f.session;

  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i)
    if (const int s = connect_idle(port); s >= 0) flood.push_back(s);
  EXPECT_EQ(flood.size(), static_cast<std::size_t>(kFlood));

  // The forward has taken what it holds and refused the rest: its status says so.
  json::object status;
  for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    auto all = page->value("tunnel_status", R"({"sessionId":")" + session + R"("})").as_array();
    status = all.at(0).as_object().at("status").as_object();
    if (counter(status, "totalConnections") == kFlood) break;
    std::this_thread::sleep_for(20ms);  // the forward accepts at its own pace
  }
  EXPECT_EQ(counter(status, "totalConnections"), static_cast<std::uint64_t>(kFlood));
  EXPECT_GT(counter(status, "failedConnections"), 0u);
  EXPECT_EQ(counter(status, "activeConnections") + counter(status, "failedConnections"), static_cast<std::uint64_t>(kFlood));

  // What shows the cap here is the count of refused connections above; the reload only has to
  // get in (2 s was taken 6.3 s under the sanitizers on a loaded machine).
  f.expect_room_to_work(60s);
  for (const int s : flood) ::close(s);
}

// The server's end of a remote forward flooded by the users of the server (or the server itself):
// every connection the core carries holds a socket to the target here, so the core carries its
// share and the server's further channels are refused, which ends their clients' connections.
TEST(Descriptors, AFloodThroughARemoteForwardLeavesThePageAndTheCoreRoomToWork) {
  constexpr std::size_t kCarried = 1024;
  Flooded f(1536);
  ASSERT_TRUE(f.ready()) << f.core->stderr_text();
  // The target: a listener of this process that takes every connection and holds it.
  const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(target, 4096), 0);
  socklen_t len = sizeof a;
  ::getsockname(target, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> taken{0};
  std::vector<int> held;
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{target, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (const int c = ::accept4(target, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) {
        held.push_back(c);
        ++taken;
      }
    }
  });
  const int port = peers::free_port();
  f.start("remote", port, ntohs(a.sin_port));

  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i)
    if (const int s = connect_idle(port); s >= 0) flood.push_back(s);
  EXPECT_EQ(flood.size(), static_cast<std::size_t>(kFlood));

  // Every connection is either carried to the target or ended by the server on our refusal.
  std::size_t ended = 0;
  for (int round = 0; round < 6000 && taken + ended < flood.size(); ++round) {
    ended = 0;
    for (const int s : flood) {
      pollfd p{s, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) ++ended;
    }
    std::this_thread::sleep_for(20ms);  // the server opens its channels at its own pace
  }
  EXPECT_EQ(taken.load(), kCarried);
  EXPECT_EQ(ended, flood.size() - kCarried);

  // What shows the cap here is the count above; the reload only has to get in (with 1,024
  // connections carried it took 4 s under the sanitizers on a loaded machine).
  f.expect_room_to_work(60s);
  for (const int s : flood) ::close(s);
  stop = true;
  acceptor.join();
  for (const int c : held) ::close(c);
  ::close(target);
}

}  // namespace
}  // namespace mvk
