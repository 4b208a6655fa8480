// ssh_connect through the dispatcher against a real sshd: the reply reaches the page before any
// event of the session, a server that hangs up during authentication is a lost connection, not a
// refused login, a prompted key is not trusted once another key was trusted for that host (and
// the same key trusted from two prompts is recorded once), a
// session the user closes lets go of every hop, ends even behind input nobody reads and is never
// reconnected, and a jump host that dies under a session is a lost connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "platform/credentials.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/test_channel.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "ssh/target.hpp"
#include "storage/audit_repository.hpp"
#include "storage/known_host_repository.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage.hpp"

namespace mvk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's end of one onEvent channel; the test adds "REPLY" when the command's reply arrives.
class Events final : public RecordingChannel {
 public:
  void note(std::string text) { push(std::move(text)); }
};

std::string dump(const std::vector<std::string>& messages) {
  std::string out;
  for (const auto& m : messages) out += m.substr(0, 160) + "\n";
  return out;
}

struct SshConnect : ::testing::Test {
  peers::TempDir tmp;
  Runtime runtime{2, 2};
  std::unique_ptr<AppState> state;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::string key;

  void SetUp() override {
    DefaultPaths paths{fs::path(tmp.path) / "downloads", fs::path(tmp.path) / "logs"};
    state = std::make_unique<AppState>(*storage::open_storage(tmp.file("m.db")), paths, tmp.path, platform::open_credential_store());
    dispatcher = std::make_unique<CommandDispatcher>(*state, runtime.io());
    register_all_commands(*dispatcher);
    key = peers::make_key(tmp.file("id"), "ed25519");
  }
  void TearDown() override {
    wait_sessions_gone();
    // A session leaves the registry before its task's last steps (its transfers cancelled, its
    // log closed): the state goes only once every task has let it go, as at quit.
    EXPECT_TRUE(end_every_session(*state, 10s));
    dispatcher.reset();
    state.reset();
  }

  core::Uuid profile(int port, std::optional<core::Uuid> jump = std::nullopt, bool auto_reconnect = false) {
    core::ProfileDraft d;
    d.name = "p" + std::to_string(port);
    d.jump_profile_id = jump;
    d.auto_reconnect = auto_reconnect;
    d.host = "127.0.0.1";
    d.port = static_cast<std::uint16_t>(port);
    d.username = peers::test_user().name;
    d.auth = core::AuthConfig{core::AuthKind::PublicKey, key};
    d.environment = "DEV";
    auto id = core::Uuid::new_v4();
    auto saved = storage::save_profile(*state->storage, id, d, std::nullopt, false);
    EXPECT_TRUE(saved);
    return id;
  }

