// The faults a user meets, against the real core binary and real peers: the server side of a
// session killed (mid-session, mid-transfer, mid-ZMODEM), a host key swapped between connects, a
// full disk under a download, a session log and a recording, the keyring locked or absent, the
// database held by another process or corrupted, the page connection dropped mid-stream, and a
// forwarded connection's client hanging up while the core writes to it.
// Each must end in a coded error, leave no part file or half-written record behind, and the
// core must keep serving: a following call succeeds.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core_binary/core_client.hpp"
#include "peers/keyring/keyring_peer.hpp"
#include "peers/peers.hpp"

extern char** environ;

namespace mvk {
namespace {

using namespace std::chrono_literals;
using namespace mvk::testing;

// The tests run in a mount namespace of their own: the small file systems they mount are seen by
// them and the processes they start, by nobody else, and go away with them. Set up before main,
// while the process has one thread.
bool enter_private_mounts() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
const bool kPrivateMounts = enter_private_mounts();

// A tmpfs of `size` mounted on `dir` (made when missing) for the life of this object.
struct SmallDisk {
  SmallDisk(const fs::path& dir, const std::string& size) : path(dir) {
    fs::create_directories(dir);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  std::uint64_t used_bytes() const {
    struct statvfs s {};
    ::statvfs(path.c_str(), &s);
    return (s.f_blocks - s.f_bfree) * s.f_frsize;
  }
  fs::path path;
  bool mounted = false;
};

// A process started with pipes on its standard input and output, killed by its pid at the end.
struct Child {
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    input = in[1];
    output = out[0];
  }
  ~Child() {
    close_input();
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(output);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  void write(const std::string& text) const {
    if (::write(input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }
  // Waits until the output holds `text`.
  bool wait_output(const std::string& text) {
    std::string got;
    for (;;) {
      pollfd p{output, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(output, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find(text) != std::string::npos) return true;
    }
  }
  void close_input() {
    if (input >= 0) ::close(input);
    input = -1;
  }
  // Closes its input and waits for its end.
  void finish() {
    close_input();
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid = -1;
  int input = -1, output = -1;
};

std::string error_code_of(const json::object& reply) {
  if (reply.at("ok") == true) return "(success)";
  const auto& e = reply.at("error");
  if (!e.is_object()) return "(plain text) " + json::serialize(e);
  return std::string(e.at("code").as_string());
}

std::vector<fs::path> part_files_below(const fs::path& root) {
  std::vector<fs::path> parts;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().string().ends_with(".maravelkin-part")) parts.push_back(it->path());
  return parts;
}

// Every line of a recording reads as JSON: nothing half-written.
void expect_whole_recording(const fs::path& cast) {
  const std::string text = slurp(cast);
  ASSERT_FALSE(text.empty()) << cast;
  EXPECT_EQ(text.back(), '\n') << "the recording ends inside a line";
  std::size_t at = 0, lines = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    boost::system::error_code ec;
    (void)json::parse(std::string_view(text).substr(at, nl - at), ec);
    EXPECT_FALSE(ec) << "line " << lines + 1 << " of the recording is broken: " << text.substr(at, std::min<std::size_t>(nl - at, 200));
    at = nl + 1;
    ++lines;
  }
}

// The core with its page, the test user and one sshd.
struct Bench : ::testing::Test {
  peers::TempDir tmp;
  peers::TestUser user = peers::test_user();
  std::optional<peers::Sshd> sshd;
  std::optional<Core> core;
  std::optional<Page> page;
  std::string profile;
  long next_channel = 1;

  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    core.emplace(tmp.path, std::move(env));
    ASSERT_TRUE(core->wait_ready()) << core->stderr_text();
    page.emplace(*core);
  }
  void start_sshd(const std::string& dir, int port = 0) {
    peers::Sshd::Options o;
    o.port = port;
    o.keys = "ed25519";
    sshd.emplace(tmp.file(dir), o);
  }
  // The core is alive and answers.
  void expect_serving() {
    auto info = page->call("app_info", "{}");
    EXPECT_EQ(info.at("ok"), true) << json::serialize(info);
  }
  // Sessions' server sides: every process below the sshd listener.
  void kill_sessions_server_side() const {
    for (pid_t p : peers::descendants(sshd->pid)) ::kill(p, SIGKILL);
  }
  std::string connect(long ch) {
    if (profile.empty()) profile = save_password_profile(*page, sshd->port, user.name);
    return connect_ssh(*page, profile, user.password, ch);
  }
  std::size_t profile_count() {
    const json::value list = page->value("profile_list", "{}");
    return list.as_array().size();
  }
  // The id of the local shell /bin/sh.
  std::string sh_shell() {
    const json::value shells = page->value("shell_list", "{}");
    for (const auto& s : shells.as_array())
      if (s.at("program") == "/bin/sh") return std::string(s.at("id").as_string());
    return {};
  }
  // A local /bin/sh whose events go to channel `ch`; its session id.
  std::string open_sh(long ch) {
    const std::string shell = sh_shell();
    if (shell.empty()) throw std::runtime_error("/bin/sh is not among the local shells");
    return std::string(page->value("local_open", R"({"shellId":)" + json_text(shell) +
                                                     R"(,"size":{"cols":80,"rows":24},"onEvent":)" + std::to_string(ch) + "}")
                           .as_string());
  }
  void type(const std::string& session, const std::string& text) {
    page->value("session_write", R"({"sessionId":")" + session + R"(","data":")" + core::base64_encode(text) + R"("})");
  }
  // A local forward on `session` to a target that streams zeros for as long as it is read; the
  // forward's local port, or 0.
  std::optional<peers::Child> zeros;
  int forward_to_zeros(const std::string& session) {
    const int target = peers::free_port();
    zeros.emplace(std::vector<std::string>{"socat", "-u", "OPEN:/dev/zero",
                                           "TCP4-LISTEN:" + std::to_string(target) + ",bind=127.0.0.1,reuseaddr"});
    if (!peers::wait_bound(target)) return 0;
    const int port = peers::free_port();
    const json::value saved = page->value(
        "tunnel_save", R"({"draft":{"profileId":")" + profile + R"(","name":"zeros","kind":"local","bindHost":"127.0.0.1","bindPort":)" +
                           std::to_string(port) + R"(,"targetHost":"127.0.0.1","targetPort":)" + std::to_string(target) + "}}");
    page->value("tunnel_start", R"({"sessionId":")" + session + R"(","tunnelId":")" +
                                    std::string(saved.as_object().at("id").as_string()) + R"("})");
    return port;
  }
  // Starts an sshd and the core, opens a session (its id into `session`) with a local forward to
  // a stream of zeros, and connects to the forward: the client's socket, or -1.
  int start_with_zeros_client(std::string& session) {
    start_sshd("sshd");
    start();
    session = connect(next_channel++);
    if (session.empty()) return -1;
    const int port = forward_to_zeros(session);
    return port > 0 ? peers::dial(port) : -1;
  }
  // Starts an sshd and the core, and opens a session on channel `ch` whose shell has answered;
  // its id, or empty.
  std::string start_with_shell(long ch) {
    start_sshd("sshd");
    start();
    const std::string session = connect(ch);
    if (session.empty()) return {};
    type(session, "echo UP$((20+1))\n");
    return page->wait_output(ch, "UP21") ? session : std::string();
  }
};

// --- the server side killed ----------------------------------------------------------------------

// A folder the test user owns, where the host side of a transfer lives.
struct RemoteDir {
  fs::path path;
  std::string owner;
  explicit RemoteDir(const std::string& user) : owner(user) {
    static std::atomic<int> n{0};
    path = "/tmp/mvk-faults-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    peers::run({"rm", "-rf", path.string()});
    peers::run({"install", "-d", "-o", user, "-m", "0755", path.string()});
  }
  ~RemoteDir() {
    try {
      peers::run({"rm", "-rf", path.string()});
    } catch (...) {
    }
  }
  fs::path file(const std::string& name, const std::string& size) const {
    const fs::path p = path / name;
    peers::run({"truncate", "-s", size, p.string()});
    peers::run({"chown", owner, p.string()});
    return p;
  }
};

struct Transfers : Bench {
  RemoteDir remote{user.name};
  long watch = 0;
  void SetUp() override {
    start_sshd("sshd");
    start();
    watch = next_channel++;
    page->value("transfer_watch", R"({"onEvent":)" + std::to_string(watch) + "}");
  }
  std::string enqueue(const std::string& session, const std::string& protocol, const fs::path& local,
                      const fs::path& remote_path) {
    const auto v = page->value("transfer_enqueue", R"({"request":{"sessionId":")" + session + R"(","protocol":")" + protocol +
                                                       R"(","direction":"download","localPath":)" + json_text(local.string()) +
                                                       R"(,"remotePath":)" + json_text(remote_path.string()) +
                                                       R"(,"collision":"rename"}})");
    return std::string(v.as_object().at("id").as_string());
  }
  std::optional<json::object> wait_job(const std::string& id, std::function<bool(const json::object&)> pred,
                                       std::chrono::milliseconds limit = 60s) {
    return page->wait_event(watch, [&](const json::object& e) {
      const auto* job_id = e.if_contains("id");
      return job_id && *job_id == json::string_view(id) && pred(e);
    }, limit);
  }
  std::optional<json::object> wait_end(const std::string& id, std::chrono::milliseconds limit = 60s) {
    return wait_job(id, [](const json::object& j) {
      const auto s = j.at("state");
      return s == "completed" || s == "failed" || s == "cancelled";
    }, limit);
  }
  bool wait_progress(const std::string& id) {
    return wait_job(id, [](const json::object& j) { return j.at("state") == "running" && j.at("bytesDone").as_int64() > 0; })
        .has_value();
  }
};

