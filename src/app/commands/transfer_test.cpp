// Transfers end to end against a real sshd: transfer_enqueue through the dispatcher moves trees
// up and down by SFTP and SCP (compared with diff -r and sha256), the collision policies, the
// totals against find, a full disk, a connection killed mid-download and retried, a stopped
// remote scp cancelled, a folder downloaded into itself, and the remote browsing commands
// (mkdir, remove, rename).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_state.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/ssh_session.hpp"
#include "app/test_channel.hpp"
#include "app/test_ssh_fixture.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage.hpp"

namespace mvk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;

object parse_object(const std::string& json) { return core::json::parse(json)->as_object(); }
std::string str(const object& o, const char* key) { return std::string(o.at(key).as_string()); }

void write_file(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
std::string read_all(const fs::path& p) { return peers::read_file(p.string()); }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The names a shell or an option parser would misread, and text beyond ASCII.
const std::vector<std::string> kOddNames = {"a file with blanks.txt", "it's quoted.txt", "$(touch pwned)", "-rf",
                                            "Ünïcødé ✓.txt"};

// A small tree: odd names at the top and below, an empty file, an empty folder, and files of
// several copy chunks: one that does not end on a chunk boundary, one that does, and one of
// several trips to the disk.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "sub dir" / "-deeper");
  fs::create_directories(root / "empty dir");
  unsigned seed = 1;
  for (const auto& n : kOddNames) {
    write_file(root / n, "content of " + n + "\n");
    write_file(root / "sub dir" / n, random_bytes(1000 + seed * 17, seed));
    ++seed;
  }
  write_file(root / "empty", "");
  write_file(root / "sub dir" / "-deeper" / "big.bin", random_bytes(3 * 65536 + 123, 99));
  write_file(root / "sub dir" / "-deeper" / "edge.bin", random_bytes(5 * 65536, 98));
  write_file(root / "sub dir" / "long.bin", random_bytes(13 * 65536 + 1, 97));
}

bool same_tree(const fs::path& a, const fs::path& b, std::string* diff = nullptr) {
  try {
    peers::run({"diff", "-r", "--no-dereference", a.string(), b.string()});
    return true;
  } catch (const std::exception& e) {
    if (diff) *diff = e.what();
    return false;
  }
}

std::string sha256(const fs::path& p) {
  auto out = peers::run({"sha256sum", p.string()});
  return out.substr(0, 64);
}

// find's view of a tree: the number of regular files and the sum of their sizes.
std::pair<std::uint64_t, std::uint64_t> find_totals(const fs::path& root) {
  auto out = peers::run({"find", root.string(), "-type", "f", "-printf", "%s\n"});
  std::uint64_t files = 0, bytes = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    ++files;
    bytes += std::stoull(line);
  }
  return {files, bytes};
}

std::vector<fs::path> part_files_below(const fs::path& root) {
  std::vector<fs::path> parts;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().string().ends_with(".maravelkin-part")) parts.push_back(e.path());
  return parts;
}

// A folder the test user owns, where the host side of every transfer lives.
struct RemoteDir {
  fs::path path;
  explicit RemoteDir(const std::string& user) {
    static std::atomic<int> n{0};
    path = "/tmp/mvk-transfer-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    peers::run({"rm", "-rf", path.string()});
    peers::run({"install", "-d", "-o", user, "-m", "0755", path.string()});
    owner = user;
  }
  ~RemoteDir() {
    try {
      peers::run({"rm", "-rf", path.string()});
    } catch (...) {
    }
  }
  // Hands what the test placed there to the test user.
  void own() const { peers::run({"chown", "-R", owner, path.string()}); }
  std::string owner;
};

class Watcher : public RecordingChannel {};

struct Transfers : LiveSshFixture {
  explicit Transfers(peers::Sshd::Options options = {.keys = "ed25519"}) : LiveSshFixture(std::move(options)) {}
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
  RemoteDir remote{user.name};
  fs::path local;

  void SetUp() override {
    LiveSshFixture::SetUp();
    local = fs::path(tmp.path) / "local";
    fs::create_directories(local);
    session->set_live_connection(connect());
    ASSERT_TRUE(call("transfer_watch", R"({"onEvent":1})").ok);
  }
  Outcome call(std::string_view name, const std::string& args) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    ChannelPtr w = watcher;
    EXPECT_TRUE(dispatcher->dispatch(name, *core::json::parse(args), [w](long) { return w; },
                                     [&](Outcome o) { done.set_value(std::move(o)); }));
    return outcome.get();
  }
  // A job of the fixture's session, or of `session` when given.
  std::string enqueue(const std::string& protocol, const std::string& direction, const fs::path& local_path,
                      const std::string& remote_path, const std::string& collision = "rename",
                      const std::string& session = {}) {
    std::string args;
    core::json::Writer w(args);
    w.begin_object().key("request").begin_object();
    w.field("sessionId", session.empty() ? sid() : session).field("protocol", protocol).field("direction", direction);
    w.field("localPath", local_path.string()).field("remotePath", remote_path).field("collision", collision);
    w.end_object().end_object();
    auto o = call("transfer_enqueue", args);
    EXPECT_TRUE(o.ok) << o.json;
    return o.ok ? str(parse_object(o.json), "id") : std::string();
  }
  static bool finished_state(const object& job) {
    const auto s = job.at("state").as_string();
    return s == "completed" || s == "failed" || s == "cancelled";
  }
  // The job as announced when it finished for the `nth` time (1: its first attempt). A job that
  // moves (its state or its bytes change) is waited for however slowly it moves, one that
  // announces no change for `quiet` fails the wait.
  object wait_end(const std::string& id, int nth = 1, std::chrono::milliseconds quiet = 60s) {
    object last;
    std::string moved;  // the latest state and bytes announced
    bool ended = false;
    for (bool moving = true; moving && !ended;) {
      moving = false;
      watcher->wait(
          [&](const std::vector<std::string>& msgs) {
            int n = 0;
            std::string now;
            for (const auto& m : msgs) {
              if (m.find(id) == std::string::npos) continue;
              auto job = parse_object(m);
              if (str(job, "id") != id) continue;
              now = str(job, "state") + " " + std::to_string(job.at("bytesDone").as_int64());
              if (finished_state(job) && ++n == nth) {
                last = job;
                return ended = true;
              }
            }
            if (now == moved) return false;
            moved = now;
            return moving = true;
          },
          quiet);
    }
    EXPECT_TRUE(ended) << "job " << id << " did not finish (it last announced " << moved << ")";
    return last;
  }
  // Waits until the running job has reported at least `bytes`.
  bool wait_progress(const std::string& id, std::int64_t bytes = 1) {
    const bool seen = watcher->wait([&](const std::vector<std::string>& msgs) {
      for (const auto& m : msgs) {
        if (m.find(id) == std::string::npos) continue;
        auto job = parse_object(m);
        if (str(job, "state") == "running" && job.at("bytesDone").as_int64() >= bytes) return true;
      }
      return false;
    });
    EXPECT_TRUE(seen) << "job " << id << " never reported " << bytes << " bytes done while running";
    return seen;
  }
  // The session's connection goes through a relay that holds every byte back by `one_way_ms`:
  // with the sender held to what the link has room for, a download of a few MiB stays running
  // for seconds.
  void connect_over_slow_link(double one_way_ms) {
    relay.emplace(sshd.port, one_way_ms);
    session->set_live_connection(connect());
  }
  object transfer(const std::string& protocol, const std::string& direction, const fs::path& local_path,
                  const std::string& remote_path, const std::string& collision = "rename") {
    return wait_end(enqueue(protocol, direction, local_path, remote_path, collision));
  }
  // A session as the page opens it, with its own task, connection and clean-up; `id` is its
  // identifier once it is ready.
  void open_page_session(std::string& id) {
    const std::string key = peers::make_key(tmp.file("id"), "ed25519");
    sshd.authorize(peers::read_file(key + ".pub"));
    core::ProfileDraft d;
    d.name = "closing";
    d.host = sshd.addr;
    d.port = static_cast<std::uint16_t>(sshd.port);
    d.username = user.name;
    d.auth = core::AuthConfig{core::AuthKind::PublicKey, key};
    d.environment = "DEV";
    const auto profile = core::Uuid::new_v4();
    auto saved = storage::save_profile(*state->storage, profile, d, std::nullopt, false);
    ASSERT_TRUE(saved) << storage::fmt_storage_error(saved.error());
    auto terminal = std::make_shared<Watcher>();
    std::promise<Outcome> connected;
    ASSERT_TRUE(dispatcher->dispatch("ssh_connect",
                                     *core::json::parse(R"({"profileId":")" + profile.to_string() +
                                                        R"(","size":{"cols":80,"rows":24},"onEvent":1})"),
                                     [terminal](long) -> ChannelPtr { return terminal; },
                                     [&](Outcome o) { connected.set_value(std::move(o)); }));
    const auto opened = connected.get_future().get();
    ASSERT_TRUE(opened.ok) << opened.json;
    id = std::string(core::json::parse(opened.json)->as_string());
    ASSERT_TRUE(terminal->wait_message(R"("type":"hostKeyPrompt")"));
    const auto prompt = parse_object(terminal->find(R"("type":"hostKeyPrompt")"));
    ASSERT_TRUE(call("hostkey_respond", R"({"requestId":")" + str(prompt, "requestId") + R"(","accept":true})").ok);
    ASSERT_TRUE(terminal->wait_message(R"("state":"READY")"));
  }
  // Waits until every session task has ended (the state they use goes with the test).
  bool session_task_ended() {
    const bool ended = state->sessions.wait_released(std::chrono::steady_clock::now() + 30s);
    EXPECT_TRUE(ended) << "a closed session's task did not end";
    return ended;
  }
};

