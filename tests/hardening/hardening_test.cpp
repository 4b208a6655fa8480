// The real core binary, each test with a process and a data folder of its own, against what a
// shared desktop can throw at it: floods of idle or refused connections, broken frames, a page
// that never reads, values made to forge log lines, files planted at our names, and the search
// of a core dump for a secret after the calls that carried it.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "hardening/core_process.hpp"
#include "peers/keyring/keyring_peer.hpp"

namespace mvk::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// A private folder under /tmp, removed with everything in it.
struct TempRoot {
  fs::path path;
  bool keep = false;
  TempRoot() {
    char tmpl[] = "/tmp/mvk-harden-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempRoot() {
    if (keep) return;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// Runs argv and returns its standard output; throws on failure to start or a non-zero exit.
std::string run(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return text;
}

std::string random_marker(const char* prefix) {
  std::random_device rd;
  std::string s = prefix;
  static constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 24; ++i) s += hex[rd() % 16];
  return s;
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Every entry below `dir` with its type, size, time and mode, and the contents of its files.
std::string fingerprint(const fs::path& dir) {
  return run({"sh", "-c", "cd '" + dir.string() + "' && find . -mindepth 1 -printf '%p %y %s %T@ %m\\n' | sort && " +
                              "find . -type f -exec sha256sum {} + | sort"});
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

int connect_idle(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A core that serves, with a page connected.
struct Served {
  TempRoot root;
  CoreProcess core{root.path};
  PageClient page;
  Served() {
    if (!core.wait_ready()) throw std::runtime_error("the core did not start: " + core.stderr_text());
    if (!page.connect(core)) throw std::runtime_error("the page was refused");
  }
};

// Once the old page is released (the core notices its end), a new one is served.
void expect_a_new_page_served(const CoreProcess& core) {
  bool connected = false;
  for (int i = 0; i < 2400 && !connected; ++i) {
    if (i > 0) std::this_thread::sleep_for(25ms);
    PageClient again;
    if ((connected = again.connect(core))) {
      EXPECT_EQ(again.call(1, "app_info")["ok"], true);
    }
  }
  EXPECT_TRUE(connected);
}

// ---------------------------------------------------------------------------------------------
// The bridge

TEST(HardenedBridge, IdleConnectionFloodLeavesThePageReachableAndTheCoreIdle) {
  // The core keeps at most 64 connections that have not passed the handshake and drops the
  // oldest beyond that; one that runs out of descriptors all the same drops some of them. Each
  // flood waits in the core's accept queue ahead of the page. Without the cap the first core
  // fills its descriptors with the flood; without the dropping the second makes the page wait
  // for the flood's request limit (5 s) once for every few dozen connections, more than two
  // minutes for this one, beyond the bound here (which only fails a core that hangs).
  struct Case {
    rlim_t open_files;
    int flood;
  } cases[] = {{1024, 1224}, {64, 1200}};
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  own.rlim_cur = std::max<rlim_t>(own.rlim_cur, std::min<rlim_t>(own.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &own);
  const long ticks_per_second = sysconf(_SC_CLK_TCK);
  for (const auto& c : cases) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(c.open_files));
    TempRoot root;
    CoreProcess core(root.path, {.open_files = c.open_files});
    ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
    const std::size_t idle_descriptors = core.open_descriptors();
    std::vector<int> flood;
    for (int i = 0; i < c.flood; ++i)
      if (int s = connect_idle(core.port()); s >= 0) flood.push_back(s);
    EXPECT_EQ(flood.size(), static_cast<std::size_t>(c.flood));

    const auto started = std::chrono::steady_clock::now();
    PageClient page;
    ASSERT_TRUE(page.connect(core));
    auto r = page.call(1, "app_info");
    EXPECT_EQ(r["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s) << "the page waited for the flood's request limit";
    // The page came after the whole flood: what the core still holds of it is within the cap
    // (and the page's connection, and a few of its own).
    if (c.open_files > idle_descriptors + 64 + 8) {
      EXPECT_LE(core.open_descriptors(), idle_descriptors + 64 + 8) << "the core held more of the flood than its cap";
    }

    // With the flood still open the core comes to rest: no accept loop spinning on EMFILE. A
    // loaded machine may take a while for the flood's last connections; one that spins never
    // rests.
    bool rests = false;
    for (int i = 0; i < 60 && !rests; ++i) {
      const long before = core.cpu_ticks();
      std::this_thread::sleep_for(1s);  // a measuring window, not a wait for an event
      rests = core.cpu_ticks() - before < ticks_per_second / 4;
    }
    EXPECT_TRUE(rests) << "the core stayed busy with the flood open";
    for (int s : flood) close(s);
    EXPECT_EQ(core.terminate(), 0);
  }
}

TEST(HardenedBridge, RefusalStormIsLoggedAsACountAndTheLogStaysSmall) {
  TempRoot root;
  CoreProcess core(root.path);
  ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
  const auto size_before = core.log().size();
  std::string wrong = core.token();
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  constexpr int kThreads = 4, kEach = 1500;
  std::atomic<int> refused{0};
  std::vector<std::thread> storm;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t)
    storm.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        PageClient c;
        if (!c.connect(core, wrong)) ++refused;
      }
    });
  for (auto& t : storm) t.join();
  ASSERT_EQ(refused.load(), kThreads * kEach);
  // A window of at least 10 s starts with each refusal that is logged as a line, so a storm of
  // this length can have started at most this many (the storm's length is measured, not bounded:
  // a loaded machine takes longer and is allowed more lines).
  const auto windows = static_cast<std::size_t>((std::chrono::steady_clock::now() - started) / 10s) + 1;
  // The refusals are not lost from view: the count of each window's further refusals follows
  // when it closes, and the lines and counts together are every refusal of the storm.
  const std::string line = "page connection refused reason=forbidden", counted = "page connections refused count=";
  std::string log;
  std::size_t lines = 0, total = 0;
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    log = core.log().substr(size_before);
    lines = count(log, line);
    total = lines;
    for (auto at = log.find(counted); at != std::string::npos; at = log.find(counted, at + 1))
      total += std::stoul(log.substr(at + counted.size()));
    if (total >= static_cast<std::size_t>(refused.load())) break;
    std::this_thread::sleep_for(100ms);  // the last window closes 10 s after it opened
  }
  EXPECT_EQ(total, static_cast<std::size_t>(refused.load())) << log;
  EXPECT_LE(lines, windows) << log;
  // Without the limit this storm wrote a line per refusal: about 600 KB. With it, two short lines
  // a window.
  EXPECT_LT(log.size(), windows * 512) << log.substr(0, 2000);
  expect_a_new_page_served(core);
  EXPECT_EQ(core.terminate(), 0);
}