std::string job_error(const json::object& job) {
  return job.at("error").is_string() ? std::string(job.at("error").as_string()) : std::string();
}

TEST_F(Bench, ASessionWhoseServerSideIsKilledEndsCodedAndTheCoreServesANewOne) {
  const long ch = next_channel++;
  const std::string session = start_with_shell(ch);
  ASSERT_FALSE(session.empty());

  kill_sessions_server_side();
  auto ended = page->wait_event(ch, [](const json::object& e) {
    return e.at("type") == "failed" || e.at("type") == "reconnecting" || e.at("type") == "exited";
  });
  ASSERT_TRUE(ended) << "the session did not notice its server side was gone";
  if (ended->at("type") == "failed") {
    EXPECT_FALSE(ended->at("code").as_string().empty());
  }
  expect_serving();

  const long again = next_channel++;
  const std::string second = connect(again);
  ASSERT_FALSE(second.empty()) << "no new session after the kill";
  type(second, "echo BACK$((40+2))\n");
  EXPECT_TRUE(page->wait_output(again, "BACK42"));
}

// --- a forwarded connection's client hangs up ----------------------------------------------------

// The client of a local forward half-closes, then closes with data unread while the target still
// streams to it: the core's next write to that client fails (broken pipe). That ends this one
// connection; the core serves on.
TEST_F(Bench, AForwardedClientThatHangsUpMidStreamEndsOnlyItsOwnConnection) {
  std::string session;
  const int s = start_with_zeros_client(session);
  ASSERT_GE(s, 0);
  std::vector<char> buf(1 << 16);
  for (std::size_t got = 0; got < (1u << 20);) {
    const ssize_t n = ::read(s, buf.data(), buf.size());
    ASSERT_GT(n, 0) << "the forward stopped streaming";
    got += static_cast<std::size_t>(n);
  }
  ::shutdown(s, SHUT_WR);
  ASSERT_GT(::read(s, buf.data(), buf.size()), 0) << "no more data after the half-close";
  ::close(s);  // with data unread: the core's side is reset

  // The connection ends, and the core is still there to say so.
  auto active = [&] {
    const json::value list = page->value("tunnel_status", R"({"sessionId":")" + session + R"("})");
    return list.as_array().at(0).at("status").at("activeConnections").to_number<std::int64_t>();
  };
  bool ended = false;
  for (int i = 0; i < 3000 && !ended; ++i) {
    ended = active() == 0;
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "the forwarded connection never ended";
  expect_serving();
}

// --- a page slower than a session's output ------------------------------------------------------

// The peak resident size of process `pid`, in KiB.
long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A remote command floods the terminal while the page stops reading for a while, then takes the
// rest. The core keeps only a bounded amount in hand, whatever the server would send: the rest
// waits on the server's side until the page catches up, and all of it arrives.
TEST_F(Bench, APageSlowerThanASessionsOutputCannotGrowTheCoresMemory) {
#ifdef MVK_SANITIZED
  GTEST_SKIP() << "the sanitizer's quarantine holds freed memory, so RSS says nothing here";
#endif
  const long ch = next_channel++;
  const std::string session = start_with_shell(ch);
  ASSERT_FALSE(session.empty());
  const long before = peak_rss_kib(core->pid());

  const long long volume = 64'000'000;
  const auto stall = 4s;
  type(session, "echo FLOOD$((1+1)); head -c " + std::to_string(volume) + " /dev/zero | tr '\\0' x; echo; echo DONE$((40+2))\n");
  ASSERT_TRUE(page->wait_output(ch, "FLOOD2")) << "the command did not start";
  // The page takes the next frame and then stops reading for a while; once it has, it is told
  // to read at full speed when it wakes.
  page->pace_output(stall, 1 << 20);
  const std::size_t seen = page->output(ch).size();
  for (int i = 0; i < 3000 && page->output(ch).size() == seen; ++i) std::this_thread::sleep_for(10ms);
  page->pace_output(0us, 1 << 20);
  ASSERT_TRUE(page->wait_output(ch, "DONE42", 120s)) << "the output never arrived in full";
  const long after = peak_rss_kib(core->pid());
  std::printf("core peak RSS %ld KiB before, %ld KiB after %lld bytes of output\n", before, after, volume);
  EXPECT_LT(after - before, 48 * 1024) << "the core held the output the page had not taken yet";
  expect_serving();
}

// A local forward's target streams while its client reads slowly: the core keeps only a bounded
// amount of the stream in hand.
TEST_F(Bench, AForwardsClientSlowerThanItsTargetCannotGrowTheCoresMemory) {
#ifdef MVK_SANITIZED
  GTEST_SKIP() << "the sanitizer's quarantine holds freed memory, so RSS says nothing here";
#endif
  std::string session;
  const int s = start_with_zeros_client(session);
  ASSERT_GE(s, 0);
  const long before = peak_rss_kib(core->pid());
  std::vector<char> buf(1 << 16);
  for (std::size_t got = 0; got < (1u << 30);) {
    const ssize_t n = ::read(s, buf.data(), buf.size());
    ASSERT_GT(n, 0) << "the forward stopped streaming";
    got += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(200us);  // the slow client
  }
  const long after = peak_rss_kib(core->pid());
  ::close(s);
  std::printf("core peak RSS %ld KiB before, %ld KiB after 1 GiB through the forward\n", before, after);
  EXPECT_LT(after - before, 24 * 1024) << "the core held the stream its client had not taken yet";
  expect_serving();
}

class TransferKilled : public Transfers, public ::testing::WithParamInterface<const char*> {};

TEST_P(TransferKilled, ADownloadCutByAKilledServerFailsWithoutAPartFile) {
  const std::string protocol = GetParam();
  const fs::path local = fs::path(tmp.path) / "down";
  const fs::path big = remote.file("large.bin", "2G");
  const long ch = next_channel++;
  const std::string session = connect(ch);
  ASSERT_FALSE(session.empty());

  const std::string id = enqueue(session, protocol, local, big);
  ASSERT_TRUE(wait_progress(id));
  kill_sessions_server_side();
  auto job = wait_end(id);
  ASSERT_TRUE(job) << "the job never ended";
  EXPECT_EQ(job->at("state"), "failed");
  EXPECT_FALSE(job_error(*job).empty());
  EXPECT_TRUE(part_files_below(local).empty());
  EXPECT_FALSE(fs::exists(local / "large.bin"));
  expect_serving();

  // A new session downloads again.
  const long again = next_channel++;
  const std::string second = connect(again);
  ASSERT_FALSE(second.empty());
  const std::string small = enqueue(second, protocol, local, remote.file("small.bin", "100K"));
  auto done = wait_end(small);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("state"), "completed") << job_error(*done);
  EXPECT_EQ(fs::file_size(local / "small.bin"), 100u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransferKilled, ::testing::Values("sftp", "scp"));

TEST_F(Transfers, AZmodemDownloadCutByAKilledServerLeavesNoPartFile) {
  const fs::path downloads = fs::path(tmp.path) / "zmodem";
  fs::create_directories(downloads);
  page->value("settings_set", R"({"settings":{"transfer":{"downloadDir":)" + json_text(downloads.string()) + "}}}");
  const fs::path big = remote.file("zbig.bin", "1G");
  const long ch = next_channel++;
  const std::string session = connect(ch);
  ASSERT_FALSE(session.empty());

  type(session, "sz " + big.string() + "\n");
  auto receiving = page->wait_event(ch, [](const json::object& e) {
    return e.at("type") == "zmodem" && e.at("event").at("kind") == "progress" && e.at("event").at("bytes").as_int64() > 0;
  });
  ASSERT_TRUE(receiving) << "no ZMODEM progress; output: " << page->output(ch);
  kill_sessions_server_side();
  auto ended = page->wait_event(ch, [](const json::object& e) {
    return e.at("type") == "zmodem" && (e.at("event").at("kind") == "failed" || e.at("event").at("kind") == "cancelled");
  });
  ASSERT_TRUE(ended) << "the ZMODEM download did not end";
  if (ended->at("event").at("kind") == "failed") {
    EXPECT_FALSE(ended->at("event").at("reason").as_string().empty());
  }
  EXPECT_TRUE(part_files_below(downloads).empty());
  EXPECT_FALSE(fs::exists(downloads / "zbig.bin"));
  expect_serving();
}

// --- the host key swapped ------------------------------------------------------------------------

TEST_F(Bench, AHostKeySwappedBetweenConnectsIsBlockedUntilForgotten) {
  start_sshd("first");
  const int port = sshd->port;
  start();
  const long ch = next_channel++;
  ASSERT_FALSE(connect(ch).empty());

  sshd.reset();
  start_sshd("second", port);  // the same address, new host keys
  const long swapped = next_channel++;
  const std::string id(page->value("ssh_connect", R"({"profileId":")" + profile + R"(","size":{"cols":80,"rows":24},"secret":)" +
                                                      json_text(user.password) + R"(,"onEvent":)" + std::to_string(swapped) + "}")
                           .as_string());
  auto seen = page->wait_event(swapped, [](const json::object& e) {
    return e.at("type") == "hostKeyMismatch" || e.at("type") == "hostKeyPrompt" || e.at("type") == "failed" ||
           (e.at("type") == "state" && e.at("state") == "READY");
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->at("type"), "hostKeyMismatch") << json::serialize(*seen);
  auto failed = page->wait_type(swapped, "failed");
  ASSERT_TRUE(failed) << "a blocked connection must end coded";
  EXPECT_FALSE(failed->at("code").as_string().empty());
  EXPECT_FALSE(page->wait_event(swapped, [](const json::object& e) { return e.at("type") == "state" && e.at("state") == "READY"; }, 0ms));

  page->value("known_host_forget", R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  const long after = next_channel++;
  EXPECT_FALSE(connect(after).empty()) << "the forgotten host is not trusted again";
}

// --- a full disk ---------------------------------------------------------------------------------

class DiskFullDownload : public Transfers, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiskFullDownload, ADownloadOntoAFullDiskFailsAndLeavesTheDiskAsItWas) {
  if (!kPrivateMounts) GTEST_SKIP() << "needs root for a mount namespace of its own";
  const std::string protocol = GetParam();
  SmallDisk disk(fs::path(tmp.path) / "small", "1m");
  ASSERT_TRUE(disk.mounted);
  const std::uint64_t before = disk.used_bytes();
  const long ch = next_channel++;
  const std::string session = connect(ch);
  ASSERT_FALSE(session.empty());

  const std::string id = enqueue(session, protocol, disk.path, remote.file("four.bin", "4M"));
  auto job = wait_end(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("state"), "failed");
  EXPECT_NE(job_error(*job).find("No space left on device"), std::string::npos) << job_error(*job);
  EXPECT_TRUE(part_files_below(disk.path).empty());
  EXPECT_FALSE(fs::exists(disk.path / "four.bin"));
  EXPECT_EQ(disk.used_bytes(), before);

  const std::string small = enqueue(session, protocol, disk.path, remote.file("fits.bin", "200K"));
  auto done = wait_end(small);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("state"), "completed") << job_error(*done);
  EXPECT_EQ(fs::file_size(disk.path / "fits.bin"), 200u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DiskFullDownload, ::testing::Values("sftp", "scp"));

TEST_F(Bench, ASessionLogAndRecordingOnAFullDiskStopWholeAndTheSessionGoesOn) {
  if (!kPrivateMounts) GTEST_SKIP() << "needs root for a mount namespace of its own";
  SmallDisk disk(fs::path(tmp.path) / "logs", "256k");
  ASSERT_TRUE(disk.mounted);
  start();
  page->value("settings_set", R"({"settings":{"logging":{"logAllSessions":true,"sessionLogDir":)" +
                                  json_text(disk.path.string()) + "}}}");
  const long ch = next_channel++;
  const std::string session = open_sh(ch);
  auto logging = page->wait_type(ch, "logging");
  ASSERT_TRUE(logging);
  const fs::path log = std::string(logging->at("path").as_string());
  fs::path cast = log;
  cast.replace_extension(".cast");

  // Far more than the disk holds, in lines of varied length.
  type(session, "awk 'BEGIN { for (i = 0; i < 12000; i++) printf \"line %d of the flood %*s|\\n\", i, i % 90, \"\" }'; echo FLOOD$((1+1))DONE\n");
  ASSERT_TRUE(page->wait_output(ch, "FLOOD2DONE", 120s));
  type(session, "echo STILL$((3*3))\n");
  EXPECT_TRUE(page->wait_output(ch, "STILL9")) << "the session stopped with its log";
  expect_serving();
  page->value("session_close", R"({"sessionId":")" + session + R"("})");
  ASSERT_TRUE(page->wait_event(ch, [](const json::object& e) { return e.at("type") == "exited" || e.at("type") == "state"; }));

  // The writer has let go of its files once a new page can read the recording whole.
  auto read = page->call("recording_read", R"({"path":)" + json_text(cast.string()) + "}");
  EXPECT_EQ(read.at("ok"), true) << json::serialize(read);
  expect_whole_recording(cast);
  EXPECT_GT(disk.used_bytes(), 200u * 1024) << "the flood never filled the disk";
}

// --- the keyring ---------------------------------------------------------------------------------

struct KeyringCase {
  const char* name;
  enum { NoBus, NoService, Locked } state;
};

class Keyring : public Bench, public ::testing::WithParamInterface<KeyringCase> {};

TEST_P(Keyring, SavingASecretWithoutAWorkingKeyringFailsCodedAndSavesNothing) {
  const KeyringCase c = GetParam();
  std::optional<KeyringPeer> keyring;
  std::string bus = "unix:path=" + tmp.file("no-bus-here");
  if (c.state != KeyringCase::NoBus) {
    keyring.emplace(c.state == KeyringCase::NoService);
    bus = keyring->address();
  }
  if (c.state == KeyringCase::Locked)
    peers::run({"env", "DBUS_SESSION_BUS_ADDRESS=" + bus, "dbus-send", "--session", "--print-reply",
                "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                "array:objpath:/org/freedesktop/secrets/collection/login"});
  start({{"DBUS_SESSION_BUS_ADDRESS", bus}});

  const std::string draft = R"({"name":"kept","host":"127.0.0.1","port":22,"username":"u","auth":{"kind":"password"},"environment":"DEV"})";
  auto saved = page->call("profile_save", R"({"draft":)" + draft + R"(,"secret":{"action":"replace","secret":"s3cret-value"}})");
  EXPECT_EQ(error_code_of(saved), "CREDENTIAL_STORE") << json::serialize(saved);
  EXPECT_EQ(json::serialize(saved).find("s3cret-value"), std::string::npos);
  EXPECT_EQ(profile_count(), 0u) << "a profile was saved without its secret";

  // Without a secret the same profile saves.
  page->value("profile_save", R"({"draft":)" + draft + R"(,"secret":{"action":"keep"}})");
  EXPECT_EQ(profile_count(), 1u);
}

// A keyring that does not answer (here its daemon stopped; on a desktop, an unlock prompt the user
// has not answered yet) holds up the save and delete that wait for it, and nothing else: the
// database goes on serving other calls, and the save lands once the keyring answers.
TEST_F(Bench, ASaveWaitingForTheKeyringHoldsUpNoDatabaseCall) {
  KeyringPeer keyring;
  start({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}});
  const std::string draft = R"({"name":"slow","host":"127.0.0.1","port":22,"username":"u","auth":{"kind":"password"},"environment":"DEV"})";
  const std::string other = save_password_profile(*page, 2222, "other");

  struct Stopped {
    pid_t pid;
    explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    ~Stopped() { resume(); }
    void resume() {
      if (pid > 0) ::kill(pid, SIGCONT);
      pid = 0;
    }
  } stopped(keyring.keyring_pid());

  const auto saving = page->send("profile_save", R"({"draft":)" + draft + R"(,"secret":{"action":"replace","secret":"s3cret-value"}})");
  const auto deleting = page->send("profile_delete", R"({"profileId":")" + other + R"("})");
  const auto listing = page->send("profile_list", "{}");
  const auto trail = page->send("audit_list", R"({"query":"","limit":10})");
  EXPECT_EQ(page->reply(listing).at("ok"), true);
  EXPECT_EQ(page->reply(trail).at("ok"), true);
  EXPECT_FALSE(page->arrival(saving)) << "the save answered while the keyring was stopped";
  EXPECT_FALSE(page->arrival(deleting)) << "the delete answered before it removed the secret";

  stopped.resume();
  const auto saved = page->reply(saving);
  ASSERT_EQ(saved.at("ok"), true) << json::serialize(saved);
  const std::string id(saved.at("value").at("id").as_string());
  EXPECT_EQ(saved.at("value").at("credentialRef"), json::value("profile/" + id));
  EXPECT_EQ(page->reply(deleting).at("ok"), true);
  const json::value list = page->value("profile_list", "{}");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.as_array()[0].at("name"), "slow");
}

INSTANTIATE_TEST_SUITE_P(States, Keyring,
                         ::testing::Values(KeyringCase{"NoBus", KeyringCase::NoBus},
                                           KeyringCase{"NoSecretService", KeyringCase::NoService},
                                           KeyringCase{"LockedCollection", KeyringCase::Locked}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the key file --------------------------------------------------------------------------------

// A profile's key file written as a relative path is the one in the home folder, whatever folder
// the core was started from (here the test's own, where no such file is).
TEST_F(Bench, ARelativeKeyPathNamesTheFileInTheHomeFolderWhereverTheCoreStarted) {
  start_sshd("sshd");
  const std::string home = tmp.file("home");
  fs::create_directories(home + "/keys");
  const std::string key = peers::make_key(home + "/keys/id_relative", "ed25519");
  sshd->authorize(peers::read_file(key + ".pub"));
  ASSERT_FALSE(fs::exists("keys/id_relative"));
  start({{"HOME", home}});
  const json::value saved = page->value(
      "profile_save", R"({"draft":{"name":"relative","host":"127.0.0.1","port":)" + std::to_string(sshd->port) +
                          R"(,"username":)" + json_text(user.name) +
                          R"(,"auth":{"kind":"publicKey","keyPath":"keys/id_relative"},"environment":"DEV"},"secret":{"action":"keep"}})");
  const long ch = next_channel++;
  page->value("ssh_connect", R"({"profileId":)" + json::serialize(saved.at("id")) +
                                 R"(,"size":{"cols":80,"rows":24},"onEvent":)" + std::to_string(ch) + "}");
  auto prompt = page->wait_type(ch, "hostKeyPrompt");
  ASSERT_TRUE(prompt);
  page->value("hostkey_respond", R"({"requestId":)" + json::serialize(prompt->at("requestId")) + R"(,"accept":true})");
  auto end = page->wait_event(ch, [](const json::object& e) {
    return e.at("type") == "failed" || (e.at("type") == "state" && e.at("state") == "READY");
  });
  ASSERT_TRUE(end);
  EXPECT_EQ(end->at("type"), "state") << json::serialize(*end);
}

// --- the database --------------------------------------------------------------------------------

struct Database : Bench {
  fs::path db() const { return fs::path(tmp.path) / "io.maravelkin.desktop" / "maravelkin.db"; }
  static std::string save_args(const std::string& name) {
    return R"({"draft":{"name":)" + json_text(name) +
           R"(,"host":"127.0.0.1","port":22,"username":"u","auth":{"kind":"password"},"environment":"DEV"},"secret":{"action":"keep"}})";
  }
  json::object save(const std::string& name) { return page->call("profile_save", save_args(name)); }
};

TEST_F(Database, ADatabaseLockedByAnotherProcessFailsWritesCodedWhileTheCoreServes) {
  start();
  Child holder({"sqlite3", db().string()});
  holder.write("BEGIN EXCLUSIVE;\nSELECT 'HELD';\n");
  ASSERT_TRUE(holder.wait_output("HELD"));

  // The save waits for the lock (up to the store's busy time-out of 5 s) and then fails coded;
  // meanwhile the core goes on answering: calls made one after another while it waits are
  // answered before it (a core that waits on its own worker answers one at most). The wait is
  // bounded by the clock, so a machine that stalls through nearly all of it (a paused virtual
  // machine) leaves too little time to show it: such an attempt is made again.
  std::size_t answered = 0;
  for (int attempt = 0; attempt < 3 && answered < 3; ++attempt) {
    const auto began = std::chrono::steady_clock::now();
    const auto saving = page->send("profile_save", save_args("blocked"));
    answered = 0;
    while (!page->arrival(saving)) {
      const auto asking = page->send("app_info", "{}");
      EXPECT_EQ(page->reply(asking).at("ok"), true);
      const auto saved_at = page->arrival(saving);
      if (!saved_at || *page->arrival(asking) < *saved_at) ++answered;
    }
    const auto blocked = page->reply(saving);
    EXPECT_EQ(error_code_of(blocked), "STORAGE") << json::serialize(blocked);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4s) << "the save did not wait for the lock";
  }
  EXPECT_GE(answered, 3u) << "the core stopped answering while a save waited for the lock";

  holder.write("ROLLBACK;\n");
  holder.finish();
  EXPECT_EQ(save("free").at("ok"), true);
  const json::value profiles = page->value("profile_list", "{}");
  const auto& list = profiles.as_array();
  ASSERT_EQ(list.size(), 1u) << "the refused save left a record";
  EXPECT_EQ(list[0].at("name"), "free");
}

// The page sends calls without waiting for each reply. Saves sent one after another land in
// that order (the last one sent is what stays, in memory and on disk), and a read sent after a
// save sees it.
TEST_F(Database, CallsSentOneAfterAnotherReadAndWriteInTheirOrder) {
  start();
  json::object settings = page->value("settings_get", "{}").as_object();
  const std::string id(page->value("profile_save", save_args("v0")).as_object().at("id").as_string());
  auto settings_args = [&](int i) {
    settings["updates"].as_object()["skippedVersion"] = "9.9." + std::to_string(i);
    return R"({"settings":)" + json::serialize(settings) + "}";
  };
  auto profile_args = [&](int i) {
    json::object args = json::parse(save_args("v" + std::to_string(i))).as_object();
    args["draft"].as_object()["id"] = id;
    return json::serialize(args);
  };
  auto text = [](const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); };
  constexpr int kRounds = 40;
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  for (int i = 1; i <= kRounds; ++i) {
    page->send("settings_set", settings_args(i));
    page->send("profile_save", profile_args(i));
    reads.emplace_back(page->send("settings_get", "{}"), page->send("profile_list", "{}"));
  }
  for (int i = 1; i <= kRounds; ++i) {
    const auto seen = page->reply(reads[i - 1].first);
    ASSERT_EQ(seen.at("ok"), true) << json::serialize(seen);
    EXPECT_EQ(text(seen.at("value").at("updates").at("skippedVersion")), "9.9." + std::to_string(i)) << "settings read " << i;
    const auto listed = page->reply(reads[i - 1].second);
    ASSERT_EQ(listed.at("ok"), true) << json::serialize(listed);
    EXPECT_EQ(text(listed.at("value").as_array().at(0).at("name")), "v" + std::to_string(i)) << "profiles read " << i;
  }

  // What stays on disk is the last save sent.
  start();
  EXPECT_EQ(text(page->value("settings_get", "{}").at("updates").at("skippedVersion")), "9.9." + std::to_string(kRounds));
  EXPECT_EQ(text(page->value("profile_list", "{}").as_array().at(0).at("name")), "v" + std::to_string(kRounds));
}

// A settings save waits for a database that another process holds, like every other write, and
// lands once the holder lets go within the store's busy time-out.
TEST_F(Database, ASettingsSaveWaitsForADatabaseHeldByAnotherProcess) {
  start();
  json::object settings = page->value("settings_get", "{}").as_object();
  settings["theme"] = "light";
  Child holder({"sqlite3", db().string()});
  holder.write("BEGIN EXCLUSIVE;\nSELECT 'HELD';\n");
  ASSERT_TRUE(holder.wait_output("HELD"));
  const auto saving = page->send("settings_set", R"({"settings":)" + json::serialize(settings) + "}");
  // Calls the core answers meanwhile show that the save is waiting, not done.
  for (int i = 0; i < 3; ++i) {
    const auto asking = page->send("app_info", "{}");
    EXPECT_EQ(page->reply(asking).at("ok"), true);
    ASSERT_FALSE(page->arrival(saving)) << json::serialize(page->reply(saving));
  }
  holder.write("ROLLBACK;\n");
  holder.finish();
  const auto saved = page->reply(saving);
  ASSERT_EQ(saved.at("ok"), true) << json::serialize(saved);
  EXPECT_EQ(page->value("settings_get", "{}").at("theme"), "light");
}

// A settings save and a workspace import sent one right after the other, both waiting behind
// another process that holds the database: the import merges its lists into the settings just
// saved, and what the core holds is what it stored (the next start finds the same).
TEST_F(Database, AnImportSentRightAfterASettingsSaveMergesIntoTheSavedSettings) {
  start();
  json::object settings = page->value("settings_get", "{}").as_object();
  auto snippet_commands = [](const json::value& s) {
    std::vector<std::string> out;
    for (const auto& sn : s.at("snippets").as_array()) out.emplace_back(sn.at("command").as_string());
    return out;
  };
  Child holder({"sqlite3", db().string()});
  constexpr int kRounds = 5;
  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    settings["updates"].as_object()["skippedVersion"] = "9.9." + n;
    // The workspace file is a FIFO: the test knows when the core has read it.
    const std::string file = tmp.file("workspace-" + n + ".json");
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    holder.write("BEGIN EXCLUSIVE;\nSELECT 'HELD" + n + "';\n");
    ASSERT_TRUE(holder.wait_output("HELD" + n));
    const auto saving = page->send("settings_set", R"({"settings":)" + json::serialize(settings) + "}");
    const auto importing = page->send("workspace_import", R"({"path":)" + json_text(file) + "}");
    std::ofstream(file) << R"({"schema":"maravelkin.workspace/v1","snippets":[{"id":"s)" << n
                        << R"(","name":"uptime","command":"echo )" << n << R"("}]})";
    holder.write("ROLLBACK;\n");
    const auto saved = page->reply(saving);
    ASSERT_EQ(saved.at("ok"), true) << json::serialize(saved);
    const auto imported = page->reply(importing);
    ASSERT_EQ(imported.at("ok"), true) << json::serialize(imported);
    EXPECT_EQ(imported.at("value").at("snippets"), 1);
    const json::value now = page->value("settings_get", "{}");
    EXPECT_EQ(now.at("updates").at("skippedVersion"), json::value("9.9." + n));
    EXPECT_EQ(snippet_commands(now), std::vector<std::string>{"echo " + n});
  }
  holder.finish();
  const std::string held = json::serialize(page->value("settings_get", "{}"));
  start();
  EXPECT_EQ(json::serialize(page->value("settings_get", "{}")), held) << "the core held other settings than it stored";
}