std::string error_of(const object& job) { return job.at("error").is_null() ? std::string() : str(job, "error"); }

// A link that holds every byte back by 100 ms each way lets the host send only what the
// channel's window allows per round trip, so a download of this size is still running well after
// its first bytes: the state that a kill or the core's end must meet, without a large file.
constexpr double kSlowLinkOneWayMs = 100;
constexpr std::uint64_t kSlowLinkFileBytes = 32u << 20;
// What a download hands to the disk in one write: four copy chunks of 64 KiB.
constexpr std::int64_t kBatchBytes = 4 * 65536;

TEST_F(Transfers, TreesWithOddNamesRoundTripByBothProtocolsUnchanged) {
  make_tree(local / "tree");
  const auto [files, bytes] = find_totals(local / "tree");
  for (const std::string protocol : {"sftp", "scp"}) {
    SCOPED_TRACE(protocol);
    const fs::path up = remote.path / protocol;
    peers::run({"install", "-d", "-o", user.name, up.string()});
    auto sent = transfer(protocol, "upload", local / "tree", up.string());
    ASSERT_EQ(str(sent, "state"), "completed") << error_of(sent);
    EXPECT_EQ(str(sent, "resultPath"), (up / "tree").string());
    EXPECT_EQ(sent.at("bytesTotal").as_int64(), static_cast<std::int64_t>(bytes));
    EXPECT_EQ(sent.at("filesTotal").as_int64(), static_cast<std::int64_t>(files));
    EXPECT_EQ(sent.at("filesDone").as_int64(), static_cast<std::int64_t>(files));
    std::string diff;
    EXPECT_TRUE(same_tree(local / "tree", up / "tree", &diff)) << diff;

    const fs::path down = local / ("back-" + protocol);
    auto got = transfer(protocol, "download", down, (up / "tree").string());
    ASSERT_EQ(str(got, "state"), "completed") << error_of(got);
    EXPECT_EQ(str(got, "resultPath"), (down / "tree").string());
    EXPECT_TRUE(same_tree(local / "tree", down / "tree", &diff)) << diff;
    EXPECT_EQ(sha256(down / "tree" / "sub dir" / "-deeper" / "big.bin"), sha256(local / "tree" / "sub dir" / "-deeper" / "big.bin"));
    EXPECT_TRUE(part_files_below(down).empty());
    if (protocol == "sftp") {  // an SCP download is not measured
      EXPECT_EQ(got.at("bytesTotal").as_int64(), static_cast<std::int64_t>(bytes));
      EXPECT_EQ(got.at("filesTotal").as_int64(), static_cast<std::int64_t>(files));
    } else {
      EXPECT_TRUE(got.at("bytesTotal").is_null());
    }
    EXPECT_EQ(got.at("filesDone").as_int64(), static_cast<std::int64_t>(files));
  }
  // No name ever reached a shell as code.
  EXPECT_FALSE(fs::exists(fs::path("/home") / user.name / "pwned"));
  EXPECT_TRUE(peers::run({"find", remote.path.string(), "-name", "pwned"}).empty());

  // A single file each way, by SCP into the folder that receives it.
  write_file(local / "one.txt", "one file\n");
  auto one = transfer("scp", "upload", local / "one.txt", remote.path.string());
  ASSERT_EQ(str(one, "state"), "completed") << error_of(one);
  EXPECT_EQ(read_all(remote.path / "one.txt"), "one file\n");
}

