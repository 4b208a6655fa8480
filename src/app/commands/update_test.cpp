// update_check and update_install through the dispatcher: a build without a key, the location
// rules, a folder release and an https release (openssl s_server with a test authority, also
// answering with redirects), each signed by the real minisign; the installer is a marker script
// that reports its own path. An https install also through the page bridge, to a page that stops
// reading its progress.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app_state.hpp"
#include "app/bridge.hpp"
#include "platform/credentials.hpp"
#include "app/test_channel.hpp"
#include "app/test_dispatch.hpp"
#include "core/base64.hpp"
#include "peers/peers.hpp"
#include "storage/audit_repository.hpp"
#include "storage/storage.hpp"

namespace fs = std::filesystem;

namespace mvk::app {
namespace {

void write_file(const std::string& path, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

// The first line written into the FIFO at `path`, waiting at most `wait_ms` for a writer.
std::string read_fifo_line(const std::string& path, int wait_ms = 30000) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return "open failed";
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
    if (n > 0) line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return line;
}

// The line a started installer wrote into `fifo` ("PATH ARGC"), once the private copy it was
// started from is removed: the core leaves that folder to the installer, which runs on after it.
std::string take_installer_start(const std::string& fifo, int wait_ms = 30000) {
  const std::string line = read_fifo_line(fifo, wait_ms);
  if (const auto path = line.substr(0, line.find(' ')); path.starts_with('/')) fs::remove_all(fs::path(path).parent_path());
  return line;
}

// The page's end of the bridge on a socket with a small receive buffer, so that what the page
// does not read soon fills everything between it and the bridge's queue.
struct PageSocket {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  PageSocket(std::uint16_t port, const std::string& token) {
    namespace http = boost::beast::http;
    auto& socket = ws.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.set_option(boost::beast::websocket::stream_base::decorator([host, token](boost::beast::websocket::request_type& req) {
      req.set(http::field::origin, "http://" + host);
      req.set(http::field::sec_websocket_protocol, "maravelkin.v1, token." + token);
    }));
    ws.handshake(host, "/bridge");
  }
  void send(int id, const std::string& cmd, const std::string& args) {
    const std::string frame = R"({"t":"call","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}";
    ws.write(boost::asio::buffer(frame));
  }
  boost::json::object next() {
    boost::beast::flat_buffer b;
    ws.read(b);
    return boost::json::parse(boost::beast::buffers_to_string(b.data())).as_object();
  }
};

struct Quits {
  std::mutex mu;
  std::vector<bool> restarts;
};

struct UpdateCommands : ::testing::Test {
  peers::TempDir dir;
  std::shared_ptr<storage::Storage> storage;
  std::unique_ptr<AppState> state;
  std::unique_ptr<TestDispatch> d;
  std::shared_ptr<Quits> quits = std::make_shared<Quits>();
  std::string key_b64;
  std::string fifo;