TEST(HardenedBridge, MalformedFramesWithAnIdGetACodedErrorAndBinaryFramesCloseTheConnection) {
  Served s;
  auto& [root, core, page] = s;
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    std::string frame;
    std::string id;  // the id the error must carry (JSON), empty: no reply at all
  } cases[] = {
      {R"({"t":"call","id":5,"cmd":"app_info","args":{},"args":{}})", "5"},
      {R"({"t":"call","id":6,"cmd":"app_info","args":{"x":)" + deep + "}}", "6"},
      {R"({"t":"call","args":{"a":{"b":[1,{"c":"}"}]}},"id":7,"cmd":"app_info"})" + std::string(",\"x\":") + deep + "}", "7"},
      {R"({"t":"call","id":"8","cmd":"app_info","args":{}})", R"("8")"},
      {R"({"t":"call","id":9.5,"cmd":"app_info","args":{}})", "9.5"},
      {R"({"t":"call","id":18446744073709551615,"cmd":"app_info"})", "18446744073709551615"},
      {R"({"id":10,"cmd":"app_info","args":{}})", "10"},
      {R"({"t":"call","id":11,"cmd":"app_info","args":{)", "11"},
      {R"({"t":"call","cmd":"app_info","args":{}})", ""},
      {R"({"t":"call","id":1e4008,"cmd":"app_info","args":{)", ""},  // infinite: no JSON id to answer with
      {R"({"t":"call","id":-1e4008,"cmd":"app_info"})", ""},
      {R"([{"t":"call","id":12}])", ""},
      {"not json", ""},
  };
  std::int64_t probe = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 80));
    page.send(c.frame);
    // A good call after each: everything the bad frame got arrives before its reply.
    page.send(R"({"t":"call","id":)" + std::to_string(++probe) + R"(,"cmd":"app_info","args":{}})");
    std::vector<json::object> before;
    for (;;) {
      auto f = page.next_reply();
      if (f["id"].is_int64() && f["id"].as_int64() == probe) break;
      before.push_back(std::move(f));
    }
    if (c.id.empty()) {
      EXPECT_TRUE(before.empty()) << json::serialize(before.front());
      continue;
    }
    ASSERT_EQ(before.size(), 1u);
    auto& r = before.front();
    EXPECT_EQ(r["id"], json::parse(c.id));
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(r["error"].is_object()) << json::serialize(r);
    EXPECT_EQ(r["error"].as_object()["code"], "INVALID_ARGUMENT");
    EXPECT_TRUE(std::string_view(r["error"].as_object()["message"].as_string()).starts_with("malformed frame: "));
  }

  page.ws.binary(true);
  page.send("{}");
  boost::beast::flat_buffer b;
  boost::beast::error_code ec;
  page.ws.read(b, ec);
  EXPECT_EQ(ec, boost::beast::websocket::error::closed);
  EXPECT_EQ(page.ws.reason().code, boost::beast::websocket::close_code::unknown_data);
  expect_a_new_page_served(core);
  EXPECT_EQ(core.terminate(), 0);
}

