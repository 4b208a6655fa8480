// The SSH client against real OpenSSH servers started through tests/peers/.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "peers/peers.hpp"
#include "ssh/relay_buffers.hpp"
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
  // Output of several windows on both streams (3.4 and 2 MB against libssh's 1.28 MB, the reads
  // that widen the window included), every byte in its place.
  auto big = exec(c.value(), "seq 1 500000; seq 1 300000 >&2", 16u << 20);
  ASSERT_TRUE(big.ok());
  std::string out_lines, err_lines;
  for (int i = 1; i <= 500000; ++i) (out_lines += std::to_string(i)) += '\n';
  for (int i = 1; i <= 300000; ++i) (err_lines += std::to_string(i)) += '\n';
  EXPECT_TRUE(str(big->stdout_data) == out_lines) << big->stdout_data.size() << " bytes of " << out_lines.size();
  EXPECT_TRUE(str(big->stderr_data) == err_lines) << big->stderr_data.size() << " bytes of " << err_lines.size();
  EXPECT_FALSE(big->truncated);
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
  peers::ClosedPort closed;
  const int closed_port = closed.port;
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

namespace mvk::ssh {
namespace {

using testing::Recorder;

struct Keys : Live {
  Hop key_hop(const peers::Sshd& d, const std::string& path, std::optional<std::string> pass) {
    std::optional<SecretText> p;
    if (pass) p = SecretText(*pass);
    return Hop{"k", d.addr, static_cast<std::uint16_t>(d.port), user.name, KeyFileAuth{path, p}};
  }
  Hop agent_hop(const peers::Sshd& d) { return Hop{"a", d.addr, static_cast<std::uint16_t>(d.port), user.name, AgentAuth{}}; }
};

TEST_F(Keys, EveryTypeAndFormatWithRightMissingAndWrongPassphrase) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  struct Case {
    std::string type;
    int bits;
    std::string format;  // ssh-keygen -m
    std::string header;  // what the file starts with
  };
  const std::vector<Case> cases{
      {"ed25519", 0, "", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"rsa", 2048, "", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"ecdsa", 256, "", "-----BEGIN OPENSSH PRIVATE KEY-----"},
      {"rsa", 2048, "PEM", "-----BEGIN RSA PRIVATE KEY-----"},
      {"ecdsa", 384, "PEM", "-----BEGIN EC PRIVATE KEY-----"},
      {"ecdsa", 521, "PKCS8", "-----BEGIN "},
      {"rsa", 2048, "PKCS8", "-----BEGIN "},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (bool encrypted : {false, true}) {
      const std::string label = c.type + "/" + (c.format.empty() ? "openssh" : c.format) + (encrypted ? "/encrypted" : "");
      auto path = peers::make_key(tmp.file("key" + std::to_string(n++)), c.type, c.bits, encrypted ? "pass phrase" : "", c.format);
      ASSERT_EQ(peers::read_file(path).rfind(c.header, 0), 0u) << label;
      d.authorize(peers::read_file(path + ".pub"));
      Recorder rec;
      auto ok = connect({}, key_hop(d, path, encrypted ? std::optional<std::string>("pass phrase") : std::nullopt), rec);
      EXPECT_TRUE(ok.ok()) << label << ": " << (ok.ok() ? "" : ok.error().message());
      if (!encrypted) continue;
      for (auto pass : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
        Recorder r2;
        auto bad = connect({}, key_hop(d, path, pass), r2);
        ASSERT_FALSE(bad.ok()) << label;
        EXPECT_EQ(bad.error().kind, SshError::Kind::KeyLoad) << label << ": " << bad.error().message();
      }
    }
  }
}

TEST_F(Keys, Ed25519InPkcs8PlainAndPbes2) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  const auto plain = tmp.file("e8.pem"), enc = tmp.file("e8enc.pem");
  peers::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", plain});
  peers::run({"openssl", "pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", plain, "-out", enc, "-passout", "pass:pkcs8 pass"});
  ASSERT_EQ(peers::read_file(plain).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(peers::read_file(enc).rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  // ssh-keygen does not read this form: build the public key line from the raw key.
  auto der = peers::run({"openssl", "pkey", "-in", plain, "-pubout", "-outform", "DER"});
  ASSERT_GE(der.size(), 32u);
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + der.substr(der.size() - 32);
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()))));
  d.authorize("ssh-ed25519 " + b64);
  struct Case {
    std::string path;
    std::optional<std::string> pass;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{plain, std::nullopt, true},
                                         {enc, "pkcs8 pass", true},
                                         {enc, std::nullopt, false},
                                         {enc, "wrong", false}}) {
    Recorder rec;
    auto r = connect({}, key_hop(d, c.path, c.pass), rec);
    EXPECT_EQ(r.ok(), c.ok) << c.path << (r.ok() ? "" : ": " + r.error().message());
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error().kind, SshError::Kind::KeyLoad);
    }
  }
}