  void SetUp() override {
    auto opened = storage::open_storage(dir.file("maravelkin.db"));
    ASSERT_TRUE(opened);
    storage = *opened;
    state = std::make_unique<AppState>(storage, DefaultPaths{dir.file("downloads"), dir.file("logs")}, dir.path, platform::open_credential_store());
    state->quit = [q = quits](bool restart) {
      std::lock_guard lock(q->mu);
      q->restarts.push_back(restart);
    };
    d = std::make_unique<TestDispatch>(*state);
    peers::run({"minisign", "-G", "-W", "-p", dir.file("key.pub"), "-s", dir.file("key.key")});
    peers::run({"minisign", "-G", "-W", "-p", dir.file("other.pub"), "-s", dir.file("other.key")});
    key_b64 = core::base64_encode(peers::read_file(dir.file("key.pub")));
    fifo = dir.file("started.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  std::unique_ptr<Bridge> bridge;
  void TearDown() override {
    if (bridge) {
      bridge->stop();
      d->runtime.stop();
      bridge.reset();
    }
    d.reset();
  }

  void set_location(std::optional<std::string> location) {
    auto s = settings_snapshot(*state);
    s.updates.location = std::move(location);
    state->settings.replace(s);
  }
  // A marker script reporting its own path and argument count, and its minisign signature for
  // `version`.
  std::string make_installer(const std::string& path, const std::string& version) {
    write_file(path, "#!/bin/sh\necho \"$0 $#\" > '" + fifo + "'\n", fs::perms::owner_all);
    return sign(path, version);
  }
  // A release signs its installer with the trusted comment "version:<version>"; an empty
  // `version` keeps minisign's own comment, which names none.
  std::string sign(const std::string& path, const std::string& version, const std::string& key = "key", bool legacy = false) {
    std::vector<std::string> argv{"minisign", "-S", "-s", dir.file(key + ".key"), "-m", path, "-x", path + ".minisig"};
    if (!version.empty()) argv.insert(argv.end(), {"-t", "version:" + version});
    if (legacy) argv.push_back("-l");
    peers::run(argv);
    return core::base64_encode(peers::read_file(path + ".minisig"));
  }
  static std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::string& extra = R"("notes":"Fixes","pub_date":"2025-01-15T08:30:00Z",)") {
    return "{\"version\":\"" + version + "\"," + extra + "\"platforms\":{\"windows-x86_64\":{\"url\":\"" + url +
           "\",\"signature\":\"" + signature + "\"}}}";
  }

  Outcome call(std::string_view name, const std::string& args = "{}", std::shared_ptr<RecordingChannel> ch = nullptr) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    EXPECT_TRUE(d->dispatcher.dispatch(name, *core::json::parse(args), [ch](long) -> ChannelPtr { return ch; },
                                       [&](Outcome o) { done.set_value(std::move(o)); }));
    return outcome.get();
  }
  Outcome install(std::shared_ptr<RecordingChannel> ch) { return call("update_install", R"({"onProgress":1})", ch); }
  static std::string error_of(const Outcome& o) { return o.json; }
  std::vector<core::AuditRecord> audit() { return *storage::query_audit_log(*storage, "", 50); }
};

struct Progress : RecordingChannel {};

TEST_F(UpdateCommands, a_build_without_a_key_reports_so_for_any_location_and_stores_nothing) {
  for (const char* blank : {"", "  \n\t"}) {
    state->update_trust.public_key = blank;
    for (std::optional<std::string> loc : {std::optional<std::string>(), std::optional<std::string>("http://h/x"),
                                           std::optional<std::string>(dir.path)}) {
      set_location(loc);
      auto o = call("update_check");
      ASSERT_TRUE(o.ok) << o.json;
      EXPECT_EQ(o.json, R"({"configured":false,"reason":"this build has no update key","current":"1.0.0","available":null})");
    }
  }
  auto o = install(std::make_shared<Progress>());
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"check for updates first"})");
}

TEST_F(UpdateCommands, unset_http_and_unusable_https_locations) {
  state->update_trust.public_key = key_b64;
  for (std::optional<std::string> loc : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    set_location(loc);
    auto o = call("update_check");
    EXPECT_EQ(o.json, R"({"configured":false,"reason":"no update location is set","current":"1.0.0","available":null})");
  }
  set_location("http://127.0.0.1:1/latest.json");
  auto o = call("update_check");
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.json, R"j({"code":"INVALID_ARGUMENT","message":"update locations must use https:// (or be a network folder)"})j");
  for (const char* empty : {"https://", "https:///"}) {
    set_location(empty);
    o = call("update_check");
    EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"empty host"})") << empty;
  }
}