// One call of the page while another process holds the database's write lock: its answer (an
// error code, or empty for success), whether it only reads (then it waits for the store behind a
// save that waits for the lock) and whether it runs at once (then the page's next call is read
// after it, and the page's files, served by the same worker, show that the core goes on).
struct LockedCall {
  const char* command;
  std::string args;
  const char* answer;
  bool reads;
  bool at_once;
};

TEST_F(Database, CallsWaitingForADatabaseLockedByAnotherProcessHoldUpNoOtherCall) {
  start();
  const std::string nobody = "0b9a1c52-3e0f-4d6a-9c1e-5f2b7a8d4e61";
  const std::vector<LockedCall> calls = {
      {"tunnel_save",
       R"({"draft":{"profileId":")" + nobody +
           R"(","name":"db","kind":"local","bindHost":"127.0.0.1","bindPort":15432,"targetHost":"127.0.0.1","targetPort":5432}})",
       "STORAGE", false, false},
      {"tunnel_delete", R"({"tunnelId":")" + nobody + R"("})", "STORAGE", false, false},
      {"known_host_forget", R"({"host":"127.0.0.1","port":22})", "STORAGE", false, false},
      // The record is dropped (and logged): the page's event is not refused for it.
      {"audit_record", R"({"event":"snippet.run","target":"web","detail":"uptime"})", "", false, false},
      // Refused before any approver is enrolled; the refusal's audit record waits for the lock.
      {"approval_grant",
       R"({"authorization":{"approverId":"nobody","code":"123456"},"actionLabel":"restart","target":"web","detail":"d"})",
       "INVALID_ARGUMENT", false, true},
      {"tunnel_list", R"({"profileId":")" + nobody + R"("})", "", true, false},
      {"audit_list", R"({"query":"","limit":10})", "", true, false},
      {"audit_export", R"({"path":)" + json_text(tmp.file("trail.csv")) + R"(,"query":""})", "", true, false},
      {"ssh_connect",
       R"({"profileId":")" + nobody + R"(","size":{"cols":80,"rows":24},"onEvent":)" + std::to_string(next_channel++) + "}",
       "NOT_FOUND", true, false},
      {"approval_policy", "{}", "", true, true},
  };

  Child holder({"sqlite3", db().string()});
  holder.write("BEGIN EXCLUSIVE;\nSELECT 'HELD';\n");
  ASSERT_TRUE(holder.wait_output("HELD"));

  for (const auto& c : calls) {
    SCOPED_TRACE(c.command);
    // Meanwhile the core is asked again and again, and counts only answers that came before the
    // call's (a core that waits on its own worker gives one at most). The asking is paced: the
    // lock's five seconds hold a few hundred asks then, where an unpaced loop kept a processor
    // busy on each side for the whole minute the calls take. A read that reached the
    // store before the save answers at once and shows nothing, as does a machine that stalls
    // through nearly all of the wait (a paused virtual machine): such an attempt is made again.
    std::size_t answered = 0;
    for (int attempt = 0; attempt < 3 && answered < 3; ++attempt) {
      std::optional<std::int64_t> save;
      if (c.reads) save = page->send("profile_save", save_args("blocked"));
      const auto call = page->send(c.command, c.args);
      answered = 0;
      while (!page->arrival(call)) {
        if (c.at_once) {
          EXPECT_EQ(fetch_page_file(*core), 200u);
          if (!page->arrival(call)) ++answered;
        } else {
          const auto asking = page->send("app_info", "{}");
          EXPECT_EQ(page->reply(asking).at("ok"), true);
          const auto call_at = page->arrival(call);
          if (!call_at || *page->arrival(asking) < *call_at) ++answered;
        }
        std::this_thread::sleep_for(20ms);
      }
      const auto reply = page->reply(call);
      EXPECT_EQ(error_code_of(reply), *c.answer ? c.answer : "(success)") << json::serialize(reply);
      if (save) {
        EXPECT_EQ(error_code_of(page->reply(*save)), "STORAGE");
      }
    }
    EXPECT_GE(answered, 3u) << "the core stopped answering while the call waited";
  }

  holder.write("ROLLBACK;\n");
  holder.finish();
  EXPECT_EQ(page->value("tunnel_list", R"({"profileId":")" + nobody + R"("})").as_array().size(), 0u)
      << "the refused save left a tunnel";
}