TEST_F(Keys, PuttyFilesVersionTwoAndThree) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  std::ofstream(tmp.file("pass")) << "putty pass";
  int n = 0;
  for (const auto& [type, bits] : std::vector<std::pair<std::string, int>>{{"ed25519", 0}, {"rsa", 2048}, {"ecdsa", 256}}) {
    auto src = peers::make_key(tmp.file("src" + std::to_string(n)), type, bits);
    d.authorize(peers::read_file(src + ".pub"));
    for (const std::string version : {"2", "3"}) {
      for (bool encrypted : {false, true}) {
        auto out = tmp.file("k" + std::to_string(n++) + ".ppk");
        std::vector<std::string> argv{"puttygen", src, "-O", "private", "-o", out, "--ppk-param", "version=" + version};
        if (encrypted) argv.insert(argv.end(), {"--new-passphrase", tmp.file("pass")});
        peers::run(argv);
        const std::string label = type + " v" + version + (encrypted ? " encrypted" : "");
        ASSERT_EQ(peers::read_file(out).rfind("PuTTY-User-Key-File-" + version, 0), 0u) << label;
        Recorder rec;
        auto ok = connect({}, key_hop(d, out, encrypted ? std::optional<std::string>("putty pass") : std::nullopt), rec);
        EXPECT_TRUE(ok.ok()) << label << ": " << (ok.ok() ? "" : ok.error().message());
        if (!encrypted) continue;
        for (auto pass : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
          Recorder r2;
          auto bad = connect({}, key_hop(d, out, pass), r2);
          ASSERT_FALSE(bad.ok());
          EXPECT_EQ(bad.error().kind, SshError::Kind::KeyLoad) << label;
        }
      }
    }
  }
}

TEST_F(Keys, KeyFilesThatCannotBeUsedFailBeforeAnythingIsSent) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  std::ofstream(tmp.file("latin1"), std::ios::binary) << "\xff\xfe not utf-8";
  std::ofstream(tmp.file("garbage")) << "-----BEGIN NOTHING-----\nabc\n";
  std::ofstream(tmp.file("big"), std::ios::binary) << std::string(1024 * 1024 + 1, 'a');
  // Legacy PEM encryption other than AES-128-CBC is not read, even with the right passphrase.
  auto rsa = peers::make_key(tmp.file("rsa"), "rsa", 2048, "", "PEM");
  peers::run({"openssl", "rsa", "-in", rsa, "-traditional", "-des3", "-passout", "pass:des pass", "-out", tmp.file("des3")});
  ASSERT_NE(peers::read_file(tmp.file("des3")).find("DEK-Info: DES-EDE3-CBC"), std::string::npos);
  struct Case {
    std::string path, text;
  };
  for (const auto& c : std::vector<Case>{
           {tmp.file("missing"), "could not load private key: No such file or directory"},
           {tmp.path, "could not load private key: not a regular file"},
           {tmp.file("latin1"), "could not load private key: stream did not contain valid UTF-8"},
           {tmp.file("big"), "could not load private key: the file is larger than 1 MiB"},
           {tmp.file("garbage"), "could not load private key: unrecognised or damaged private key"},
           {tmp.file("des3"), "could not load private key: unsupported PEM encryption (only AES-128-CBC is read)"},
       }) {
    Recorder rec;
    auto r = connect({}, key_hop(d, c.path, std::string("des pass")), rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(peers::read_file(d.dir + "/sshd.log").find("Failed publickey"), std::string::npos);
}

struct AgentEnv {
  explicit AgentEnv(const std::string& sock) {
    const char* old = std::getenv("SSH_AUTH_SOCK");
    if (old) saved = old;
    if (sock.empty()) unsetenv("SSH_AUTH_SOCK");
    else setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  }
  ~AgentEnv() {
    if (saved) setenv("SSH_AUTH_SOCK", saved->c_str(), 1);
    else unsetenv("SSH_AUTH_SOCK");
  }
  std::optional<std::string> saved;
};

TEST_F(Keys, AgentIdentitiesInOrderWithFallThroughAndCertificates) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  auto good = peers::make_key(tmp.file("good"), "ed25519");
  auto rsa = peers::make_key(tmp.file("rsa"), "rsa", 2048);
  auto stranger = peers::make_key(tmp.file("stranger"), "ed25519");
  auto confirm = peers::make_key(tmp.file("confirm"), "ecdsa", 256);
  d.authorize(peers::read_file(good + ".pub"));
  d.authorize(peers::read_file(rsa + ".pub"));
  d.authorize(peers::read_file(confirm + ".pub"));
  {
    peers::Agent a(tmp.file("a1"));
    AgentEnv env(a.socket);
    Recorder rec;
    auto r = connect({}, agent_hop(d), rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "SSH agent unavailable: SSH agent (SSH_AUTH_SOCK): SSH agent unavailable: the agent holds no identities");
    // A refused key, a key whose signature the agent refuses (confirmation cannot be given),
    // then an accepted one.
    a.add(stranger);
    a.add(confirm, {"-c"});
    a.add(rsa);
    Recorder ok;
    auto c = connect({}, agent_hop(d), ok);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
  }
  {
    peers::Agent a(tmp.file("a2"));
    AgentEnv env(a.socket);
    a.add(stranger);
    Recorder rec;
    auto r = connect({}, agent_hop(d), rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SshError::Kind::AuthFailed);
  }
  {
    AgentEnv env(tmp.file("no-agent.sock"));
    Recorder rec;
    auto r = connect({}, agent_hop(d), rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "SSH agent unavailable: SSH agent (SSH_AUTH_SOCK): SSH agent unavailable: " +
                                       tmp.file("no-agent.sock") + ": No such file or directory");
  }
  {
    // An agent that never answers (stopped) holds the step to the authentication limit, 30 s,
    // which the connection cannot shorten: this is the one test that waits for it.
    peers::Agent a(tmp.file("a4"));
    a.add(good);
    AgentEnv env(a.socket);
    ASSERT_EQ(::kill(a.pid, SIGSTOP), 0);
    Recorder rec;
    const auto asked = std::chrono::steady_clock::now();
    auto r = connect({}, agent_hop(d), rec);
    const auto took = std::chrono::steady_clock::now() - asked;
    ::kill(a.pid, SIGCONT);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SshError::Kind::AuthTimeout);
    EXPECT_EQ(r.error().message(), "authentication timed out");
    EXPECT_GE(took, std::chrono::seconds(30));
    EXPECT_LT(took, std::chrono::seconds(40));
  }
  // A certificate identity: its plain key is offered. A server that trusts the plain key accepts;
  // one that trusts only the certificate authority refuses.
  auto ca = peers::make_key(tmp.file("ca"), "ed25519");
  auto certified = peers::make_key(tmp.file("certified"), "ed25519");
  peers::run({"ssh-keygen", "-q", "-s", ca, "-I", "test", "-n", user.name, certified + ".pub"});
  peers::Sshd ca_only(tmp.file("ca_only"), {.keys = "ed25519", .config = {"TrustedUserCAKeys " + ca + ".pub"}});
  peers::Agent a(tmp.file("a3"));
  AgentEnv env(a.socket);
  a.add(certified);
  auto listed = peers::run({"env", "SSH_AUTH_SOCK=" + a.socket, "ssh-add", "-L"});
  ASSERT_NE(listed.find("-cert-v01@openssh.com"), std::string::npos);
  {
    Recorder rec;
    auto r = connect({}, agent_hop(ca_only), rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SshError::Kind::AuthFailed);
    // Control: OpenSSH's client presents the certificate and gets in.
    std::ofstream(tmp.file("cfg")) << "Host *\n StrictHostKeyChecking no\n UserKnownHostsFile /dev/null\n LogLevel ERROR\n BatchMode yes\n";
    EXPECT_EQ(peers::run({"env", "SSH_AUTH_SOCK=" + a.socket, "ssh", "-F", tmp.file("cfg"), "-p", std::to_string(ca_only.port),
                          user.name + "@127.0.0.1", "echo in"}),
              "in\n");
  }
  d.authorize(peers::read_file(certified + ".pub"));
  Recorder rec;
  auto r = connect({}, agent_hop(d), rec);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
}

}  // namespace
}  // namespace mvk::ssh

