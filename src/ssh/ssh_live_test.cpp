// The SSH client against real OpenSSH servers started through tests/peers/.

#include <gtest/gtest.h>

#include <chrono>

#include "peers/peers.hpp"
#include "ssh/test_support.hpp"

namespace mvk::ssh {
namespace {

using testing::Recorder;
using testing::TestRuntime;

std::string str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

struct Live : ::testing::Test {
  peers::TempDir tmp;
  peers::TestUser user = peers::test_user();
  TestRuntime rt;

  Hop password_hop(const peers::Sshd& d, const std::string& password, const std::string& name = "target") {
    return Hop{name, d.addr, static_cast<std::uint16_t>(d.port), user.name, PasswordAuth{SecretText(password)}};
  }
  Result<Connection> connect(const std::vector<Hop>& jumps, const Hop& target, Recorder& rec) {
    return rt.run(connect_ssh(rt.rt, jumps, target, rec.verifier(), rec.progress(), rec.notices()));
  }
  Result<ExecOutput> exec(const Connection& c, const std::string& cmd, std::size_t cap = 1 << 20) {
    return rt.run(exec_command(c, cmd, cap));
  }
};

TEST_F(Live, PasswordLoginExecAndFingerprint) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY",
                                                  "verify 127.0.0.1:" + std::to_string(d.port), "AUTHENTICATING"}));
  ASSERT_EQ(rec.keys.size(), 1u);
  EXPECT_EQ(rec.keys[0].algorithm, "ssh-ed25519");
  auto lf = peers::run({"ssh-keygen", "-lf", d.dir + "/host_ed25519.pub", "-E", "sha256"});
  EXPECT_EQ(lf.substr(lf.find(' ') + 1, 50), rec.keys[0].fingerprint);
  EXPECT_EQ(rec.keys[0].fingerprint.size(), 50u);

  auto out = exec(c.value(), "printf out; printf err >&2; exit 3");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(str(out->stdout_data), "out");
  EXPECT_EQ(str(out->stderr_data), "err");
  EXPECT_EQ(out->exit_status, 3u);
  EXPECT_FALSE(out->exit_signal);
  EXPECT_FALSE(out->truncated);
  rt.run(c->disconnect());
  EXPECT_FALSE(c->alive());
}

TEST_F(Live, ExecCapsTruncationAndSignals) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  struct Case {
    std::string cmd;
    std::size_t cap;
    std::string out, err;
    bool truncated;
  };
  for (const auto& k : std::vector<Case>{
           {"printf 12345", 5, "12345", "", false},
           {"printf 123456", 5, "12345", "", true},
           {"printf 12345; printf abcdef >&2", 5, "12345", "abcde", true},
           {"printf x", 0, "", "", true},
           {"true", 0, "", "", false},
       }) {
    auto out = exec(c.value(), k.cmd, k.cap);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(str(out->stdout_data), k.out) << k.cmd;
    EXPECT_EQ(str(out->stderr_data), k.err) << k.cmd;
    EXPECT_EQ(out->truncated, k.truncated) << k.cmd;
  }
  // Large output through the window, kept whole.
  auto big = exec(c.value(), "head -c 3000000 /dev/zero", 4000000);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->stdout_data.size(), 3000000u);
  EXPECT_EQ(big->exit_status, 0u);

  for (const auto& [sig, text] : std::vector<std::pair<std::string, std::string>>{{"TERM", "TERM"}, {"USR2", "Custom(\"USR2\")"}}) {
    auto out = exec(c.value(), "kill -" + sig + " $$");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exit_signal, text);
    EXPECT_FALSE(out->exit_status);
  }
}

TEST_F(Live, RefusedPasswordAndRefusedHostKey) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  {
    Recorder rec;
    auto c = connect({}, password_hop(d, "wrong"), rec);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, SshError::Kind::AuthFailed);
    Recorder empty;
    auto e = connect({}, password_hop(d, ""), empty);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, SshError::Kind::AuthFailed);
  }
  auto attempts = [&] {
    auto log = peers::read_file(d.dir + "/sshd.log");
    std::size_t n = 0;
    for (auto p = log.find("Failed password"); p != std::string::npos; p = log.find("Failed password", p + 1)) ++n;
    return n;
  };
  const auto before = attempts();
  Recorder rec;
  rec.reject = HostKeyRejection::Mismatch;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "host key not accepted (Mismatch)");
  EXPECT_EQ(rec.events.back(), "verify 127.0.0.1:" + std::to_string(d.port));  // never reached AUTHENTICATING
  EXPECT_EQ(attempts(), before);
}

TEST_F(Live, UnreachableTargetsGiveTheirErrorKinds) {
  Recorder rec;
  // A port nobody listens on.
  int closed_port;
  {
    peers::Sshd d(tmp.file("gone"), {.keys = "ed25519"});
    closed_port = d.port;
  }
  Hop h{"x", "127.0.0.1", static_cast<std::uint16_t>(closed_port), user.name, PasswordAuth{}};
  auto c = connect({}, h, rec);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, SshError::Kind::TcpConnect);
  EXPECT_EQ(c.error().message(), "TCP connection failed: 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused");

  h.host = "no-such-host.invalid";
  auto r = connect({}, h, rec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SshError::Kind::Resolve);
}

}  // namespace
}  // namespace mvk::ssh