TEST_F(UpdateCommands, a_folder_release_is_verified_copied_privately_started_and_the_application_ends) {
  state->update_trust.public_key = "\n " + key_b64 + " \n";
  const std::string release = dir.file("release");
  fs::create_directory(release);
  const auto sig = make_installer(release + "/Maravelkin_1.2.0_x64-setup.exe", "v1.2.0");
  write_file(release + "/latest.json", manifest("v1.2.0", "https://cdn.example.test/r/Maravelkin_1.2.0_x64-setup.exe", sig));
  set_location(release);
  auto o = call("update_check");
  ASSERT_TRUE(o.ok) << o.json;
  EXPECT_EQ(o.json, R"({"configured":true,"reason":null,"current":"1.0.0","available":{"version":"v1.2.0","notes":"Fixes","date":"2025-01-15T08:30:00Z"}})");

  // The location may change after the check: the release found is what gets installed.
  set_location("/nonexistent/elsewhere");
  auto progress = std::make_shared<Progress>();
  o = install(progress);
  ASSERT_TRUE(o.ok) << o.json;
  EXPECT_EQ(o.json, "null");
  EXPECT_EQ(progress->messages(), std::vector<std::string>{R"({"downloaded":1,"total":1})"});

  // The installer reports the path it was started from: a copy in a new private folder.
  const auto line = read_fifo_line(fifo);
  ASSERT_FALSE(line.empty()) << "the installer never started";
  const std::string started = line.substr(0, line.find(' '));
  EXPECT_EQ(line.substr(line.find(' ')), " 0\n");  // no arguments
  const fs::path copy(started);
  EXPECT_EQ(copy.filename(), "Maravelkin_1.2.0_x64-setup.exe");
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("maravelkin-update-"));
  EXPECT_NE(copy.parent_path(), fs::path(release));
  struct stat st {};
  ASSERT_EQ(::lstat(copy.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(peers::read_file(started), peers::read_file(release + "/Maravelkin_1.2.0_x64-setup.exe"));
  fs::remove_all(copy.parent_path());
  {
    std::lock_guard lock(quits->mu);
    EXPECT_EQ(quits->restarts, std::vector<bool>{false});
  }
  auto records = audit();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, "app.update");
  EXPECT_EQ(records[0].target, "v1.2.0");
  EXPECT_EQ(records[0].detail, "update from 1.0.0 to v1.2.0");
  EXPECT_EQ(records[0].outcome, core::AuditOutcome::info);

  // The pending release is used up.
  o = install(progress);
  EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"check for updates first"})");
}

TEST_F(UpdateCommands, a_folder_release_that_does_not_verify_is_never_started_and_must_be_checked_again) {
  state->update_trust.public_key = key_b64;
  const std::string release = dir.file("release");
  fs::create_directory(release);
  const std::string installer = release + "/setup.exe";
  struct Case {
    const char* what;
    std::function<std::string()> prepare;  // returns the manifest's signature
    std::string message;
  } cases[] = {
      {"another key", [&] { make_installer(installer, "1.2.0"); return sign(installer, "1.2.0", "other"); },
       "the installer's signature does not match the Maravelkin update key"},
      {"changed after signing", [&] { auto s = make_installer(installer, "1.2.0"); std::ofstream(installer, std::ios::app) << "#\n"; return s; },
       "the installer's signature does not match the Maravelkin update key"},
      {"signature not base64", [&] { make_installer(installer, "1.2.0"); return std::string("@@"); }, "the update signature is not valid"},
      {"one byte over 512 MiB (sparse: nothing is read)", [&] { auto s = make_installer(installer, "1.2.0"); fs::resize_file(installer, 536'870'913); return s; },
       "the installer is unexpectedly large"},
      {"installer missing", [&] { auto s = make_installer(installer, "1.2.0"); fs::remove(installer); return s; },
       "cannot read " + installer + ": No such file or directory"},
      // A validly signed older release offered as a newer one, and a signature that names no version.
      {"an older release's installer", [&] { return make_installer(installer, "0.5.0"); },
       "the installer is signed for version 0.5.0, not for the offered 1.2.0"},
      {"signed without a version", [&] { return make_installer(installer, ""); },
       "the installer's signature names no version: it must be signed for version 1.2.0"},
  };
  for (auto& c : cases) {
    write_file(release + "/latest.json", manifest("1.2.0", "setup.exe", c.prepare()));
    set_location(release);
    ASSERT_TRUE(call("update_check").ok) << c.what;
    auto progress = std::make_shared<Progress>();
    auto o = install(progress);
    ASSERT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.json, R"({"code":"UPDATE","message":")" + c.message + "\"}") << c.what;
    EXPECT_TRUE(progress->messages().empty()) << c.what;
    EXPECT_EQ(install(progress).json, R"({"code":"UPDATE","message":"check for updates first"})") << c.what;
  }
  EXPECT_TRUE(audit().empty());
  std::lock_guard lock(quits->mu);
  EXPECT_TRUE(quits->restarts.empty());
}