namespace mvk::ssh {
namespace {

using testing::Recorder;

struct Jumps : Live {
  Hop hop(const std::string& name, const std::string& host, int port, const std::string& key) {
    return Hop{name, host, static_cast<std::uint16_t>(port), user.name, KeyFileAuth{key, std::nullopt}};
  }
  bool settles(const std::vector<int>& ports, const std::string& ns = {}) {
    for (int i = 0; i < 1200; ++i) {
      if (peers::tcp_connections_to(ports, ns).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(Jumps, FiveJumpHostsToATargetOnlyTheLastJumpCanReach) {
  peers::JumpNet net;
  auto key = peers::make_key(tmp.file("id"), "ed25519");
  std::vector<std::unique_ptr<peers::Sshd>> loop;
  for (int i = 0; i < 4; ++i) loop.push_back(std::make_unique<peers::Sshd>(tmp.file("j" + std::to_string(i)), peers::Sshd::Options{.keys = "ed25519"}));
  peers::Sshd edge(tmp.file("edge"), {.addr = net.jump_addr, .port = 22, .netns = net.jump_ns, .keys = "ecdsa256"});
  peers::Sshd target(tmp.file("target"), {.addr = net.target_addr, .port = 22, .netns = net.target_ns, .keys = "rsa"});
  for (auto* d : {loop[0].get(), loop[1].get(), loop[2].get(), loop[3].get(), &edge, &target}) d->authorize(peers::read_file(key + ".pub"));

  std::vector<Hop> jumps;
  for (int i = 0; i < 4; ++i) jumps.push_back(hop("j" + std::to_string(i), "127.0.0.1", loop[i]->port, key));
  jumps.push_back(hop("edge", net.jump_addr, 22, key));
  const Hop t = hop("target", net.target_addr, 22, key);

  // Not reachable directly.
  {
    Recorder rec;
    auto direct = rt.run(connect_ssh(rt.rt, {}, Hop{"t", net.target_addr, 22, user.name, AgentAuth{}}, rec.verifier(), rec.progress()));
    ASSERT_FALSE(direct.ok());
    EXPECT_TRUE(direct.error().kind == SshError::Kind::TcpConnect || direct.error().kind == SshError::Kind::TcpTimeout)
        << direct.error().message();
  }

  Recorder rec;
  auto c = connect(jumps, t, rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  std::vector<std::string> expected;
  for (const auto& j : jumps) {
    expected.push_back("notice: Connecting via jump host " + j.name + " (" + user.name + "@" + j.host + ")");
    for (auto s : {"RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY"}) expected.push_back(s);
    expected.push_back("verify " + j.host + ":" + std::to_string(j.port));
    expected.push_back("AUTHENTICATING");
  }
  for (auto s : {"RESOLVING", "CONNECTING", "HANDSHAKE", "HOST_VERIFY"}) expected.push_back(s);
  expected.push_back("verify " + t.host + ":22");
  expected.push_back("AUTHENTICATING");
  EXPECT_EQ(rec.events, expected);
  ASSERT_EQ(rec.keys.size(), 6u);
  EXPECT_EQ(rec.keys[4].algorithm, "ecdsa-sha2-nistp256");
  EXPECT_EQ(rec.keys[5].algorithm, "ssh-rsa");

  auto out = exec(c.value(), "hostname -I 2>/dev/null || ip -4 -o addr show");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_NE(str(out->stdout_data).find(net.target_addr), std::string::npos) << str(out->stdout_data);

  // OpenSSH's client through the same hops.
  std::ofstream(tmp.file("cfg")) << "Host *\n StrictHostKeyChecking no\n UserKnownHostsFile /dev/null\n LogLevel ERROR\n BatchMode yes\n IdentityFile "
                                   << key << "\n IdentitiesOnly yes\n";
  std::string chain;
  for (const auto& j : jumps) chain += (chain.empty() ? "" : ",") + user.name + "@" + j.host + ":" + std::to_string(j.port);
  EXPECT_EQ(peers::run({"ssh", "-F", tmp.file("cfg"), "-J", chain, user.name + "@" + t.host, "echo via-openssh"}), "via-openssh\n");

  // Closing the target's connection closes the whole chain.
  std::vector<int> ports;
  for (auto& d : loop) ports.push_back(d->port);
  EXPECT_FALSE(peers::tcp_connections_to(ports).empty());
  c = Result<Connection>(SshError{});
  EXPECT_TRUE(settles(ports));
  EXPECT_TRUE(settles({22}, net.jump_ns));
  EXPECT_TRUE(settles({22}, net.target_ns));
}

TEST_F(Jumps, FailuresOfJumpHostsCarryTheirContext) {
  auto key = peers::make_key(tmp.file("id"), "ed25519");
  peers::Sshd bastion(tmp.file("b"), {.keys = "ed25519"});
  peers::Sshd strict(tmp.file("s"), {.keys = "ed25519", .config = {"AllowTcpForwarding no"}});
  bastion.authorize(peers::read_file(key + ".pub"));
  strict.authorize(peers::read_file(key + ".pub"));
  const Hop b = hop("bastion", "127.0.0.1", bastion.port, key);
  const Hop s = hop("strict", "127.0.0.1", strict.port, key);
  const Hop target = hop("target", "127.0.0.1", bastion.port, key);
  {
    // The jump host refuses to forward to the target: no prefix (the target is not a jump host).
    Recorder rec;
    auto r = connect({s}, target, rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SshError::Kind::TcpConnect);
    EXPECT_EQ(r.error().text.rfind("via jump host: could not open shell channel: ", 0), 0u) << r.error().text;
  }
  {
    // The same refusal when reaching the second of two jump hosts.
    Recorder rec;
    auto r = connect({s, b}, target, rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text.rfind("jump host bastion: via jump host: could not open shell channel: ", 0), 0u) << r.error().text;
  }
  {
    // The user refuses the first jump host's key: unchanged by the jump-host context.
    Recorder rec;
    rec.reject = HostKeyRejection::UserRejected;
    auto r = connect({b}, target, rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "host key not accepted (UserRejected)");
  }
  {
    peers::ClosedPort closed;
    Recorder rec;
    auto r = connect({hop("bastion", "127.0.0.1", closed.port, key)}, target, rec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "TCP connection failed: jump host bastion: 127.0.0.1:" + std::to_string(closed.port) + ": Connection refused");
  }
}

// The limit is the target's (15 s unless set, see the unit tests); a short one here, kept to
// the full second and not overrun by more than a loaded machine's delay.
TEST_F(Jumps, SilentAddressTimesOut) {
  peers::JumpNet net;
  net.drop(2222);
  Recorder rec;
  SshTarget t = target_from_hop(Hop{"silent", net.jump_addr, 2222, user.name, AgentAuth{}});
  t.tcp_timeout = std::chrono::seconds(2);
  const auto start = std::chrono::steady_clock::now();
  auto r = rt.run(connect_hop(rt.rt, t, rec.verifier(), rec.progress(), nullptr));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SshError::Kind::TcpTimeout);
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(12));
}

}  // namespace
}  // namespace mvk::ssh

namespace mvk::ssh {
namespace {

// A one-shot local target: reads until end-of-file, then answers "got:" + what it read and closes.
struct EchoAfterEof {
  int listener = -1;
  int port = 0;
  std::thread thread;
  EchoAfterEof() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      std::string reply = "got:" + got;
      [[maybe_unused]] auto w = ::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  ~EchoAfterEof() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
};

// Connects to 127.0.0.1:port, sends text, half-closes, reads the answer to the end.
std::string half_close_exchange(int port, const std::string& text) {
  const int s = peers::dial(port);
  if (s < 0) return "connect failed";
  [[maybe_unused]] auto w = ::write(s, text.data(), text.size());
  ::shutdown(s, SHUT_WR);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(s, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  return got;
}

TEST_F(Live, RemoteForwardRelaysBothWaysWithHalfClose) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto bound = rt.run(c->request_remote_forward("127.0.0.1", 0));
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  ASSERT_NE(bound.value(), 0);
  // No binding yet: the server's connection is refused and nothing is relayed.
  EXPECT_EQ(half_close_exchange(bound.value(), "nobody"), "");
  EchoAfterEof target;
  c->forwards().insert("127.0.0.1", bound.value(), {"127.0.0.1", static_cast<std::uint16_t>(target.port)});
  EXPECT_EQ(half_close_exchange(bound.value(), "hello through the forward"), "got:hello through the forward");
  // The relay, once ended, leaves its buffers in the pool for the next connection's relay.
  using detail::RelayBufferSize;
  auto pooled = [] {
    return detail::relay_buffers_kept(RelayBufferSize::First) > 0 && detail::relay_buffers_kept(RelayBufferSize::Write) > 0;
  };
  for (int i = 0; i < 3000 && !pooled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(pooled()) << "the relay's buffers did not reach the pool within a minute of its end";
  c->forwards().remove("127.0.0.1", bound.value());
  EXPECT_TRUE(rt.run(c->cancel_remote_forward("127.0.0.1", bound.value())).ok());
}

}  // namespace
}  // namespace mvk::ssh

namespace mvk::ssh {
namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// This process's TCP sockets whose far end is `port` on this host (the client side of each
// connection to a server listening there).
std::size_t our_sockets_to(int port) {
  std::set<std::string> inodes;
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote.ends_with(want)) inodes.insert("socket:[" + inode + "]");
  }
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (inodes.contains(std::filesystem::read_symlink(e.path(), ec).string())) ++n;
  }
  return n;
}

TEST_F(Live, AConnectCancelledAtAnyMomentLeavesNoSocketOpen) {
  using namespace boost::asio::experimental::awaitable_operators;
  peers::Sshd jump(tmp.file("j"), {.keys = "ed25519"});
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  const Hop target = password_hop(d, user.password), via = password_hop(jump, user.password, "jump");
  // Each connect is raced against a deadline a little later than the last one's, from before the
  // TCP connection (or the jump host's channel) to the handshake and beyond: some land between
  // the two, where the socket is made but not yet the session's. Direct, the first connection
  // to the target is ours; through the jump host, ours is to it and the relay's channel in it.
  struct Case {
    std::vector<Hop> jumps;
    int port;
    int step_us, steps;
  };
  for (const auto& c : {Case{{}, d.port, 30, 100}, Case{{via}, jump.port, 300, 100}}) {
    SCOPED_TRACE(c.jumps.empty() ? "direct" : "through a jump host");
    int connected = 0;
    for (int i = 0; i < c.steps; ++i) {
      auto made = rt.run([&]() -> Awaitable<bool> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::microseconds(i * c.step_us));
        auto r = co_await (connect_ssh(rt.rt, c.jumps, target, rec.verifier(), {}, {}) || t.async_wait(boost::asio::use_awaitable));
        co_return r.index() == 0 && std::get<0>(r).ok();
      }());
      connected += made ? 1 : 0;
    }
    // Every connection, cancelled or made and let go, is closed by this process.
    bool none = false;
    for (int i = 0; i < 3000 && !(none = our_sockets_to(c.port) == 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(none) << our_sockets_to(c.port) << " sockets still open a minute after the last connect (" << connected << " of "
                      << c.steps << " connected)";
  }
}

TEST_F(Live, SlowReaderHoldsTheSenderBack) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto opened = rt.run(c->open_session_channel());
  ASSERT_TRUE(opened.ok());
  Channel ch = std::move(opened.value());
  ASSERT_TRUE(rt.run(ch.request_exec("head -c 64M /dev/zero")).ok());
  const long before = rss_kib();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a measuring window, not a wait for an event
  EXPECT_LT(rss_kib() - before, 16 * 1024);  // the window, not the 64 MiB the command writes
  std::vector<std::byte> buf(65536);
  std::size_t total = 0;
  for (;;) {
    auto r = rt.run(ch.read(buf));
    ASSERT_TRUE(r.ok());
    if (r->eof) break;
    total += r->size;
  }
  EXPECT_EQ(total, 64u * 1024 * 1024);
  EXPECT_EQ(rt.run(ch.wait_closed()).status, 0u);
}

TEST_F(Live, BracketedIpv6HostKeepsItsBrackets) {
  peers::Sshd d(tmp.file("d"), {.addr = "::1", .keys = "ed25519"});
  Recorder rec;
  Hop h{"v6", "[::1]", static_cast<std::uint16_t>(d.port), user.name, PasswordAuth{SecretText(user.password)}};
  auto c = connect({}, h, rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "verify [::1]:" + std::to_string(d.port)), rec.events.end());
  // And through a jump host: the direct-tcpip request names ::1 without brackets.
  peers::Sshd j(tmp.file("j"), {.keys = "ed25519"});
  Recorder rec2;
  auto via = connect({password_hop(j, user.password, "jump")}, h, rec2);
  ASSERT_TRUE(via.ok()) << via.error().message();
  auto out = exec(via.value(), "echo $SSH_CONNECTION");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(str(out->stdout_data).rfind("::1 ", 0), 0u) << str(out->stdout_data);
}

}  // namespace
}  // namespace mvk::ssh