TEST_F(Database, ACorruptedDatabaseAtStartIsReportedAndLeftUntouched) {
  const fs::path data = fs::path(tmp.path) / "io.maravelkin.desktop";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  std::string junk = "SQLite format 3";
  junk.push_back('\0');
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>('A' + i % 23);
  {
    std::ofstream out(db(), std::ios::binary);
    out << junk;
  }
  fs::permissions(db(), fs::perms::owner_read | fs::perms::owner_write);
  Core broken(tmp.path);
  EXPECT_FALSE(broken.wait_ready());
  const auto status = broken.quit(SIGTERM, 30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(broken.stderr_text().find("database"), std::string::npos) << broken.stderr_text();
  EXPECT_EQ(slurp(db()), junk) << "the core wrote over a database it could not read";
}

TEST_F(Database, ADatabaseCorruptedWhileRunningFailsCodedAndTheCoreServes) {
  start();
  ASSERT_EQ(save("first").at("ok"), true);
  // Every page after the file's header, the write-ahead log after its header and the log's index
  // overwritten, as a failing disk or another program might.
  for (const auto& [name, from] : {std::pair{"", 100}, std::pair{"-wal", 32}, std::pair{"-shm", 0}}) {
    const fs::path f = db().string() + name;
    if (!fs::exists(f) || fs::file_size(f) <= static_cast<std::uintmax_t>(from)) continue;
    const int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk(fs::file_size(f) - from, '\x5a');
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), from), static_cast<ssize_t>(junk.size()));
    ::close(fd);
  }
  const auto list = page->call("profile_list", "{}");
  EXPECT_EQ(error_code_of(list), "STORAGE") << json::serialize(list);
  EXPECT_EQ(error_code_of(save("second")), "STORAGE");
  expect_serving();
}