TEST_F(Transfers, CollisionPoliciesDecideOnlyTheTopLevelItem) {
  write_file(remote.path / "report.txt", "new remote\n");
  fs::create_directories(local / "up");
  write_file(local / "up" / "report.txt", "new local\n");
  remote.own();
  struct Case {
    std::string protocol, direction, policy, state, result_name, kept;  // kept: the old file afterwards
  };
  const std::vector<Case> cases = {
      {"sftp", "download", "rename", "completed", "report (1).txt", "old\n"},
      {"sftp", "download", "overwrite", "completed", "report.txt", "new remote\n"},
      {"sftp", "download", "skip", "failed", "", "old\n"},
      {"scp", "download", "rename", "completed", "report (1).txt", "old\n"},
      {"scp", "download", "overwrite", "completed", "report.txt", "new remote\n"},
      {"scp", "download", "skip", "failed", "", "old\n"},
      {"sftp", "upload", "rename", "completed", "report (1).txt", "old\n"},
      {"sftp", "upload", "overwrite", "completed", "report.txt", "new local\n"},
      {"sftp", "upload", "skip", "failed", "", "old\n"},
      {"scp", "upload", "rename", "completed", "report (1).txt", "old\n"},
      {"scp", "upload", "overwrite", "completed", "report.txt", "new local\n"},
      {"scp", "upload", "skip", "failed", "", "old\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.direction + " " + c.policy);
    const bool down = c.direction == "download";
    const fs::path there = down ? local / ("dl" + std::to_string(n)) : remote.path / ("ul" + std::to_string(n));
    ++n;
    fs::create_directories(there);
    write_file(there / "report.txt", "old\n");
    if (!down) remote.own();
    auto job = down ? transfer(c.protocol, "download", there, (remote.path / "report.txt").string(), c.policy)
                    : transfer(c.protocol, "upload", local / "up" / "report.txt", there.string(), c.policy);
    ASSERT_EQ(str(job, "state"), c.state) << error_of(job);
    EXPECT_EQ(read_all(there / "report.txt"), c.kept);
    if (c.state == "failed") {
      EXPECT_EQ(error_of(job), "report.txt already exists (skipped)");
      EXPECT_FALSE(fs::exists(there / "report (1).txt"));
    } else {
      EXPECT_EQ(str(job, "resultPath"), (there / c.result_name).string());
      if (c.policy == "rename") {
        EXPECT_EQ(read_all(there / c.result_name), down ? "new remote\n" : "new local\n");
      }
    }
    if (down) {
      EXPECT_TRUE(part_files_below(there).empty());
    }
  }

  // A folder: rename picks a free numbered folder, overwrite reuses the folder and replaces
  // the files inside it.
  fs::create_directories(local / "site");
  write_file(local / "site" / "index.html", "fresh\n");
  fs::create_directories(remote.path / "site");
  write_file(remote.path / "site" / "index.html", "stale\n");
  write_file(remote.path / "site" / "extra.txt", "kept\n");
  remote.own();
  auto renamed = transfer("sftp", "upload", local / "site", remote.path.string(), "rename");
  ASSERT_EQ(str(renamed, "state"), "completed") << error_of(renamed);
  EXPECT_EQ(str(renamed, "resultPath"), (remote.path / "site (1)").string());
  EXPECT_EQ(read_all(remote.path / "site (1)" / "index.html"), "fresh\n");
  auto replaced = transfer("sftp", "upload", local / "site", remote.path.string(), "overwrite");
  ASSERT_EQ(str(replaced, "state"), "completed") << error_of(replaced);
  EXPECT_EQ(read_all(remote.path / "site" / "index.html"), "fresh\n");
  EXPECT_EQ(read_all(remote.path / "site" / "extra.txt"), "kept\n");
  // SCP asks the host name by name: "site" and "site (1)" are taken, and so is "site (2)", a
  // dangling link.
  fs::create_symlink("missing", remote.path / "site (2)");
  auto by_scp = transfer("scp", "upload", local / "site", remote.path.string(), "rename");
  ASSERT_EQ(str(by_scp, "state"), "completed") << error_of(by_scp);
  EXPECT_EQ(str(by_scp, "resultPath"), (remote.path / "site (3)").string());
  EXPECT_EQ(read_all(remote.path / "site (3)" / "index.html"), "fresh\n");
  EXPECT_TRUE(fs::is_symlink(remote.path / "site (2)"));
}

TEST_F(Transfers, UnsafeRemoteNamesAreSkippedInsideAFolderAndRefusedAtTheTop) {
  fs::create_directories(remote.path / "mixed");
  write_file(remote.path / "mixed" / "good.txt", "12345");
  write_file(remote.path / "mixed" / "a:b", "123");
  write_file(remote.path / "mixed" / "CON.txt", "1");
  write_file(remote.path / "bad:name", "x");
  fs::create_symlink("/etc", remote.path / "mixed" / "link");
  remote.own();
  auto job = transfer("sftp", "download", local, (remote.path / "mixed").string());
  ASSERT_EQ(str(job, "state"), "completed") << error_of(job);
  EXPECT_EQ(job.at("bytesTotal").as_int64(), 5);  // the skipped names are not counted
  EXPECT_EQ(job.at("filesTotal").as_int64(), 1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(local / "mixed")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"good.txt"});

  for (const std::string protocol : {"sftp", "scp"}) {
    auto top = transfer(protocol, "download", local / "top", (remote.path / "bad:name").string());
    EXPECT_EQ(str(top, "state"), "failed");
    EXPECT_EQ(error_of(top), "unsafe name from the server: \"bad:name\"");
    EXPECT_FALSE(fs::exists(local / "top"));
  }
}

TEST_F(Transfers, RemoteNamesThatAreNotUtf8NeverShareOneLocalFile) {
  // Two Latin-1 names that decode to the same text, and a file that really has that text as its
  // name: a download keeps the real one and never fills it with either of the others.
  const std::string shown = "caf\uFFFD.txt";
  fs::create_directories(remote.path / "latin");
  write_file(remote.path / "latin" / "caf\xe9.txt", "first\n");
  write_file(remote.path / "latin" / "caf\xe8.txt", "second\n");
  write_file(remote.path / "latin" / shown, "real\n");
  write_file(remote.path / "latin" / "plain.txt", "plain\n");
  remote.own();
  struct Case {
    std::string protocol, state, error;
  };
  // SFTP leaves out names it cannot take, as any unsafe name; SCP fails the job on one.
  for (const Case& c : {Case{"sftp", "completed", ""}, Case{"scp", "failed", "unsafe name from the server: \"" + shown + "\""}}) {
    SCOPED_TRACE(c.protocol);
    const fs::path there = local / c.protocol;
    auto job = transfer(c.protocol, "download", there, (remote.path / "latin").string());
    EXPECT_EQ(str(job, "state"), c.state) << error_of(job);
    EXPECT_EQ(error_of(job), c.error);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(there / "latin")) names.insert(e.path().filename().string());
    for (const auto& n : names) EXPECT_TRUE(n == shown || n == "plain.txt") << n;
    if (names.contains(shown)) {
      EXPECT_EQ(read_all(there / "latin" / shown), "real\n");
    }
    if (c.protocol == "sftp") {
      EXPECT_EQ(names, (std::set<std::string>{shown, "plain.txt"}));
    }
    EXPECT_TRUE(part_files_below(there).empty());
  }
}