TEST_F(UpdateCommands, a_copy_that_cannot_be_written_whole_leaves_nothing_in_the_temporary_folder) {
  state->update_trust.public_key = key_b64;
  const std::string release = dir.file("release");
  fs::create_directory(release);
  const std::string installer = release + "/setup.exe";
  write_file(installer, "#!/bin/sh\necho \"$0 $#\" > '" + fifo + "'\n" + std::string(4096, '#') + "\n", fs::perms::owner_all);
  write_file(release + "/latest.json", manifest("1.2.0", "setup.exe", sign(installer, "1.2.0")));
  set_location(release);
  ASSERT_TRUE(call("update_check").ok);
  const std::string temp = dir.file("temp");
  fs::create_directory(temp);
  const char* saved_tmpdir = std::getenv("TMPDIR");
  const std::string saved_value = saved_tmpdir ? saved_tmpdir : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  // Files may grow to 1 KiB only: the copy fails part-way, as on a full disk.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto o = install(std::make_shared<Progress>());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, old_handler);
  if (saved_tmpdir) ::setenv("TMPDIR", saved_value.c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"File too large"})");
  EXPECT_TRUE(fs::is_empty(temp)) << fs::directory_iterator(temp)->path();
  EXPECT_TRUE(audit().empty());
}

TEST_F(UpdateCommands, folder_manifests_that_offer_nothing_or_cannot_be_used) {
  state->update_trust.public_key = key_b64;
  const std::string release = dir.file("release");
  fs::create_directory(release);
  set_location(release);
  const auto sig = make_installer(release + "/setup.exe", "1.2.0");
  write_file(release + "/latest.json", manifest("1.2.0", "setup.exe", sig));
  ASSERT_TRUE(call("update_check").ok);

  // A failed check keeps what the last good one found.
  const std::pair<std::string, std::string> failing[] = {
      {R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":"a","signature":"b"}}})", "no Windows installer in latest.json"},
      {manifest("1.2.0", "https://h/r/", sig), "latest.json has no installer file name"},
      {manifest("1.2.0", "a/setup..exe", sig), "latest.json has no installer file name"},
      {R"({"version":"1.2.0","notes":null,"platforms":{}})", "latest.json is not valid: invalid type for field `notes`, expected a string"},
  };
  for (const auto& [doc, message] : failing) {
    write_file(release + "/latest.json", doc);
    auto o = call("update_check");
    ASSERT_FALSE(o.ok) << doc;
    EXPECT_EQ(o.json, R"({"code":"UPDATE","message":")" + message + "\"}") << o.json;
  }
  fs::remove(release + "/latest.json");
  EXPECT_EQ(call("update_check").json,
            R"({"code":"UPDATE","message":"cannot read )" + release + R"(/latest.json: No such file or directory"})");
  auto progress = std::make_shared<Progress>();
  ASSERT_TRUE(install(progress).ok);
  ASSERT_FALSE(take_installer_start(fifo).empty());

  // Nothing newer clears the pending release.
  for (const char* version : {"1.0.0", "0.9.0", "1.2", "1.0.0-rc.1", "1.0.0+build.7"}) {
    write_file(release + "/latest.json", manifest("1.2.0", "setup.exe", sig));
    ASSERT_TRUE(call("update_check").ok);
    write_file(release + "/latest.json", manifest(version, "setup.exe", sig, ""));
    auto o = call("update_check");
    EXPECT_EQ(o.json, R"({"configured":true,"reason":null,"current":"1.0.0","available":null})") << version;
    EXPECT_EQ(install(progress).json, R"({"code":"UPDATE","message":"check for updates first"})") << version;
  }
}