  // Runs a command whose onEvent channel is `events` (id 1); its reply is noted there as "REPLY".
  Outcome call(std::string_view name, const std::string& args, const std::shared_ptr<Events>& events) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    EXPECT_TRUE(dispatcher->dispatch(name, *core::json::parse(args), [events](long) -> ChannelPtr { return events; },
                                     [&](Outcome o) {
                                       if (events) events->note("REPLY");
                                       done.set_value(std::move(o));
                                     }));
    return outcome.get();
  }
  Outcome connect(const core::Uuid& id, const std::shared_ptr<Events>& events) {
    auto o = call("ssh_connect", R"({"profileId":")" + id.to_string() + R"(","size":{"cols":80,"rows":24},"onEvent":1})", events);
    if (o.ok) sessions.push_back(*core::Uuid::parse(std::string(core::json::parse(o.json)->as_string())));
    return o;
  }
  // Every session started here has ended and left the registry.
  std::vector<core::Uuid> sessions;
  void wait_sessions_gone() {
    for (const auto& id : sessions)
      for (int i = 0; i < 1000 && state->sessions.find(id); ++i) std::this_thread::sleep_for(10ms);
  }
  // The n-th message (from 0) holding `text`, once it has come; "" when it did not come within `limit`.
  static std::string nth(const std::shared_ptr<Events>& events, const std::string& text, int n,
                         std::chrono::milliseconds limit = 30s) {
    std::string found;
    events->wait(
        [&](const std::vector<std::string>& m) {
          int seen = 0;
          for (const auto& e : m)
            if (e.find(text) != std::string::npos && seen++ == n) {
              found = e;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  // Trusts the keys of the first `count` host-key prompts, in order.
  void trust_prompts(const std::shared_ptr<Events>& events, int count) {
    for (int i = 0; i < count; ++i) {
      const auto prompt = nth(events, R"("type":"hostKeyPrompt")", i);
      ASSERT_NE(prompt, "") << dump(events->messages());
      respond(prompt, true);
    }
  }
  // Waits until no process serves a connection of `sshd` any more.
  static bool connections_gone(const peers::Sshd& sshd) {
    for (int i = 0; i < 400; ++i) {
      if (peers::descendants(sshd.pid).empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void respond(const std::string& prompt_event, bool accept) {
    auto v = *core::json::parse(prompt_event);
    std::string id(v.as_object().at("requestId").as_string());
    auto o = call("hostkey_respond", R"({"requestId":")" + id + R"(","accept":)" + (accept ? "true" : "false") + "}", nullptr);
    ASSERT_TRUE(o.ok) << o.json;
  }
};

TEST_F(SshConnect, TheReplyComesBeforeEveryEventAlsoForAFastFailure) {
  auto settings = settings_snapshot(*state);
  settings.logging.log_all_sessions = true;  // the first event is `logging`, sent at once
  state->settings.replace(settings);
  int closed;
  {
    peers::Sshd gone(tmp.file("gone"), {.keys = "ed25519"});
    closed = gone.port;
  }
  const auto refused = profile(closed);
  for (int i = 0; i < 10; ++i) {
    auto events = std::make_shared<Events>();
    auto o = connect(refused, events);
    ASSERT_TRUE(o.ok) << o.json;
    ASSERT_TRUE(events->wait_message(R"("type":"failed")")) << dump(events->messages());
    auto seen = events->messages();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "REPLY") << dump(seen);
    EXPECT_NE(seen.at(1).find(R"("type":"logging")"), std::string::npos) << dump(seen);
    EXPECT_NE(events->find(R"("code":"CONNECT_FAILED")"), "") << dump(seen);
  }
}

TEST_F(SshConnect, AServerThatHangsUpDuringAuthenticationIsALostConnectionNotARefusal) {
  // Its login grace time runs out while the host-key prompt waits.
  peers::Sshd grace(tmp.file("grace"), {.keys = "ed25519", .config = {"LoginGraceTime 1"}});
  grace.authorize(peers::read_file(key + ".pub"));
  {
    auto events = std::make_shared<Events>();
    ASSERT_TRUE(connect(profile(grace.port), events).ok);
    ASSERT_TRUE(events->wait_message(R"("type":"hostKeyPrompt")")) << dump(events->messages());
    // The server has given up on the login when the connection's processes are gone.
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = peers::descendants(grace.pid).empty();
      if (!gone) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(gone) << peers::read_file(grace.dir + "/sshd.log");
    respond(events->find(R"("type":"hostKeyPrompt")"), true);
    ASSERT_TRUE(events->wait_message(R"("type":"failed")")) << dump(events->messages());
    const auto failed = events->find(R"("type":"failed")");
    EXPECT_NE(failed.find(R"("code":"HANDSHAKE_FAILED")"), std::string::npos) << failed;
    EXPECT_NE(failed.find("the connection was lost during authentication"), std::string::npos) << failed;
  }

  // Its connection's process dies while the prompt waits.
  peers::Sshd dies(tmp.file("dies"), {.keys = "ed25519"});
  dies.authorize(peers::read_file(key + ".pub"));
  {
    auto events = std::make_shared<Events>();
    ASSERT_TRUE(connect(profile(dies.port), events).ok);
    ASSERT_TRUE(events->wait_message(R"("type":"hostKeyPrompt")")) << dump(events->messages());
    auto children = peers::descendants(dies.pid);
    ASSERT_FALSE(children.empty());
    for (pid_t c : children) ::kill(c, SIGKILL);
    respond(events->find(R"("type":"hostKeyPrompt")"), true);
    ASSERT_TRUE(events->wait_message(R"("type":"failed")")) << dump(events->messages());
    const auto failed = events->find(R"("type":"failed")");
    EXPECT_NE(failed.find(R"("code":"HANDSHAKE_FAILED")"), std::string::npos) << failed;
  }

  // A real refusal stays one: the key is not authorised there.
  peers::Sshd strict(tmp.file("strict"), {.keys = "ed25519"});
  {
    auto events = std::make_shared<Events>();
    ASSERT_TRUE(connect(profile(strict.port), events).ok);
    ASSERT_TRUE(events->wait_message(R"("type":"hostKeyPrompt")")) << dump(events->messages());
    respond(events->find(R"("type":"hostKeyPrompt")"), true);
    ASSERT_TRUE(events->wait_message(R"("type":"failed")")) << dump(events->messages());
    const auto failed = events->find(R"("type":"failed")");
    EXPECT_NE(failed.find(R"("code":"AUTH_FAILED")"), std::string::npos) << failed;
  }
}

TEST_F(SshConnect, ASessionClosedAtAHostKeyPromptLetsGoOfEveryHopItOpened) {
  // The servers would keep a login that nobody ends for two minutes.
  peers::Sshd bastion(tmp.file("bastion"), {.keys = "ed25519"});
  peers::Sshd target(tmp.file("target"), {.keys = "ed25519"});
  bastion.authorize(peers::read_file(key + ".pub"));
  target.authorize(peers::read_file(key + ".pub"));
  const auto via = profile(bastion.port);
  const auto behind = profile(target.port, via);
  struct Case {
    const char* what;
    core::Uuid profile;
    int prompts_answered;
  };
  const Case cases[] = {{"direct, at its own prompt", profile(target.port), 0},
                        {"through a jump host, at the target's prompt", behind, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(storage::forget_known_host(*state->storage, "127.0.0.1", static_cast<std::uint16_t>(bastion.port)));
    ASSERT_TRUE(storage::forget_known_host(*state->storage, "127.0.0.1", static_cast<std::uint16_t>(target.port)));
    auto events = std::make_shared<Events>();
    auto o = connect(c.profile, events);
    ASSERT_TRUE(o.ok) << o.json;
    trust_prompts(events, c.prompts_answered);
    ASSERT_NE(nth(events, R"("type":"hostKeyPrompt")", c.prompts_answered), "") << dump(events->messages());
    ASSERT_FALSE(peers::descendants(target.pid).empty());
    auto closed = call("session_close", R"({"sessionId":")" + sessions.back().to_string() + R"("})", nullptr);
    ASSERT_TRUE(closed.ok) << closed.json;
    EXPECT_TRUE(connections_gone(target)) << peers::read_file(target.dir + "/sshd.log");
    EXPECT_TRUE(connections_gone(bastion)) << peers::read_file(bastion.dir + "/sshd.log");
    EXPECT_EQ(events->find(R"("type":"failed")"), "") << dump(events->messages());
  }
}

TEST_F(SshConnect, ASessionClosedByTheUserIsNotReconnectedWhenItsConnectionDropsBeforeTheCloseWentThrough) {
  peers::Sshd sshd(tmp.file("sshd"), {.keys = "ed25519"});
  sshd.authorize(peers::read_file(key + ".pub"));
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(connect(profile(sshd.port, std::nullopt, true), events).ok);
  ASSERT_TRUE(events->wait_message(R"("type":"hostKeyPrompt")")) << dump(events->messages());
  respond(events->find(R"("type":"hostKeyPrompt")"), true);
  ASSERT_TRUE(events->wait_message(R"("type":"output")")) << dump(events->messages());
  const std::string sid = sessions.back().to_string();

  // The server stops reading: typed input beyond its window waits in the session, ahead of the
  // close the user asks for next. Then the connection drops.
  auto serving = peers::descendants(sshd.pid);
  ASSERT_FALSE(serving.empty());
  for (pid_t p : serving) ::kill(p, SIGSTOP);
  const std::string mib(1u << 20, 'x');
  const std::string data = core::base64_encode(mib);
  for (int i = 0; i < 4; ++i) {
    auto w = call("session_write", R"({"sessionId":")" + sid + R"(","data":")" + data + R"("})", nullptr);
    ASSERT_TRUE(w.ok) << w.json;
  }
  ASSERT_TRUE(call("session_close", R"({"sessionId":")" + sid + R"("})", nullptr).ok);
  for (pid_t p : serving) ::kill(p, SIGKILL);

  ASSERT_TRUE(events->wait([](const std::vector<std::string>& m) {
    for (const auto& e : m)
      if (e.find(R"("type":"exited")") != std::string::npos || e.find(R"("type":"failed")") != std::string::npos ||
          e.find(R"("type":"reconnecting")") != std::string::npos)
        return true;
    return false;
  })) << dump(events->messages());
  EXPECT_EQ(events->find(R"("type":"reconnecting")"), "") << dump(events->messages());
  EXPECT_NE(events->find(R"("type":"exited")"), "") << dump(events->messages());
  wait_sessions_gone();
  EXPECT_FALSE(state->sessions.find(sessions.back()));
}

TEST_F(SshConnect, ASessionClosedWhileItsInputWaitsForAProgramThatNeverReadsEndsAtOnce) {
  peers::Sshd sshd(tmp.file("sshd"), {.keys = "ed25519"});
  sshd.authorize(peers::read_file(key + ".pub"));
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(connect(profile(sshd.port), events).ok);
  ASSERT_TRUE(events->wait_message(R"("type":"hostKeyPrompt")")) << dump(events->messages());
  respond(events->find(R"("type":"hostKeyPrompt")"), true);
  ASSERT_TRUE(events->wait_message(R"("state":"READY")")) << dump(events->messages());
  const std::string sid = sessions.back().to_string();
  auto write = [&](std::string_view text) {
    auto w = call("session_write", R"({"sessionId":")" + sid + R"(","data":")" + core::base64_encode(text) + R"("})", nullptr);
    ASSERT_TRUE(w.ok) << w.json;
  };

  // The shell becomes a program that never reads its terminal: a paste larger than the server's
  // window stays unsent, and the user's close queues behind it.
  write("stty -echo; exec sleep 3600\n");
  bool sleeping = false;
  for (int i = 0; i < 400 && !sleeping; ++i) {
    sleeping = !peers::descendants_named(sshd.pid, "sleep").empty();
    if (!sleeping) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(sleeping) << dump(events->messages());
  std::string lines;
  while (lines.size() < (1u << 20)) lines += std::string(63, 'x') + "\n";
  for (int i = 0; i < 4; ++i) write(lines);
  ASSERT_TRUE(call("session_close", R"({"sessionId":")" + sid + R"("})", nullptr).ok);

  ASSERT_NE(nth(events, R"("type":"exited")", 0, 20s), "") << dump(events->messages());
  EXPECT_NE(events->find(R"("state":"CLOSING")"), "");
  EXPECT_TRUE(connections_gone(sshd)) << peers::read_file(sshd.dir + "/sshd.log");
}

TEST_F(SshConnect, ASessionThroughAJumpHostWhoseJumpConnectionDiesIsALostConnection) {
  peers::Sshd bastion(tmp.file("bastion"), {.keys = "ed25519"});
  peers::Sshd target(tmp.file("target"), {.keys = "ed25519"});
  bastion.authorize(peers::read_file(key + ".pub"));
  target.authorize(peers::read_file(key + ".pub"));
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(connect(profile(target.port, profile(bastion.port)), events).ok);
  trust_prompts(events, 2);  // the jump host's key, then the target's
  ASSERT_TRUE(events->wait_message(R"("state":"READY")")) << dump(events->messages());
  for (pid_t p : peers::descendants(bastion.pid)) ::kill(p, SIGKILL);
  ASSERT_NE(nth(events, R"("type":"failed")", 0, 20s), "") << dump(events->messages());
  EXPECT_NE(events->find(R"("code":"CONNECTION_LOST")"), "") << dump(events->messages());
  EXPECT_TRUE(connections_gone(target)) << peers::read_file(target.dir + "/sshd.log");
}

// A terminal opened through ssh_connect on a server that answers keep-alives "unimplemented"
// (tinysshd): the idle session outlives several keep-alive intervals, and when the server stops
// answering, the session fails as a lost connection.
TEST_F(SshConnect, AnIdleTerminalOnAServerThatAnswersKeepAlivesUnimplementedStaysUntilTheServerStops) {
  constexpr auto kInterval = 1200ms;  // libssh re-exchanges keys at most once a second
  struct Shortened {
    Shortened() { ssh::set_keepalive_interval(kInterval); }
    ~Shortened() { ssh::set_keepalive_interval(0ms); }
  } shortened;
  peers::Tinysshd tiny(tmp.file("tiny"));
  tiny.authorize(key + ".pub");
  auto events = std::make_shared<Events>();
  ASSERT_TRUE(connect(profile(tiny.port), events).ok);
  trust_prompts(events, 1);
  ASSERT_TRUE(events->wait_message(R"("state":"READY")")) << dump(events->messages());
  // A measuring window of seven intervals (without an answer the third unanswered one, five
  // intervals in, ends the connection), not a wait for an event.
  std::this_thread::sleep_for(7 * kInterval);
  EXPECT_EQ(events->find(R"("type":"failed")"), "") << dump(events->messages());

  std::vector<pid_t> stopped = peers::descendants(tiny.pid);
  stopped.insert(stopped.begin(), tiny.pid);
  for (pid_t p : stopped) ::kill(p, SIGSTOP);
  const auto failed = nth(events, R"("type":"failed")", 0, 20s);
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  ASSERT_NE(failed, "") << dump(events->messages());
  EXPECT_NE(failed.find(R"("code":"CONNECTION_LOST")"), std::string::npos) << failed;
}

TEST_F(SshConnect, APromptedKeyIsRefusedWhenAnotherKeyWasTrustedForTheHostMeanwhile) {
  // Two sessions of one profile meet its new host at once; between the two connections the
  // server on that port is replaced by one with a key of another kind (the first connection
  // stays with the old server's process).
  auto first = std::make_unique<peers::Sshd>(tmp.file("first"), peers::Sshd::Options{.keys = "ed25519"});
  first->authorize(peers::read_file(key + ".pub"));
  const int port = first->port;
  const auto id = profile(port);
  auto one = std::make_shared<Events>();
  ASSERT_TRUE(connect(id, one).ok);
  ASSERT_TRUE(one->wait_message(R"("type":"hostKeyPrompt")")) << dump(one->messages());
  first.reset();
  peers::Sshd second(tmp.file("second"), {.port = port, .keys = "ecdsa256"});
  second.authorize(peers::read_file(key + ".pub"));
  auto two = std::make_shared<Events>();
  ASSERT_TRUE(connect(id, two).ok);
  ASSERT_TRUE(two->wait_message(R"("type":"hostKeyPrompt")")) << dump(two->messages());
  EXPECT_NE(two->find(R"("type":"hostKeyPrompt")").find("ecdsa-sha2-nistp256"), std::string::npos);

  // The first answer trusts the ed25519 key; the second, given to a prompt for a host that had
  // no key when it was shown, no longer stands: the other key is a changed key now.
  respond(one->find(R"("type":"hostKeyPrompt")"), true);
  ASSERT_TRUE(one->wait_message(R"("state":"READY")")) << dump(one->messages());
  respond(two->find(R"("type":"hostKeyPrompt")"), true);
  ASSERT_TRUE(two->wait_message(R"("type":"failed")")) << dump(two->messages());
  EXPECT_EQ(two->find(R"("state":"READY")"), "") << dump(two->messages());
  auto known = storage::known_hosts_for_endpoint(*state->storage, "127.0.0.1", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(known);
  ASSERT_EQ(known->size(), 1u);
  EXPECT_EQ(known->at(0).algorithm, "ssh-ed25519");
  for (const auto& s : sessions) call("session_close", R"({"sessionId":")" + s.to_string() + R"("})", nullptr);
}

TEST_F(SshConnect, TheSameNewKeyTrustedFromTwoPromptsAtOnceIsTrustedAndAuditedOnce) {
  peers::Sshd sshd(tmp.file("sshd"), {.keys = "ed25519"});
  sshd.authorize(peers::read_file(key + ".pub"));
  const auto id = profile(sshd.port);
  auto one = std::make_shared<Events>(), two = std::make_shared<Events>();
  ASSERT_TRUE(connect(id, one).ok);
  ASSERT_TRUE(connect(id, two).ok);
  ASSERT_TRUE(one->wait_message(R"("type":"hostKeyPrompt")")) << dump(one->messages());
  ASSERT_TRUE(two->wait_message(R"("type":"hostKeyPrompt")")) << dump(two->messages());
  respond(one->find(R"("type":"hostKeyPrompt")"), true);
  ASSERT_TRUE(one->wait_message(R"("state":"READY")")) << dump(one->messages());
  respond(two->find(R"("type":"hostKeyPrompt")"), true);
  ASSERT_TRUE(two->wait_message(R"("state":"READY")")) << dump(two->messages());
  auto known = storage::known_hosts_for_endpoint(*state->storage, "127.0.0.1", static_cast<std::uint16_t>(sshd.port));
  ASSERT_TRUE(known);
  EXPECT_EQ(known->size(), 1u);
  auto records = storage::query_audit_log(*state->storage, "hostkey.trust", 50);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  for (const auto& s : sessions) call("session_close", R"({"sessionId":")" + s.to_string() + R"("})", nullptr);
}

}  // namespace
}  // namespace mvk::app