namespace mvk::ssh {
namespace {

Awaitable<std::pair<Result<ExecOutput>, Result<ExecOutput>>> two_at_once(Connection c) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto [a, b] = co_await (exec_command(c, "sleep 0.2; echo one", 100) && exec_command(c, "echo two", 100));
  co_return std::make_pair(std::move(a), std::move(b));
}

TEST_F(Live, ConcurrentChannelsAndRepeatedDisconnects) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto [a, b] = rt.run(two_at_once(c.value()));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(str(a->stdout_data), "one\n");
  EXPECT_EQ(str(b->stdout_data), "two\n");
  rt.run(c->disconnect());
  rt.run(c->disconnect());
  EXPECT_FALSE(c->alive());
  auto after = exec(c.value(), "true");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message().rfind("could not open shell channel: ", 0), 0u);

  // The server goes away under a live connection: it ends, and disconnect still returns.
  auto c2 = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c2.ok());
  ASSERT_TRUE(exec(c2.value(), "kill -TERM $PPID").ok());
  // The end is noticed when the connection next reads; two loaded cores can take seconds to get
  // there, so the bound only stops a hang.
  for (int i = 0; i < 1500 && c2->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c2->alive());
  rt.run(c2->disconnect());
}

}  // namespace
}  // namespace mvk::ssh