TEST_F(UpdateCommands, an_https_release_is_fetched_with_the_test_authority_verified_and_started) {
  peers::HttpsServer server(dir.file("https"));
  state->update_trust.public_key = key_b64;
  state->update_trust.ca_file = server.ca_file;
  const std::string installer = server.www + "/Maravelkin_1.3.0_x64-setup.exe";
  // Large enough to come in several chunks.
  write_file(installer, "#!/bin/sh\necho \"$0 $#\" > '" + fifo + "'\nexit 0\n" + std::string(300000, '#') + "\n", fs::perms::owner_all);
  const auto sig = sign(installer, "1.3.0", "key", true);
  write_file(server.www + "/latest.json",
             manifest("1.3.0", server.url("/Maravelkin_1.3.0_x64-setup.exe"), sig,
                      R"("notes":"New","pub_date":"2025-01-15T08:30:00.250+02:00",)"));
  set_location(server.url("/"));
  auto o = call("update_check");
  ASSERT_TRUE(o.ok) << o.json;
  EXPECT_EQ(o.json, R"({"configured":true,"reason":null,"current":"1.0.0","available":{"version":"1.3.0","notes":"New","date":"2025-01-15 8:30:00.25 +02:00:00"}})");

  auto progress = std::make_shared<Progress>();
  o = install(progress);
  ASSERT_TRUE(o.ok) << o.json;
  const auto messages = progress->messages();
  ASSERT_GT(messages.size(), 1u);
  std::uint64_t last = 0;
  for (const auto& m : messages) {
    auto v = core::json::parse(m)->as_object();
    EXPECT_GT(v.at("downloaded").as_int64(), static_cast<std::int64_t>(last));
    last = static_cast<std::uint64_t>(v.at("downloaded").as_int64());
  }
  EXPECT_EQ(last, fs::file_size(installer));
  const auto line = read_fifo_line(fifo);
  ASSERT_FALSE(line.empty()) << "the installer never started";
  const fs::path copy(line.substr(0, line.find(' ')));
  EXPECT_EQ(copy.filename(), "Maravelkin_1.3.0_x64-setup.exe");
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("maravelkin-update-"));
  fs::remove_all(copy.parent_path());
  {
    std::lock_guard lock(quits->mu);
    EXPECT_EQ(quits->restarts, std::vector<bool>{true});
  }
  ASSERT_EQ(audit().size(), 1u);
}

TEST_F(UpdateCommands, an_https_download_goes_on_while_the_page_reads_none_of_its_progress) {
  // TLS records of 512 bytes: a chunk each, so some 82,000 progress messages of some 70 bytes,
  // 5.5 MB: more than the sockets between the bridge and the page (4 MiB at most here, the
  // largest send buffer the kernel grows a socket to) and a queue of 4 KiB take.
  peers::HttpsServer server(dir.file("https"), false, 512);
  state->update_trust.public_key = key_b64;
  state->update_trust.ca_file = server.ca_file;
  const std::string installer = server.www + "/setup.exe";
  write_file(installer, "#!/bin/sh\necho \"$0 $#\" > '" + fifo + "'\nexit 0\n", fs::perms::owner_all);
  fs::resize_file(installer, 40 << 20);
  write_file(server.www + "/latest.json", manifest("1.3.0", server.url("/setup.exe"), sign(installer, "1.3.0")));
  set_location(server.url("/"));
  BridgeOptions options;
  options.token = new_access_token();
  options.queue_limit = 4096;
  options.stall_timeout = std::chrono::minutes(10);
  bridge = start_bridge(d->runtime, d->dispatcher, options);
  PageSocket page(bridge->port(), options.token);
  page.send(1, "update_check", "{}");
  ASSERT_EQ(page.next().at("ok"), true);

  // From here on the page reads nothing, until the installer has started. A download that waits
  // for the page never ends; one that goes on takes some 20 s under the sanitizers on a busy
  // machine, and 125 s was seen on eight cores beside stress-ng, so it is given five minutes.
  page.send(2, "update_install", R"({"onProgress":1})");
  ASSERT_FALSE(take_installer_start(fifo, 300000).empty()) << "the installer did not start within 300 s: the download waited for the page to read its progress";
  // Then it gets the progress in order, the whole size last, and the reply.
  std::uint64_t last = 0;
  for (;;) {
    auto frame = page.next();
    if (frame.at("t") == "reply") {
      EXPECT_EQ(frame.at("id"), 2);
      EXPECT_EQ(frame.at("ok"), true) << boost::json::serialize(frame);
      break;
    }
    if (frame.at("t") == "end") continue;
    ASSERT_EQ(frame.at("t"), "msg");
    const auto downloaded = static_cast<std::uint64_t>(frame.at("data").at("downloaded").as_int64());
    EXPECT_GT(downloaded, last);
    last = downloaded;
  }
  EXPECT_EQ(last, fs::file_size(installer));
}