TEST_F(Transfers, LocalNamesThatAreNotUtf8KeepTheirBytesOnTheHost) {
  fs::create_directories(local / "latin");
  write_file(local / "latin" / "caf\xe9.txt", "first\n");
  write_file(local / "latin" / "caf\xe8.txt", "second\n");
  write_file(local / "latin" / "plain.txt", "plain\n");
  // SFTP names every file on the host exactly as it is named here.
  const fs::path by_sftp = remote.path / "sftp";
  peers::run({"install", "-d", "-o", user.name, by_sftp.string()});
  auto sent = transfer("sftp", "upload", local / "latin", by_sftp.string());
  ASSERT_EQ(str(sent, "state"), "completed") << error_of(sent);
  std::string diff;
  EXPECT_TRUE(same_tree(local / "latin", by_sftp / "latin", &diff)) << diff;
  // An SCP record must carry a safe name: the first such name fails the job, nothing merged.
  const fs::path by_scp = remote.path / "scp";
  peers::run({"install", "-d", "-o", user.name, by_scp.string()});
  auto refused = transfer("scp", "upload", local / "latin", by_scp.string());
  EXPECT_EQ(str(refused, "state"), "failed");
  EXPECT_EQ(error_of(refused), "unsafe name from the server: \"caf\uFFFD.txt\"");
  EXPECT_FALSE(fs::exists(by_scp / "latin" / "caf\uFFFD.txt"));
}

TEST_F(Transfers, ADownloadReusingALocalFolderNeverWritesThroughALinkInIt) {
  fs::create_directories(remote.path / "site" / "sub");
  write_file(remote.path / "site" / "sub" / "page.html", "remote page\n");
  write_file(remote.path / "site" / "top.txt", "top\n");
  remote.own();
  const fs::path outside = local / "outside";
  fs::create_directories(outside);
  for (const std::string protocol : {"sftp", "scp"}) {
    SCOPED_TRACE(protocol);
    // A link where the copy reuses a folder inside the top folder, and one as the top folder itself.
    const fs::path inner = local / (protocol + "-inner"), top = local / (protocol + "-top");
    fs::create_directories(inner / "site");
    fs::create_symlink(outside, inner / "site" / "sub");
    fs::create_directories(top);
    fs::create_symlink(outside, top / "site");
    for (const auto& [into, link] : {std::pair{inner, inner / "site" / "sub"}, std::pair{top, top / "site"}}) {
      auto job = transfer(protocol, "download", into, (remote.path / "site").string(), "overwrite");
      EXPECT_EQ(str(job, "state"), "failed");
      EXPECT_EQ(error_of(job), link.string() + " is a symbolic link: nothing is written through it");
      EXPECT_TRUE(fs::is_symlink(link));
      EXPECT_TRUE(part_files_below(into).empty());
    }
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // The folder the request names may itself be a link: that is where the user wants the copy.
  fs::create_symlink(outside, local / "chosen");
  auto chosen = transfer("sftp", "download", local / "chosen", (remote.path / "site").string(), "overwrite");
  ASSERT_EQ(str(chosen, "state"), "completed") << error_of(chosen);
  EXPECT_EQ(read_all(outside / "site" / "sub" / "page.html"), "remote page\n");
}

// Downloaded files and folders are the user's, with the modes the user's mask gives, as scp -r
// gives them; only the part file is private while it is written.
TEST_F(Transfers, DownloadsGetTheModesOfTheUsersMask) {
  fs::create_directories(remote.path / "site" / "sub");
  write_file(remote.path / "site" / "sub" / "page.html", "remote page\n");
  write_file(remote.path / "site" / "top.txt", "top\n");
  remote.own();
  struct Mask {
    mode_t mask, file, folder;
  };
  for (const Mask m : {Mask{022, 0644, 0755}, Mask{027, 0640, 0750}}) {
    for (const std::string protocol : {"sftp", "scp"}) {
      SCOPED_TRACE(protocol + " " + std::to_string(m.mask));
      const fs::path into = local / (protocol + std::to_string(m.mask)) / "made for the copy";
      const mode_t before = ::umask(m.mask);
      auto tree = transfer(protocol, "download", into, (remote.path / "site").string());
      auto one = transfer(protocol, "download", into, (remote.path / "site" / "top.txt").string());
      ::umask(before);
      ASSERT_EQ(str(tree, "state"), "completed") << error_of(tree);
      ASSERT_EQ(str(one, "state"), "completed") << error_of(one);
      auto mode = [](const fs::path& p) { return static_cast<mode_t>(fs::status(p).permissions()); };
      for (const fs::path& folder : {into, into / "site", into / "site" / "sub"}) EXPECT_EQ(mode(folder), m.folder) << folder;
      for (const fs::path& file : {into / "site" / "top.txt", into / "site" / "sub" / "page.html", into / "top.txt"})
        EXPECT_EQ(mode(file), m.file) << file;
    }
  }
}

TEST_F(Transfers, AFullDiskFailsTheDownloadWithoutPartFileOrChangedDestination) {
  const fs::path disk = fs::path(tmp.path) / "small";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};
  write_file(disk / "big.bin", "the old content\n");
  write_file(remote.path / "big.bin", random_bytes(2 << 20, 5));
  remote.own();
  for (const std::string protocol : {"sftp", "scp"}) {
    SCOPED_TRACE(protocol);
    auto job = transfer(protocol, "download", disk, (remote.path / "big.bin").string(), "overwrite");
    ASSERT_EQ(str(job, "state"), "failed");
    EXPECT_NE(error_of(job).find("No space left on device"), std::string::npos) << error_of(job);
    EXPECT_TRUE(part_files_below(disk).empty());
    EXPECT_EQ(read_all(disk / "big.bin"), "the old content\n");
  }
}

// The modification time with its nanoseconds, as the file system keeps it.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

TEST_F(Transfers, AnUploadOntoItsOwnSourceFailsAndLeavesItWhole) {
  // The host's target is the very file being sent (a session to this machine, or a disk both
  // share): the file itself, the files of a folder sent into its own parent, a hard link to it
  // under the same name elsewhere, or a link to it in a folder the host already has. SFTP
  // would cut it to zero length as it opens it, so the job must fail before that and leave its
  // bytes and its times as they were; SCP writes in place what it has just read, so the file
  // stays whole and the job completes.
  const fs::path linked = local / "linked";
  fs::create_directories(linked);
  struct Case {
    std::string what;
    fs::path source;   // sent into remote.path
    fs::path checked;  // a file whose bytes must survive
    fs::path target;   // the same file as the host names it
  };
  const std::vector<Case> cases = {
      {"the file itself", remote.path / "self.bin", remote.path / "self.bin", remote.path / "self.bin"},
      {"a folder into its own parent", remote.path / "site", remote.path / "site" / "a.bin", remote.path / "site" / "a.bin"},
      {"a hard link of the same name", linked / "hard.bin", linked / "hard.bin", remote.path / "hard.bin"},
      {"a link to it in a folder the host has", remote.path / "src" / "pub", remote.path / "src" / "pub" / "doc.bin",
       remote.path / "pub" / "doc.bin"},
  };
  fs::create_directories(remote.path / "site");
  write_file(remote.path / "self.bin", random_bytes(5 * 65536 + 7, 3));
  write_file(remote.path / "site" / "a.bin", random_bytes(70000, 4));
  write_file(linked / "hard.bin", random_bytes(2 * 65536 + 9, 6));
  fs::create_hard_link(linked / "hard.bin", remote.path / "hard.bin");
  fs::create_directories(remote.path / "src" / "pub");
  fs::create_directories(remote.path / "pub");
  write_file(remote.path / "src" / "pub" / "doc.bin", random_bytes(3 * 65536 + 1, 9));
  fs::create_symlink(remote.path / "src" / "pub" / "doc.bin", remote.path / "pub" / "doc.bin");
  remote.own();
  for (const std::string protocol : {"sftp", "scp"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(protocol + ": " + c.what);
      const std::string before = sha256(c.checked);
      const std::int64_t modified = mtime_ns(c.checked);
      auto job = transfer(protocol, "upload", c.source, remote.path.string(), "overwrite");
      if (protocol == "sftp") {
        EXPECT_EQ(str(job, "state"), "failed");
        EXPECT_EQ(error_of(job), c.target.string() + " on the host is " + c.checked.string() + " itself; it was left untouched");
        EXPECT_EQ(mtime_ns(c.checked), modified);
      } else {
        EXPECT_EQ(str(job, "state"), "completed") << error_of(job);
      }
      EXPECT_EQ(sha256(c.checked), before);
    }
  }
}