TEST(HardenedBridge, APageThatNeverReadsCannotGrowTheCoresMemory) {
#ifdef MVK_SANITIZED
  GTEST_SKIP() << "the sanitizer's quarantine holds freed memory, so RSS says nothing here";
#endif
  Served s;
  auto& [root, core, page] = s;
  ASSERT_EQ(page.call(1, "app_info")["ok"], true);
  const auto [rss_before, peak_before] = core.rss_kib();

  constexpr int kCalls = 150'000;
  std::atomic<int> sent{0};
  std::thread writer([&] {
    try {
      for (int i = 0; i < kCalls; ++i) {
        page.send(R"({"t":"call","id":)" + std::to_string(i + 2) + R"(,"cmd":"app_info","args":{}})");
        ++sent;
      }
    } catch (const std::exception&) {
    }
  });
  // Until the writer is done or held back, and the core has settled (no more CPU used).
  auto settled = [&] {
    const int s = sent.load();
    const long cpu = core.cpu_ticks();
    std::this_thread::sleep_for(500ms);  // measuring window
    return sent.load() == s && core.cpu_ticks() - cpu <= 1;
  };
  for (int i = 0; i < 120 && !settled(); ++i) {
  }
  const auto [rss_after, peak_after] = core.rss_kib();
  ::shutdown(page.ws.next_layer().native_handle(), SHUT_RDWR);
  writer.join();
  page.ws.next_layer().close();  // unread replies left: the core's side is reset
  RecordProperty("rss_kib_before", std::to_string(rss_before));
  RecordProperty("rss_kib_peak_after", std::to_string(peak_after));
  std::printf("calls sent %d, RSS %ld KiB before, %ld KiB after, peak %ld -> %ld KiB\n", sent.load(), rss_before, rss_after,
              peak_before, peak_after);
  EXPECT_LT(peak_after - rss_before, 48 * 1024) << "the core's memory grew with what the page did not read";

  // The stuck page is gone once its socket is; a new page is served.
  expect_a_new_page_served(core);
  EXPECT_EQ(core.terminate(), 0);
}

// ---------------------------------------------------------------------------------------------
// Files on disk

TEST(HardenedFiles, PlantedFilesAreRefusedByPathAndLeftUntouched) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data, const fs::path& outside)> plant;
    bool starts;               // the core still serves (the log falls back to the standard output)
    std::string refused;       // the path named in the refusal, below data
    const char* text;          // " is not a regular file" ...
  } cases[] = {
      {"database is a link to another program's database",
       [](const fs::path& data, const fs::path& outside) {
         run({"sqlite3", (outside / "other.db").string(), "CREATE TABLE theirs(x); INSERT INTO theirs VALUES (1);"});
         fs::create_symlink(outside / "other.db", data / "maravelkin.db");
       },
       false, "maravelkin.db", " is not a regular file"},
      {"database is a FIFO",
       [](const fs::path& data, const fs::path&) { ASSERT_EQ(mkfifo((data / "maravelkin.db").c_str(), 0600), 0); },
       false, "maravelkin.db", " is not a regular file"},
      {"database journal is a link",
       [](const fs::path& data, const fs::path& outside) {
         run({"sqlite3", (outside / "other.db").string(), "CREATE TABLE theirs(x);"});
         fs::create_symlink(outside / "other.db", data / "maravelkin.db-wal");
       },
       false, "maravelkin.db-wal", " is not a regular file"},
      {"logs folder is a link",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directory(outside / "elsewhere");
         fs::create_directory_symlink(outside / "elsewhere", data / "logs");
       },
       true, "logs", " is not a directory"},
      {"log file is a FIFO",
       [](const fs::path& data, const fs::path&) {
         fs::create_directory(data / "logs");
         ASSERT_EQ(mkfifo((data / "logs" / "maravelkin.log").c_str(), 0600), 0);
       },
       true, "logs/maravelkin.log", " is not a regular file"},
      {"log file is a link",
       [](const fs::path& data, const fs::path& outside) {
         fs::create_directory(data / "logs");
         std::ofstream(outside / "theirs.txt") << "theirs\n";
         fs::create_symlink(outside / "theirs.txt", data / "logs" / "maravelkin.log");
       },
       true, "logs/maravelkin.log", " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    const fs::path outside = root.path / "outside";
    fs::create_directories(outside);
    fs::create_directories(root.path / "io.maravelkin.desktop");
    fs::permissions(root.path / "io.maravelkin.desktop", fs::perms::owner_all);
    c.plant(root.path / "io.maravelkin.desktop", outside);
    const std::string outside_before = fingerprint(outside);

    CoreProcess core(root.path);
    const std::string named = (core.data() / c.refused).string() + c.text;
    if (c.starts) {
      ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
      EXPECT_NE(core.stderr_text().find(named), std::string::npos) << core.stderr_text();
      EXPECT_NE(core.output().find("Maravelkin starting"), std::string::npos) << "the log goes to the standard output";
      PageClient page;
      ASSERT_TRUE(page.connect(core));
      EXPECT_EQ(page.call(1, "app_info")["ok"], true);
      EXPECT_EQ(core.terminate(), 0);
    } else {
      auto status = core.wait_exit(30s);
      ASSERT_TRUE(status) << "start-up blocked";
      EXPECT_NE(*status, 0);
      EXPECT_NE(core.stderr_text().find(named), std::string::npos) << core.stderr_text();
    }
    EXPECT_EQ(fingerprint(outside),
              outside_before)
        << "what lay outside was touched";
  }
}