namespace mvk::ssh {
namespace {

using testing::Recorder;

// Stops a server with every process it forked; continues them when it goes away.
struct Frozen {
  std::vector<pid_t> pids;
  explicit Frozen(pid_t server) : pids(peers::descendants(server)) {
    pids.insert(pids.begin(), server);
    for (pid_t p : pids) ::kill(p, SIGSTOP);
  }
  ~Frozen() {
    for (pid_t p : pids) ::kill(p, SIGCONT);
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Waits until the server's log holds `what` at least n times; the count seen.
std::size_t wait_log(const peers::Sshd& d, const std::string& what, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t seen = 0;
  while ((seen = occurrences(peers::read_file(d.dir + "/sshd.log"), what)) < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return seen;
}

// Connects to each hop in turn and drops every connection at once; what each attempt gave.
Awaitable<std::vector<std::optional<SshError>>> in_turn(Runtime rt, std::vector<Hop> hops) {
  std::vector<std::optional<SshError>> out;
  for (const auto& h : hops) {
    Recorder rec;
    auto r = co_await connect_ssh(rt, {}, h, rec.verifier(), rec.progress());
    out.push_back(r.ok() ? std::nullopt : std::optional<SshError>(r.error()));
  }
  co_return out;
}

struct Parallel : Live {
  // `workers` connect loops side by side, worker w going through hops_of(w) in turn, so that
  // sockets are made while other handshakes fail.
  std::vector<std::vector<std::optional<SshError>>> run(int workers, const std::function<std::vector<Hop>(int)>& hops_of) {
    std::vector<std::future<std::vector<std::optional<SshError>>>> pending;
    for (int w = 0; w < workers; ++w) pending.push_back(boost::asio::co_spawn(rt.io, in_turn(rt.rt, hops_of(w)), boost::asio::use_future));
    std::vector<std::vector<std::optional<SshError>>> out;
    for (auto& f : pending) out.push_back(f.get());
    return out;
  }
};

TEST_F(Parallel, FailingHandshakesNeverTakeDownAnotherConnectionsSocket) {
  peers::Sshd healthy(tmp.file("ok"), {.keys = "ed25519"});
  // Offers only a key exchange the client lacks: every handshake fails and the server hangs up.
  peers::Sshd failing(tmp.file("bad"), {.keys = "ed25519", .config = {"KexAlgorithms sntrup761x25519-sha512@openssh.com"}});
  for (int round = 0; round < 10; ++round) {
    // 20 healthy and 20 failing connects, four loops of ten, interleaved.
    auto results = run(4, [&](int w) {
      std::vector<Hop> hops;
      for (int i = 0; i < 10; ++i) hops.push_back(password_hop((i + w) % 2 ? failing : healthy, user.password));
      return hops;
    });
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("round " + std::to_string(round) + " loop " + std::to_string(w) + " connect " + std::to_string(i));
        const auto& e = results[w][i];
        if ((i + w) % 2 == 0) {
          EXPECT_FALSE(e) << e->message();
        } else {
          ASSERT_TRUE(e);
          EXPECT_EQ(e->kind, SshError::Kind::Handshake) << e->message();
        }
      }
  }
}

TEST_F(Parallel, ABusyServerTurnsConnectsAwayOnlyAtTheHandshake) {
  peers::Sshd busy(tmp.file("busy"), {.keys = "ed25519", .config = {"MaxStartups 1"}});
  for (int round = 0; round < 10; ++round) {
    auto results = run(10, [&](int) { return std::vector<Hop>(4, password_hop(busy, user.password)); });
    int ok = 0;
    for (const auto& loop : results)
      for (const auto& e : loop) {
        if (!e) {
          ++ok;
          continue;
        }
        EXPECT_TRUE(e->kind == SshError::Kind::Handshake || e->kind == SshError::Kind::Protocol) << "round " << round << ": " << e->message();
      }
    EXPECT_GE(ok, 1) << "round " << round;
  }
}

TEST_F(Live, EveryKeepAliveGoesOutAndThreeUnansweredEndTheConnection) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519", .config = {"LogLevel DEBUG"}});
  constexpr auto kInterval = std::chrono::milliseconds(400);
  SshTarget t = target_from_hop(password_hop(d, user.password));
  t.keepalive_interval = kInterval;
  Recorder rec;
  auto c = rt.run(connect_hop(rt.rt, t, rec.verifier(), rec.progress(), nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message();
  // An idle link: one keep-alive per interval reaches the server (not one every other interval).
  const std::string request = "rtype keepalive@openssh.com";
  // The count is judged against the time it took, so a late look at the log (a loaded machine)
  // only sees more of them: one every other interval stays below 0.7 per interval.
  const auto start = std::chrono::steady_clock::now();
  const auto seen = wait_log(d, request, 8);
  const double intervals = std::chrono::duration<double>(std::chrono::steady_clock::now() - start) / kInterval;
  ASSERT_GE(seen, 8u);
  EXPECT_GT(static_cast<double>(seen), 0.7 * intervals - 1) << seen << " keep-alives in " << intervals << " intervals";
  EXPECT_TRUE(c->alive());

  // A server that stops answering: the connection ends after three keep-alives without answer.
  {
    Frozen stopped(d.pid);
    for (int i = 0; i < 500 && c->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(c->alive());
    EXPECT_EQ(c->end_reason(), "keep-alive unanswered");
  }
}

// tinysshd answers every global request, keepalive@openssh.com included, with "unimplemented",
// after which libssh sends no further global request. An idle terminal on such a server stays as
// long as the server is there (the keep-alives become key re-exchanges, which it answers), and a
// server that stops answering is still found out.
TEST_F(Live, AnIdleSessionToAServerThatAnswersKeepAlivesUnimplementedStays) {
  peers::Tinysshd d(tmp.file("tiny"));
  const std::string key = peers::make_key(tmp.file("id"), "ed25519");
  d.authorize(key + ".pub");
  // libssh re-exchanges keys at most once a second.
  constexpr auto kInterval = std::chrono::milliseconds(1200);
  SshTarget t = target_from_hop(Hop{"tiny", "127.0.0.1", static_cast<std::uint16_t>(d.port), user.name, KeyFileAuth{key, std::nullopt}});
  t.keepalive_interval = kInterval;
  Recorder rec;
  auto c = rt.run(connect_hop(rt.rt, t, rec.verifier(), rec.progress(), nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto opened = rt.run(c->open_session_channel());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  Channel shell = std::move(opened.value());
  ASSERT_TRUE(rt.run(shell.request_pty("xterm", 80, 24)).ok());
  ASSERT_TRUE(rt.run(shell.request_shell()).ok());
  // A measuring window of seven intervals (without an answer the third unanswered one, five
  // intervals in, ends the connection), not a wait for an event.
  std::this_thread::sleep_for(7 * kInterval);
  EXPECT_TRUE(c->alive()) << c->end_reason();

  Frozen stopped(d.pid);
  for (int i = 0; i < 500 && c->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c->alive());
  EXPECT_EQ(c->end_reason(), "keep-alive unanswered");
}

TEST_F(Live, KeepAlivesLeaveForwardRequestsTheirOwnAnswers) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519", .config = {"LogLevel DEBUG"}});
  SshTarget t = target_from_hop(password_hop(d, user.password));
  t.keepalive_interval = std::chrono::milliseconds(50);
  // Many keep-alives, so that some fall while a forward request waits; a server that a loaded
  // machine keeps from answering for three of these short intervals is not the fault sought.
  t.keepalive_max_unanswered = 200;
  Recorder rec;
  auto c = rt.run(connect_hop(rt.rt, t, rec.verifier(), rec.progress(), nullptr));
  ASSERT_TRUE(c.ok()) << c.error().message();
  for (int i = 0; i < 20; ++i) {
    auto bound = rt.run(c->request_remote_forward("127.0.0.1", 0));
    ASSERT_TRUE(bound.ok()) << i << ": " << bound.error().message();
    auto cancelled = rt.run(c->cancel_remote_forward("127.0.0.1", bound.value()));
    ASSERT_TRUE(cancelled.ok()) << i << ": " << cancelled.error().message();
    // A keep-alive and its answer between this request and the next.
    ASSERT_GE(wait_log(d, "rtype keepalive@openssh.com", static_cast<std::size_t>(i + 1)), static_cast<std::size_t>(i + 1));
  }
}

TEST_F(Live, DisconnectMessagesReachTheTargetAndEveryJumpHost) {
  peers::Sshd jump(tmp.file("j"), {.keys = "ed25519"});
  peers::Sshd target(tmp.file("t"), {.keys = "ed25519"});
  const std::string received = "Received disconnect from ";
  for (int i = 0; i < 10; ++i) {
    Recorder rec;
    auto c = connect({}, password_hop(target, user.password), rec);
    ASSERT_TRUE(c.ok()) << c.error().message();
    rt.run(c->disconnect());
    EXPECT_FALSE(c->alive());
  }
  EXPECT_EQ(wait_log(target, received, 10), 10u);
  for (int i = 0; i < 10; ++i) {
    Recorder rec;
    auto c = connect({password_hop(jump, user.password, "jump")}, password_hop(target, user.password), rec);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_TRUE(exec(c.value(), "true").ok());
    rt.run(c->disconnect());
  }
  EXPECT_EQ(wait_log(target, received, 20), 20u);
  EXPECT_EQ(wait_log(jump, received, 10), 10u);

  // A server that reads nothing more: disconnect keeps to its deadline.
  Recorder rec;
  auto c = connect({}, password_hop(target, user.password), rec);
  ASSERT_TRUE(c.ok());
  Frozen stopped(target.pid);
  const auto start = std::chrono::steady_clock::now();
  rt.run(c->disconnect(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(c->alive());
}

}  // namespace
}  // namespace mvk::ssh

namespace mvk::ssh {
namespace {

// A listening socket whose queue of connections is full: the kernel drops the SYN of any
// further connect, so a server connecting to it waits (the kernel retrying) until the queue is
// widened. Channel opens to it stay in flight for as long as a test wants.
struct FullListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  FullListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 0) != 0 ||  // room for one connection
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&a), n) != 0)
      throw std::runtime_error("cannot set up the full listener");
    port = ntohs(a.sin_port);
  }
  void widen() const { ::listen(fd, 1024); }  // the next retry of each waiting connect gets in
  ~FullListener() {
    ::close(filler);
    ::close(fd);
  }
};

Awaitable<Result<Channel>> open_to(Connection c, std::uint16_t port) {
  const std::string host = "127.0.0.1";
  co_return co_await c.open_direct_tcpip(host, port, host, 0);
}

// Every packet that arrives while channel opens are in flight is looked at by each open, but
// only the open it answers is woken: 64 opens held by the server while 8 MiB arrive on another
// channel cost a wake-up each, not one per open per packet.
TEST_F(Live, ChannelOpensInFlightWakeOnlyForTheirOwnAnswer) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  FullListener target;
  constexpr int kOpens = 64;
  const auto before = wakeups_of_waiters();
  std::vector<std::future<Result<Channel>>> opens;
  for (int i = 0; i < kOpens; ++i) opens.push_back(boost::asio::co_spawn(rt.io, open_to(c.value(), target.port), boost::asio::use_future));
  // Packets of another channel while the opens wait for the server's connects.
  auto out = exec(c.value(), "head -c 8M /dev/zero", 16);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->exit_status, 0u);
  target.widen();
  std::vector<Channel> channels;
  for (auto& f : opens) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().message();
    channels.push_back(std::move(r.value()));
  }
  const auto woken = wakeups_of_waiters() - before;
  EXPECT_LE(woken, 2u * kOpens) << "wake-ups of waiting operations for " << kOpens << " channel opens and one command";
}