// --- the page connection dropped -----------------------------------------------------------------

TEST_F(Transfers, APageDroppedMidStreamIsReplacedByANewOneThatGetsEverything) {
  const std::string shell = sh_shell();
  ASSERT_FALSE(shell.empty());
  const long ch = next_channel++;
  const std::string local(page->value("local_open", R"({"shellId":)" + json_text(shell) +
                                                      R"(,"size":{"cols":80,"rows":24},"onEvent":)" + std::to_string(ch) + "}")
                              .as_string());
  const long sch = next_channel++;
  const std::string remote_session = connect(sch);
  ASSERT_FALSE(remote_session.empty());
  const std::string job = enqueue(remote_session, "sftp", fs::path(tmp.path) / "dl", remote.file("stream.bin", "1G"));
  ASSERT_TRUE(wait_progress(job));
  type(local, "while :; do echo flood; done\n");
  type(remote_session, "while :; do echo flood; done\n");
  ASSERT_TRUE(page->wait_output(ch, "flood\r\nflood"));
  ASSERT_TRUE(page->wait_output(sch, "flood\r\nflood"));

  // The connection goes away mid-stream, without a close frame. The core takes one page at a
  // time, so the new one comes once the core has seen the old one go (the page itself tries a
  // refused handshake again for that moment after a reload).
  auto gone = [&] {
    const std::string log = slurp(core->log_path());
    std::size_t n = 0;
    // The line the connection writes once the core has let go of it (others carry a reason).
    for (auto at = log.find("page disconnected\n"); at != std::string::npos; at = log.find("page disconnected\n", at + 1)) ++n;
    return n;
  };
  const std::size_t before = gone();
  page.reset();
  for (int i = 0; i < 1500 && gone() == before; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(gone(), before) << "the core never saw the page go";
  try {
    page.emplace(*core);
  } catch (const std::exception& e) {
    FAIL() << "no new page connection after a drop: " << e.what();
  }
  expect_serving();
  // The new page can drive what the old one started, and start more.
  auto list = page->call("transfer_list", "{}");
  EXPECT_EQ(list.at("ok"), true) << json::serialize(list);
  auto closed = page->call("session_close", R"({"sessionId":")" + local + R"("})");
  EXPECT_TRUE(closed.at("ok") == true || error_code_of(closed) == "NOT_FOUND") << json::serialize(closed);
  const long again = next_channel++;
  const std::string fresh = connect(again);
  ASSERT_FALSE(fresh.empty());
  type(fresh, "echo NEW$((2*21))\n");
  EXPECT_TRUE(page->wait_output(again, "NEW42"));
}

}  // namespace
}  // namespace mvk