TEST(HardenedFiles, LooseModesAreTightenedAtStartAndTheJournalFollows) {
  TempRoot root;
  {
    CoreProcess first(root.path);
    ASSERT_TRUE(first.wait_ready()) << first.stderr_text();
    ASSERT_EQ(first.terminate(), 0);
  }
  const fs::path data = root.path / "io.maravelkin.desktop";
  for (const char* f : {"maravelkin.db-wal", "maravelkin.db-shm"}) fs::remove(data / f);
  ::chmod(data.c_str(), 0777);
  ::chmod((data / "logs").c_str(), 0777);
  ::chmod((data / "maravelkin.db").c_str(), 0666);
  ::chmod((data / "logs" / "maravelkin.log").c_str(), 0666);
  std::ofstream(data / "logs" / "maravelkin.log.1") << "older\n";
  ::chmod((data / "logs" / "maravelkin.log.1").c_str(), 0666);

  CoreProcess core(root.path);
  ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
  PageClient page;
  ASSERT_TRUE(page.connect(core));
  EXPECT_EQ(page.call(1, "settings_get")["ok"], true);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  for (const char* f : {"maravelkin.db", "maravelkin.db-wal", "maravelkin.db-shm", "logs/maravelkin.log", "logs/maravelkin.log.1"})
    EXPECT_EQ(mode_of(data / f), 0600u) << f;
  EXPECT_EQ(core.terminate(), 0);
}

TEST(HardenedFiles, TheLogRotatesWhileRunning) {
  TempRoot root;
  const fs::path logs = root.path / "io.maravelkin.desktop" / "logs";
  fs::create_directories(logs);
  constexpr std::uintmax_t kLimit = 10'485'760;
  {
    std::ofstream o(logs / "maravelkin.log", std::ios::binary);
    const std::string line(1023, 'x');
    for (std::uintmax_t n = 0; n + 1024 <= kLimit - 8192; n += 1024) o << line << '\n';
  }
  CoreProcess core(root.path);
  ASSERT_TRUE(core.wait_ready()) << core.stderr_text();
  EXPECT_FALSE(fs::exists(logs / "maravelkin.log.1")) << "not above the limit at start";
  PageClient page;
  ASSERT_TRUE(page.connect(core));
  for (int i = 1; i <= 200; ++i) ASSERT_EQ(page.call(i, "app_info")["ok"], true);
  ASSERT_TRUE(fs::exists(logs / "maravelkin.log.1"));
  EXPECT_GT(fs::file_size(logs / "maravelkin.log.1"), kLimit);
  EXPECT_LE(fs::file_size(logs / "maravelkin.log.1"), kLimit + 4096);
  EXPECT_EQ(slurp(logs / "maravelkin.log.1").substr(0, 4), "xxxx");
  const std::string fresh = core.log();
  EXPECT_LT(fresh.size(), 64u * 1024);
  EXPECT_NE(fresh.find("call command=app_info id=200"), std::string::npos);
  EXPECT_EQ(mode_of(logs / "maravelkin.log"), 0600u);
  EXPECT_EQ(core.terminate(), 0);
}