// Writes `size` bytes into a channel whose remote program never reads them: the write stops at
// the end of the window until the channel is closed.
Awaitable<Status> write_into(Channel& ch, std::size_t size) {
  std::vector<std::byte> data(size);
  co_return co_await ch.write(data);
}

// Likewise for writers: 16 channels whose windows are used up (their remote programs read
// nothing) are not woken by 8 MiB arriving on another channel, only by their own close.
TEST_F(Live, WritersWaitingForWindowWakeOnlyForTheirOwnChannel) {
  peers::Sshd d(tmp.file("d"), {.keys = "ed25519"});
  Recorder rec;
  auto c = connect({}, password_hop(d, user.password), rec);
  ASSERT_TRUE(c.ok()) << c.error().message();
  constexpr int kWriters = 16;
  std::vector<Channel> channels;
  for (int i = 0; i < kWriters; ++i) {
    auto opened = rt.run(c->open_session_channel());
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ASSERT_TRUE(rt.run(opened->request_exec("exec sleep 600")).ok());
    channels.push_back(std::move(opened.value()));
  }
  const auto before = wakeups_of_waiters();
  std::vector<std::future<Status>> writes;
  for (auto& ch : channels)  // more than the 2 MiB window OpenSSH offers a session channel
    writes.push_back(boost::asio::co_spawn(rt.io, write_into(ch, 3u << 20), boost::asio::use_future));
  auto out = exec(c.value(), "head -c 8M /dev/zero", 16);
  ASSERT_TRUE(out.ok()) << out.error().message();
  for (auto& f : writes) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a write ended before its close";
  for (auto& ch : channels) rt.run(ch.close());
  for (auto& f : writes) EXPECT_FALSE(f.get().ok());
  const auto woken = wakeups_of_waiters() - before;
  EXPECT_LE(woken, 8u * kWriters) << "wake-ups of waiting operations for " << kWriters << " blocked writers and one command";
}

}  // namespace
}  // namespace mvk::ssh