TEST_F(UpdateCommands, https_needs_a_trusted_certificate_and_https_installers) {
  peers::HttpsServer server(dir.file("https"));
  state->update_trust.public_key = key_b64;
  const std::string installer = server.www + "/setup.exe";
  const auto sig = make_installer(installer, "1.3.0");
  write_file(server.www + "/latest.json", manifest("1.3.0", "http://127.0.0.1:1/setup.exe", sig));
  set_location(server.url("/latest.json"));
  // The system's store does not know the test authority.
  auto o = call("update_check");
  ASSERT_FALSE(o.ok);
  EXPECT_NE(o.json.find("certificate"), std::string::npos) << o.json;
  state->update_trust.ca_file = server.ca_file;
  o = call("update_check");
  EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"latest.json names an installer that is not an https:// address"})");
  // A host name the certificate does not carry.
  write_file(server.www + "/latest.json", manifest("1.3.0", server.url("/setup.exe"), sig));
  set_location("https://localhost:" + std::to_string(server.port));
  o = call("update_check");
  ASSERT_FALSE(o.ok);
  EXPECT_NE(o.json.find("localhost"), std::string::npos) << o.json;
  // A manifest far over its limit is refused as it arrives.
  write_file(server.www + "/big.json", std::string(3 << 20, ' '));
  set_location(server.url("/big.json"));
  EXPECT_EQ(call("update_check").json, R"({"code":"UPDATE","message":"the download is unexpectedly large"})");
  // An older release's installer, validly signed, offered as 1.3.0: refused before it runs.
  const auto old_sig = make_installer(server.www + "/old-setup.exe", "0.5.0");
  write_file(server.www + "/old.json", manifest("1.3.0", server.url("/old-setup.exe"), old_sig));
  set_location(server.url("/old.json"));
  ASSERT_TRUE(call("update_check").ok);
  o = call("update_install", R"({"onProgress":1})", std::make_shared<Progress>());
  EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"the installer is signed for version 0.5.0, not for the offered 1.3.0"})");
  {
    std::lock_guard lock(quits->mu);
    EXPECT_TRUE(quits->restarts.empty());
  }
  // With the authority and an https installer the install goes through.
  set_location(server.url("/"));
  ASSERT_TRUE(call("update_check").ok);
  o = call("update_install", R"({"onProgress":1})", std::make_shared<Progress>());
  ASSERT_TRUE(o.ok) << o.json;
  ASSERT_FALSE(take_installer_start(fifo).empty());
}

TEST_F(UpdateCommands, https_redirects_are_followed_to_https_only) {
  peers::HttpsServer server(dir.file("https"), true);
  state->update_trust.public_key = key_b64;
  state->update_trust.ca_file = server.ca_file;
  const auto redirect = [](const std::string& to) { return "HTTP/1.0 302 Found\r\nLocation: " + to + "\r\n\r\n"; };
  write_file(server.www + "/release.json", "HTTP/1.0 200 ok\r\nContent-Type: application/json\r\n\r\n" +
                                               manifest("1.3.0", server.url("/setup.exe"), "c2ln", ""));
  write_file(server.www + "/moved.json", redirect(server.url("/release.json")));
  // The same server, but asked in plain http: followed, it would get an answer in TLS.
  write_file(server.www + "/plain.json", redirect("http://127.0.0.1:" + std::to_string(server.port) + "/release.json"));
  set_location(server.url("/moved.json"));
  auto o = call("update_check");
  EXPECT_EQ(o.json, R"({"configured":true,"reason":null,"current":"1.0.0","available":{"version":"1.3.0","notes":"","date":null}})");
  set_location(server.url("/plain.json"));
  o = call("update_check");
  EXPECT_EQ(o.json, R"({"code":"UPDATE","message":"Protocol \"http\" not supported or disabled in libcurl"})");
}

}  // namespace
}  // namespace mvk::app