TEST_F(Transfers, AnOverwriteOfAnotherFileWithTheSameSizeAndTimesReplacesIt) {
  // What the host holds looks like the source by its attributes (an earlier copy that kept the
  // times, then changed in place) but is another file: it is replaced as any other.
  const std::string fresh = random_bytes(3 * 65536 + 5, 7), old = random_bytes(3 * 65536 + 5, 8);
  write_file(local / "same.bin", fresh);
  write_file(remote.path / "same.bin", old);
  fs::permissions(local / "same.bin", fs::perms(0644));
  fs::permissions(remote.path / "same.bin", fs::perms(0644));
  fs::last_write_time(remote.path / "same.bin", fs::last_write_time(local / "same.bin"));
  remote.own();
  const std::int64_t modified = mtime_ns(local / "same.bin");
  auto job = transfer("sftp", "upload", local / "same.bin", remote.path.string(), "overwrite");
  EXPECT_EQ(str(job, "state"), "completed") << error_of(job);
  EXPECT_EQ(sha256(remote.path / "same.bin"), sha256(local / "same.bin"));
  EXPECT_EQ(read_all(remote.path / "same.bin"), fresh);
  EXPECT_EQ(mtime_ns(local / "same.bin"), modified);
}

TEST_F(Transfers, AnOverwriteThatCannotBeToldFromItsOwnSourceIsRefusedUncut) {
  // The source lies on a read-only view, so its time cannot be moved to tell the host's file
  // (same size, mode and times) from the source itself: the job fails and cuts nothing.
  const fs::path folder = local / "ro", view = local / "ro-view";
  fs::create_directories(folder);
  fs::create_directories(view);
  write_file(folder / "same.bin", random_bytes(65536 + 3, 10));
  const std::string old = random_bytes(65536 + 3, 11);
  write_file(remote.path / "same.bin", old);
  fs::permissions(folder / "same.bin", fs::perms(0644));
  fs::permissions(remote.path / "same.bin", fs::perms(0644));
  fs::last_write_time(remote.path / "same.bin", fs::last_write_time(folder / "same.bin"));
  remote.own();
  ASSERT_EQ(::mount(folder.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{view};
  ASSERT_EQ(::mount(nullptr, view.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto job = transfer("sftp", "upload", view / "same.bin", remote.path.string(), "overwrite");
  EXPECT_EQ(str(job, "state"), "failed");
  EXPECT_EQ(error_of(job), (remote.path / "same.bin").string() + " on the host may be " + (view / "same.bin").string() +
                               " itself, which cannot be told (Read-only file system (os error 30)); it was left untouched");
  EXPECT_EQ(read_all(remote.path / "same.bin"), old);
}

TEST_F(Transfers, ADownloadCutByAKilledServerFailsAndItsRetryCompletes) {
  connect_over_slow_link(kSlowLinkOneWayMs);
  const fs::path big = remote.path / "large.bin";
  peers::run({"truncate", "-s", std::to_string(kSlowLinkFileBytes), big.string()});
  remote.own();
  const std::string id = enqueue("sftp", "download", local, big.string());
  ASSERT_TRUE(wait_progress(id));
  for (pid_t p : peers::descendants(sshd.pid)) ::kill(p, SIGKILL);  // the session's server side
  auto failed = wait_end(id);
  ASSERT_EQ(str(failed, "state"), "failed");
  EXPECT_NE(error_of(failed), "");
  EXPECT_TRUE(part_files_below(local).empty());
  EXPECT_FALSE(fs::exists(local / "large.bin"));

  relay.reset();
  session->set_live_connection(connect());  // what a reconnect does, here over a direct link
  ASSERT_EQ(call("transfer_retry", R"({"transferId":")" + id + R"("})").json, "true");
  auto done = wait_end(id, 2);
  ASSERT_EQ(str(done, "state"), "completed") << error_of(done);
  EXPECT_EQ(done.at("attempts").as_int64(), 2);
  EXPECT_EQ(fs::file_size(local / "large.bin"), kSlowLinkFileBytes);
  EXPECT_TRUE(part_files_below(local).empty());
}

TEST_F(Transfers, TheCoreEndingDuringADownloadShutsDownCleanly) {
  // The job is still copying when the fixture ends: its coroutines, one of them holding the
  // outcome of a disk write on the blocking pool (every batch after the first), are destroyed
  // with the run time, after the pool.
  connect_over_slow_link(kSlowLinkOneWayMs);
  const fs::path big = remote.path / "large.bin";
  peers::run({"truncate", "-s", std::to_string(kSlowLinkFileBytes), big.string()});
  remote.own();
  const std::string id = enqueue("sftp", "download", local, big.string());
  ASSERT_TRUE(wait_progress(id, 2 * kBatchBytes));
}

TEST_F(Transfers, ACancelledSftpJobWhoseHostStopsAnsweringEndsCancelledNotFailed) {
  write_file(remote.path / "wanted.txt", "wanted\n");
  remote.own();
  ASSERT_TRUE(call("sftp_home", R"({"sessionId":")" + sid() + R"("})").ok);  // the kept client
  // The host stops before the job asks anything: its first request waits for an answer.
  const auto server = peers::descendants(sshd.pid);
  for (pid_t p : server) ::kill(p, SIGSTOP);
  const std::string id = enqueue("sftp", "download", local, (remote.path / "wanted.txt").string());
  ASSERT_TRUE(watcher->wait([&](const std::vector<std::string>& msgs) {
    for (const auto& m : msgs)
      if (m.find(id) != std::string::npos && str(parse_object(m), "state") == "running") return true;
    return false;
  }));
  ASSERT_EQ(call("transfer_cancel", R"({"transferId":")" + id + R"("})").json, "true");
  // The request then fails as the connection goes: that is how the cancelled job ended.
  for (pid_t p : server) ::kill(p, SIGKILL);
  auto job = wait_end(id);
  EXPECT_EQ(str(job, "state"), "cancelled") << error_of(job);
  EXPECT_TRUE(job.at("error").is_null());
  EXPECT_FALSE(fs::exists(local / "wanted.txt"));
}

// Closing a session ends its transfers as cancelled, three running and one queued behind them:
// not as failed by the connection that the close takes down. The running ones are held by
// stopping their remote scp, as a slow link would hold them.
TEST_F(Transfers, ClosingTheSessionCancelsItsRunningAndQueuedTransfers) {
  std::string closing;
  ASSERT_NO_FATAL_FAILURE(open_page_session(closing));
  const fs::path big = remote.path / "held.bin";
  peers::run({"truncate", "-s", "2G", big.string()});
  remote.own();
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(enqueue("scp", "download", local / ("in" + std::to_string(i)), big.string(), "rename", closing));
    ASSERT_FALSE(ids.back().empty());
  }
  // Three run (each one's scp stopped as soon as it is there, so perhaps before its first byte);
  // the fourth waits for a place.
  std::set<pid_t> stopped;
  for (int running = 0; running < 3;) {
    ASSERT_TRUE(watcher->wait([&](const std::vector<std::string>&) {
      return peers::descendants_named(sshd.pid, "scp").size() > stopped.size();
    }));
    for (pid_t p : peers::descendants_named(sshd.pid, "scp"))
      if (stopped.insert(p).second) {
        ASSERT_EQ(::kill(p, SIGSTOP), 0);
        ++running;
      }
  }
  for (const auto& id : std::vector<std::string>(ids.begin(), ids.begin() + 3)) ASSERT_TRUE(wait_progress(id, 0)) << id;
  ASSERT_EQ(call("session_close", R"({"sessionId":")" + closing + R"("})").json, "null");
  for (const auto& id : ids) {
    auto job = wait_end(id);
    EXPECT_EQ(str(job, "state"), "cancelled") << error_of(job);
    EXPECT_TRUE(job.at("error").is_null()) << error_of(job);
  }
  EXPECT_TRUE(part_files_below(local).empty());
  EXPECT_TRUE(session_task_ended());
  for (pid_t p : stopped) ::kill(p, SIGKILL);
}

// A job that cannot end when the session closes (its host stopped answering, so the request it
// waits on is not answered; the client gives it up only after 10 s) holds the close back only
// for a moment: the connection then goes, the job ends as cancelled with it, and the session's
// task ends (after the 2 s the close waits for its jobs and the 2 s it waits for a stopped
// server to take its goodbye).
TEST_F(Transfers, ClosingTheSessionOfAStoppedHostEndsItsTransferAndItsTask) {
  std::string closing;
  ASSERT_NO_FATAL_FAILURE(open_page_session(closing));
  write_file(remote.path / "wanted.txt", "wanted\n");
  remote.own();
  ASSERT_TRUE(call("sftp_home", R"({"sessionId":")" + closing + R"("})").ok);  // the kept client
  const auto server = peers::descendants(sshd.pid);
  for (pid_t p : server) ::kill(p, SIGSTOP);
  const std::string id = enqueue("sftp", "download", local, (remote.path / "wanted.txt").string(), "rename", closing);
  ASSERT_TRUE(wait_progress(id, 0));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(call("session_close", R"({"sessionId":")" + closing + R"("})").json, "null");
  auto job = wait_end(id);
  EXPECT_EQ(str(job, "state"), "cancelled") << error_of(job);
  EXPECT_TRUE(job.at("error").is_null()) << error_of(job);
  EXPECT_TRUE(session_task_ended());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s) << "the close waited for the stopped host's answer";
  for (pid_t p : server) ::kill(p, SIGKILL);
  EXPECT_FALSE(fs::exists(local / "wanted.txt"));
  EXPECT_TRUE(part_files_below(local).empty());
}

TEST_F(Transfers, CancelEndsATransferWhoseRemoteScpIsStopped) {
  const fs::path big = remote.path / "stalled.bin";
  peers::run({"truncate", "-s", "2G", big.string()});
  remote.own();
  std::set<pid_t> seen;
  for (const std::string direction : {"download", "upload"}) {
    SCOPED_TRACE(direction);
    const fs::path source = local / "stalled-up.bin";
    std::string id;
    if (direction == "download") {
      id = enqueue("scp", "download", local / "in", big.string());
    } else {
      peers::run({"truncate", "-s", "2G", source.string()});
      peers::run({"install", "-d", "-o", user.name, (remote.path / "up").string()});
      id = enqueue("scp", "upload", source, (remote.path / "up").string());
    }
    ASSERT_TRUE(wait_progress(id));
    pid_t scp = 0;
    for (pid_t p : peers::descendants_named(sshd.pid, "scp"))
      if (!seen.contains(p)) scp = p;
    ASSERT_NE(scp, 0);
    seen.insert(scp);
    ASSERT_EQ(::kill(scp, SIGSTOP), 0);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(call("transfer_cancel", R"({"transferId":")" + id + R"("})").json, "true");
    auto job = wait_end(id);
    const auto took = std::chrono::steady_clock::now() - asked;
    ::kill(scp, SIGKILL);
    EXPECT_EQ(str(job, "state"), "cancelled") << error_of(job);
    // At once, not after a time-out of the stopped scp's (the cancel's own poll is 50 ms; a
    // loaded machine under the sanitizers adds seconds).
    EXPECT_LT(took, 5s);
    if (direction == "download") {
      EXPECT_TRUE(part_files_below(local / "in").empty());
    }
  }
}

TEST_F(Transfers, ScpFailuresCarryTheServersMessage) {
  // An upload into a folder that does not exist fails and creates nothing of that name.
  write_file(local / "a.txt", "a\n");
  auto missing = transfer("scp", "upload", local / "a.txt", (remote.path / "missing").string());
  ASSERT_EQ(str(missing, "state"), "failed");
  EXPECT_TRUE(error_of(missing).starts_with("remote error: ")) << error_of(missing);
  EXPECT_NE(error_of(missing).find("missing"), std::string::npos) << error_of(missing);
  EXPECT_FALSE(fs::exists(remote.path / "missing"));

  // A source that does not exist: the remote scp's error line, nothing created locally.
  auto absent = transfer("scp", "download", local / "dl", (remote.path / "absent.txt").string());
  ASSERT_EQ(str(absent, "state"), "failed");
  EXPECT_TRUE(error_of(absent).starts_with("remote error: ")) << error_of(absent);
  EXPECT_NE(error_of(absent).find("No such file or directory"), std::string::npos) << error_of(absent);
  EXPECT_TRUE(part_files_below(local).empty());

  // A folder the test user may not read inside a downloaded tree: scp reports it and exits
  // non-zero, and the job fails with that message though the rest arrived.
  fs::create_directories(remote.path / "part" / "closed");
  write_file(remote.path / "part" / "open.txt", "open\n");
  write_file(remote.path / "part" / "closed" / "secret.txt", "no\n");
  remote.own();
  fs::permissions(remote.path / "part" / "closed", fs::perms::none);
  auto partial = transfer("scp", "download", local / "dl2", (remote.path / "part").string());
  ASSERT_EQ(str(partial, "state"), "failed");
  EXPECT_NE(error_of(partial).find("Permission denied"), std::string::npos) << error_of(partial);
}

// A remote scp that breaks the protocol in the ways real scp never does (tests/peers/fake_scp,
// set as the server's forced command; the requested name picks its behaviour).
struct AFakeRemoteScp : Transfers {
  AFakeRemoteScp() : Transfers({.keys = "ed25519", .config = {"ForceCommand " + peers::script("fake_scp")}}) {}
};

TEST_F(AFakeRemoteScp, BreakingTheRecordProtocolFailsTheJobWithItsReasonAndLeavesNoPartFile) {
  struct Case {
    std::string direction, name, error;
  };
  const std::vector<Case> cases = {
      {"download", "two.txt", "protocol error: the remote scp sent more than the requested item"},
      {"download", "wanted.txt", "protocol error: the remote scp sent \"other.txt\" instead of \"wanted.txt\""},
      {"download", "refused.txt", "remote error: fake-scp: refused.txt: Permission denied"},
      {"download", "broken.txt", "remote error: fake-scp: read error"},
      {"download", "cut.txt", "remote error: fake-scp: lost the disk"},
      {"download", "silent.txt", "remote error: the remote scp exited with status 3"},
      {"upload", "quota", "remote error: fake-scp: quota exceeded"},
      {"upload", "data-error", "remote error: fake-scp: write failed"},
      {"upload", "exit-3", "remote error: fake-scp: close failed"},
  };
  write_file(local / "sent.txt", "to be sent\n");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.name);
    const fs::path there = local / ("in" + std::to_string(n++));
    auto job = c.direction == "download" ? transfer("scp", "download", there, (remote.path / c.name).string())
                                         : transfer("scp", "upload", local / "sent.txt", (remote.path / c.name).string());
    EXPECT_EQ(str(job, "state"), "failed");
    EXPECT_EQ(error_of(job), c.error);
    if (c.direction == "upload") continue;
    EXPECT_TRUE(part_files_below(there).empty());
    // Nothing arrives under a name other than the one asked for.
    for (const auto& e : fs::directory_iterator(there)) EXPECT_EQ(e.path().filename(), "two.txt");
  }
  // The first record of "two.txt" was whole and took its name before the second was refused.
  EXPECT_EQ(read_all(local / "in0" / "two.txt"), "abc");
  // A host that runs nothing but scp cannot say whether a name is taken: under skip (and rename)
  // nothing is sent rather than sent over what may be there.
  auto unasked = transfer("scp", "upload", local / "sent.txt", (remote.path / "scp-only").string(), "skip");
  EXPECT_EQ(str(unasked, "state"), "failed");
  EXPECT_EQ(error_of(unasked), "remote error: cannot tell whether " + (remote.path / "scp-only" / "sent.txt").string() +
                                   " exists on the host (fake-scp: only scp is allowed here); only overwrite sends without asking");
}