// ---------------------------------------------------------------------------------------------
// The log and the audit trail

TEST(HardenedLog, OutsideValuesCannotForgeLogLinesOrAuditFields) {
  Served s;
  auto& [root, core, page] = s;
  const std::string forged = "2026-01-01T00:00:00.000000Z warn maravelkin_desktop_lib: forged";
  const std::string host = "evil\n" + forged + "\x1b]0;owned\x07\x1b[31m\r\xc2\x9b" "2J";
  json::value v = {{"host", host}, {"port", 22}};
  auto r = page.call(1, "known_host_forget", json::serialize(v));
  ASSERT_EQ(r["ok"], true) << json::serialize(r);

  const std::string log = core.log();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << "a log line was forged";
  for (char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(log.find(c), std::string::npos) << static_cast<int>(c);
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(log.find("host=evil\\n2026-01-01T00:00:00.000000Z warn maravelkin_desktop_lib: forged\\u{1b}]0;owned\\u{7}"),
            std::string::npos)
      << log;

  const std::string target = run({"sqlite3", "-readonly", (core.data() / "maravelkin.db").string(),
                                  "SELECT target FROM audit_log WHERE action = 'hostkey.forget'"});
  // The audit trail keeps the value as it was sent, in a field of its own: only the log escapes.
  EXPECT_EQ(target, host + ":22\n");
  EXPECT_EQ(core.terminate(), 0);
}

// ---------------------------------------------------------------------------------------------
// Secrets in memory

// Occurrences of `needle` in a file, read through a mapping.
std::size_t count_in_file(const fs::path& p, std::string_view needle) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + p.string());
  const auto size = static_cast<std::size_t>(fs::file_size(p));
  void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (m == MAP_FAILED) throw std::runtime_error("cannot map " + p.string());
  const std::size_t n = count(std::string_view(static_cast<const char*>(m), size), needle);
  munmap(m, size);
  return n;
}

TEST(HardenedSecrets, NoCopyOfASecretStaysInTheCoreAfterTheCallsThatCarriedIt) {
#ifdef MVK_SANITIZED
  GTEST_SKIP() << "an image of a sanitized process holds its whole shadow memory (tens of GB)";
#endif
  KeyringPeer keyring;
  Served s;
  auto& [root, core, page] = s;
  if (std::getenv("MVK_KEEP_DUMP")) root.keep = true;
  const std::string saved = random_marker("MvkSaved");
  const std::string replaced = random_marker("MvkReplaced");
  const std::string tested = random_marker("MvkTested");
  auto draft = [](std::uint16_t port) {
    return json::value{{"name", "web-1"}, {"host", "127.0.0.1"}, {"port", port}, {"username", "ops"},
                       {"auth", {{"kind", "password"}}}, {"environment", "PROD"}};
  };
  json::value save = {{"draft", draft(22)}, {"secret", {{"action", "replace"}, {"secret", saved}}}};
  auto r = page.call(1, "profile_save", json::serialize(save));
  ASSERT_EQ(r["ok"], true) << json::serialize(r);
  json::value again = save;
  again.as_object()["draft"].as_object()["id"] = r["value"].as_object()["id"];
  again.as_object()["secret"].as_object()["secret"] = replaced;
  r = page.call(2, "profile_save", json::serialize(again));
  ASSERT_EQ(r["ok"], true) << json::serialize(r);
  json::value test = {{"draft", draft(closed_port())}, {"secret", tested}, {"onEvent", 1}};
  r = page.call(3, "profile_test", json::serialize(test));
  ASSERT_TRUE(r.contains("ok")) << json::serialize(r);

  run({"gcore", "-o", (root.path / "core").string(), std::to_string(core.pid())});
  const fs::path dump = root.path / ("core." + std::to_string(core.pid()));
  ASSERT_TRUE(fs::exists(dump));
  // The search itself works: the access token of this launch is in the process, as it must be.
  EXPECT_GT(count_in_file(dump, core.token()), 0u);
  for (const auto& marker : {saved, replaced, tested}) EXPECT_EQ(count_in_file(dump, marker), 0u) << marker;
  if (!HasFailure()) fs::remove(dump);
  else std::printf("core dump kept: %s\n", dump.c_str());
  EXPECT_EQ(core.terminate(), 0);
}

}  // namespace
}  // namespace mvk::testing