// The resident memory of this process (the core runs in it), in KiB.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The highest resident memory seen while it lives, looked at every 10 ms.
class PeakMemory {
 public:
  PeakMemory() : watch_([this] {
      while (!done_) {
        peak_ = std::max<long>(peak_, rss_kib());
        std::this_thread::sleep_for(10ms);
      }
    }) {}
  ~PeakMemory() { stop(); }
  long stop() {
    done_ = true;
    if (watch_.joinable()) watch_.join();
    return peak_;
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread watch_;
};

// What a hostile or endless remote tree may cost the core: under 100 MiB above where it
// started while the job runs, and near that again once the job has ended. (The sanitizers keep
// freed memory on purpose, so there only the error is looked at.)
void expect_memory_bounded(long baseline_kib, long peak_kib, long after_kib) {
#if defined(__SANITIZE_ADDRESS__)
  (void)baseline_kib, (void)peak_kib, (void)after_kib;
#else
  EXPECT_LT(peak_kib, baseline_kib + 100 * 1024) << "baseline " << baseline_kib << " KiB";
  EXPECT_LT(after_kib, baseline_kib + 24 * 1024) << "baseline " << baseline_kib << " KiB";
#endif
}

TEST_F(AFakeRemoteScp, EndlesslyNestedFolderRecordsStopAtTheDepthLimit) {
  const long baseline = rss_kib();
  PeakMemory peak;
  auto job = transfer("scp", "download", local / "in", (remote.path / "nested").string());
  const long highest = peak.stop();
  EXPECT_EQ(str(job, "state"), "failed");
  EXPECT_EQ(error_of(job), "the remote folder is more than 64 levels deep; a download goes at most 64 levels down");
  expect_memory_bounded(baseline, highest, rss_kib());
}

// A host whose sftp server offers trees no disk holds (tests/peers/fake_sftp): endlessly deep,
// with tens of thousands of files in every folder, or with long names.
struct AFakeSftpServer : Transfers {
  AFakeSftpServer() : Transfers({.keys = "ed25519", .config = {"Subsystem sftp " + peers::script("fake_sftp")}}) {}
};

TEST_F(AFakeSftpServer, AnEndlessRemoteTreeFailsTheDownloadAtALimitWithItsMemoryBoundedAndGivenBack) {
  struct Case {
    std::string tree, error;
  };
  const std::vector<Case> cases = {
      {"wide", "the remote folder holds more than 1000000 entries; a download takes at most 1000000"},
      {"deep", "the remote folder is more than 64 levels deep; a download goes at most 64 levels down"},
      {"long", "the names in the remote folder take more than 64 MiB; a download keeps at most 64 MiB of names"},
  };
  // The session's SFTP client is opened (and kept) by a first job, before the baseline.
  auto missing = transfer("sftp", "download", local / "none", "/nowhere");
  ASSERT_EQ(str(missing, "state"), "failed");
  const long baseline = rss_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    const fs::path into = local / c.tree;
    PeakMemory peak;
    auto job = transfer("sftp", "download", into, "/srv/" + c.tree);
    const long highest = peak.stop();
    EXPECT_EQ(str(job, "state"), "failed");
    EXPECT_EQ(error_of(job), c.error);
    expect_memory_bounded(baseline, highest, rss_kib());
    // The walk fails before anything is written.
    EXPECT_FALSE(fs::exists(into / c.tree));
  }
}

// The host reads whatever this machine writes, as a session to this very machine under one's
// own name does: its sftp-server and scp are copies that may read any file (the test writes as
// root, with our private modes, and the host runs as the test user).
fs::path all_reading_tools() { return "/tmp/mvk-readers-" + std::to_string(::getpid()); }

struct AHostThatReadsOurFiles : Transfers {
  AHostThatReadsOurFiles()
      : Transfers({.keys = "ed25519",
                   .config = {"Subsystem sftp " + (all_reading_tools() / "sftp-server").string(),
                              "SetEnv PATH=" + all_reading_tools().string() + ":/usr/bin:/bin"}}) {}
  void SetUp() override {
    const fs::path dir = all_reading_tools();
    peers::run({"install", "-d", "-m", "0755", dir.string()});
    for (const char* tool : {"/usr/lib/openssh/sftp-server", "/usr/bin/scp"}) {
      const fs::path copy = dir / fs::path(tool).filename();
      peers::run({"install", "-m", "0755", tool, copy.string()});
      peers::run({"setcap", "cap_dac_read_search+ep", copy.string()});
    }
    Transfers::SetUp();
  }
  ~AHostThatReadsOurFiles() override { peers::run({"rm", "-rf", all_reading_tools().string()}); }
};

TEST_F(AHostThatReadsOurFiles, AFolderDownloadedIntoItselfIsCopiedOnceAsItWasWhenTheJobStarted) {
  // The destination lies inside the remote folder: the copy must not take in what it writes.
  for (const std::string protocol : {"sftp", "scp"}) {
    const fs::path top = remote.path / protocol / "x";
    make_tree(top);
    write_file(top / "sub dir" / "inside.txt", "in the folder that receives the copy\n");
    remote.own();
    struct Case {
      fs::path into;  // inside `top`
      std::string collision;
    };
    const std::vector<Case> cases = {
        {top / "sub dir", "rename"},           // a folder of the tree: the copy is "x" in it
        {top / "sub dir", "rename"},           // again: the first copy is now part of the tree
        {top / "fresh" / "deeper", "rename"},  // made by the job, so never part of what it copies
        {top / "sub dir", "overwrite"},        // into the first copy, which is read as it is written
    };
    int round = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(protocol + " into " + c.into.string() + " " + c.collision + " round " + std::to_string(round));
      // The tree as the job will find it, kept where the copy cannot reach.
      const fs::path before = local / (protocol + "-before-" + std::to_string(round++));
      peers::run({"cp", "-a", top.string(), before.string()});
      const auto [files, bytes] = find_totals(before);
      auto job = transfer(protocol, "download", c.into, top.string(), c.collision);
      ASSERT_EQ(str(job, "state"), "completed") << error_of(job);
      const fs::path copy = str(job, "resultPath");
      EXPECT_EQ(copy.parent_path(), c.into);
      std::string diff;
      EXPECT_TRUE(same_tree(before, copy, &diff)) << diff;
      EXPECT_EQ(job.at("filesDone").as_int64(), static_cast<std::int64_t>(files));
      if (protocol == "scp") continue;  // an SCP download is not measured
      EXPECT_EQ(job.at("filesTotal").as_int64(), static_cast<std::int64_t>(files));
      EXPECT_EQ(job.at("bytesTotal").as_int64(), static_cast<std::int64_t>(bytes));
      EXPECT_EQ(job.at("bytesDone").as_int64(), static_cast<std::int64_t>(bytes));
    }
  }
}

// A host whose files under our paths are files of its own (tests/peers/shifted_host): its
// /tmp/mvk-shifted-PID/here is this machine's .../there.
fs::path shifted_root() { return "/tmp/mvk-shifted-" + std::to_string(::getpid()); }

struct AHostWithOurPathsButItsOwnFiles : Transfers {
  AHostWithOurPathsButItsOwnFiles()
      : Transfers({.keys = "ed25519",
                   .config = {"ForceCommand " + peers::script("shifted_host") + " " + (shifted_root() / "here").string() + " " +
                              (shifted_root() / "there").string()}}) {}
  void SetUp() override {
    peers::run({"install", "-d", "-m", "0755", shifted_root().string()});
    Transfers::SetUp();
  }
  ~AHostWithOurPathsButItsOwnFiles() override { peers::run({"rm", "-rf", shifted_root().string()}); }
};

TEST_F(AHostWithOurPathsButItsOwnFiles, AnScpFolderThatOnlyLooksLikeOneTheDownloadMadeIsCopied) {
  // The host sends "here/x/sub dir/x", the very path of the folder the download has just made
  // here; on the host it is a folder of its own, and must be copied like any other.
  const fs::path here = shifted_root() / "here", there = shifted_root() / "there";
  make_tree(there / "x");
  fs::create_directories(there / "x" / "sub dir" / "x");
  write_file(there / "x" / "sub dir" / "x" / "only on the host.txt", "the host's own\n");
  peers::run({"chown", "-R", user.name, there.string()});
  auto job = transfer("scp", "download", here / "x" / "sub dir", (here / "x").string());
  ASSERT_EQ(str(job, "state"), "completed") << error_of(job);
  EXPECT_EQ(str(job, "resultPath"), (here / "x" / "sub dir" / "x").string());
  std::string diff;
  EXPECT_TRUE(same_tree(there / "x", here / "x" / "sub dir" / "x", &diff)) << diff;
  const auto [files, bytes] = find_totals(there / "x");
  EXPECT_EQ(job.at("filesDone").as_int64(), static_cast<std::int64_t>(files));
}

TEST_F(Transfers, RemoteBrowsingCreatesRemovesAndRenames) {
  auto args = [&](const std::string& rest) { return R"({"sessionId":")" + sid() + "\"," + rest + "}"; };
  auto quoted = [](const fs::path& p) { return core::json::to_text(p.string()); };
  const fs::path made = remote.path / "new folder";
  EXPECT_EQ(call("sftp_mkdir", args(R"("path":)" + quoted(made))).json, "null");
  EXPECT_TRUE(fs::is_directory(made));
  auto again = call("sftp_mkdir", args(R"("path":)" + quoted(made)));
  EXPECT_TRUE(parse_object(again.json).at("message").as_string().starts_with("SFTP error: ")) << again.json;
  EXPECT_EQ(str(parse_object(again.json), "code"), "TRANSFER");

  write_file(made / "inside.txt", "x");
  remote.own();
  // Not recursive: a folder that holds a file stays, and so does the file.
  auto full = call("sftp_remove", args(R"("path":)" + quoted(made) + R"(,"isDir":true)"));
  EXPECT_EQ(str(parse_object(full.json), "code"), "TRANSFER");
  EXPECT_TRUE(fs::exists(made / "inside.txt"));

  const fs::path moved = remote.path / "renamed.txt";
  EXPECT_EQ(call("sftp_rename", args(R"("from":)" + quoted(made / "inside.txt") + R"(,"to":)" + quoted(moved))).json, "null");
  EXPECT_EQ(read_all(moved), "x");
  EXPECT_EQ(call("sftp_remove", args(R"("path":)" + quoted(moved) + R"(,"isDir":false)")).json, "null");
  EXPECT_EQ(call("sftp_remove", args(R"("path":)" + quoted(made) + R"(,"isDir":true)")).json, "null");
  EXPECT_FALSE(fs::exists(made));
  EXPECT_FALSE(fs::exists(moved));

  // The path rule comes before the session lookup.
  const std::string nobody = core::Uuid::new_v4().to_string();
  EXPECT_EQ(call("sftp_rename", R"({"sessionId":")" + nobody + R"(","from":"/a","to":""})").json,
            R"({"code":"INVALID_ARGUMENT","message":"invalid remote path"})");
  EXPECT_EQ(call("sftp_mkdir", R"({"sessionId":")" + nobody + R"(","path":"/a"})").json,
            R"({"code":"NOT_FOUND","message":"session not found"})");
  session->set_live_connection(std::nullopt);
  EXPECT_EQ(call("sftp_remove", args(R"("path":"/x","isDir":false)")).json,
            R"({"code":"TRANSFER","message":"the session is not connected"})");
}

}  // namespace
}  // namespace mvk::app
