// The queue and local-browsing commands through the dispatcher: argument and session checks in
// their order, the job a watcher receives, the attempt rules as the page sees them, and the
// local listing of real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/io_context.hpp>

#include "app/app_state.hpp"
#include "platform/credentials.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/ssh_session.hpp"
#include "app/test_channel.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "platform/shells.hpp"
#include "storage/storage.hpp"
#include "transfer/manager.hpp"

namespace mvk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the file commands through a real CommandDispatcher and compares their JSON replies. The
// fixture builds an AppState on a fresh database in a temporary folder, swaps in a folder provider
// that the tests control, and registers the commands. Files::call makes the callback-based
// dispatch a blocking call, while Watcher collects pushed announcements under a lock and lets a
// test wait for a number of them. SSH sessions are registered without a connection, so a queued
// job runs and fails with no server involved.
class Watcher final : public CollectingChannel {
 public:
  // The value push returns for each message. With false the channel acts as one that cannot
  // deliver, yet it still records the message, so a test can count the attempts.
  explicit Watcher(bool accept = true) : accept_(accept) {}
  // Returns a copy made under the lock, because a push may come from another thread while the test
  // reads.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The count runs from the watcher's creation, not from this call: after waiting for 6, a test
  // asks for 12 to see 6 more. More than n also satisfies it, and after 10 s without enough
  // messages it returns false.
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return messages_.size() >= n; });
  }

 private:
  bool push(std::string json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(json));
    changed_.notify_all();
    return accept_;
  }
  bool accept_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

// The home folder is public so that a test can change it between calls; an empty one stands for a
// user without a home folder.
class Folders final : public platform::FolderProvider {
 public:
  std::optional<fs::path> home;
  std::vector<fs::path> list_drive_roots() const override { return {"/"}; }
  std::optional<fs::path> user_profile_dir() const override { return home; }
  std::optional<fs::path> downloads_dir() const override { return std::nullopt; }
};

// A registered session that is not SSH, needed to show that such an id gets its own message and
// not "session not found".
struct LocalKind final : Session {
  SessionKind kind() const override { return SessionKind::Local; }
  void end() override {}
};

struct Files : ::testing::Test {
  peers::TempDir tmp;
  Runtime runtime{2, 2};
  std::unique_ptr<AppState> state;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<Folders> folders = std::make_shared<Folders>();
  // Maps the number a test writes as onEvent to a channel. Fill it before the call that uses the
  // number, since a number not entered yields a null channel.
  std::map<long, ChannelPtr> channels;

  void SetUp() override {
    // The database, downloads and logs all live in the temporary folder, so tests share no state
    // and leave the user's folders alone.
    DefaultPaths paths{fs::path(tmp.path) / "downloads", fs::path(tmp.path) / "logs"};
    state = std::make_unique<AppState>(*storage::open_storage(tmp.file("m.db")), paths, tmp.path, platform::open_credential_store());
    // Replaced before any command runs, so local_list and local_roots see the test's folders and
    // not the machine's.
    state->folders = folders;
    dispatcher = std::make_unique<CommandDispatcher>(*state, runtime.io());
    register_all_commands(*dispatcher);
  }
  // The dispatcher was built on *state, so it goes first. The runtime is a member and outlives
  // both.
  void TearDown() override {
    dispatcher.reset();
    state.reset();
  }
  // The promise carries the outcome from the callback to the waiting test thread. It lives on this
  // stack and is captured by reference, so the function may return only once the callback has
  // delivered, which get() ensures.
  Outcome call(std::string_view name, const std::string& args) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    EXPECT_TRUE(dispatcher->dispatch(name, *core::json::parse(args), [this](long id) { return channels[id]; },
                                     [&](Outcome o) { done.set_value(std::move(o)); }));
    return outcome.get();
  }
  // Returns the object by value because the parsed document is a temporary that ends with this
  // statement.
  static boost::json::object object(const std::string& json) { return core::json::parse(json)->as_object(); }
  core::Uuid ssh_session() {
    auto id = core::Uuid::new_v4();
    state->sessions.register_session(id, std::make_shared<SshSession>(id, nullptr));  // registered, not connected
    return id;
  }
  // Both paths are written as JSON strings, so tabs and quotes in them reach the command intact.
  // The session and extra texts are pasted in as they are, so extra must start with a comma and
  // hold whole members, such as ,"collision":"never".
  static std::string request(const std::string& session, const std::string& local, const std::string& remote,
                             const std::string& extra = "") {
    return R"({"request":{"sessionId":")" + session + R"(","protocol":"sftp","direction":"download","localPath":)" +
           core::json::to_text(local) + R"(,"remotePath":)" + core::json::to_text(remote) + extra + "}}";
  }
};

// Rows with several faults prove the order: the first has a bad local path, a bad remote path and
// an unknown session, and only the local path is reported.
TEST_F(Files, EnqueueChecksLocalPathThenRemotePathThenSession) {
  const std::string unknown = core::Uuid::new_v4().to_string();
  const core::Uuid local_id = core::Uuid::new_v4();
  state->sessions.register_session(local_id, std::make_shared<LocalKind>());
  struct Row {
    std::string args;
    const char* json;  // the whole error reply
  };
  // The long row is 4097 characters, a slash and 4096 letters. The row with " /r" passes both path
  // checks and fails only at the session, so a leading space is allowed in a remote path, while a
  // tab or U+0085 is refused as a control character.
  const Row rows[] = {
      {request(unknown, "", ""), R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {request(unknown, " \u0085 ", "/r"), R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {request(unknown, "/a\tb", "/r"), R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {request(unknown, "/" + std::string(4096, 'a'), "/r"), R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {request(unknown, "dl", ""), R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {request(unknown, " ./dl", "/r"), R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {request(unknown, "/dl", ""), R"({"code":"INVALID_ARGUMENT","message":"invalid remote path"})"},
      {request(unknown, "/dl", "\t/r"), R"({"code":"INVALID_ARGUMENT","message":"invalid remote path"})"},
      {request(unknown, "/dl", "/r\u0085"), R"({"code":"INVALID_ARGUMENT","message":"invalid remote path"})"},
      {request(unknown, "/dl", " /r"), R"({"code":"NOT_FOUND","message":"session not found"})"},
      {request(local_id.to_string(), "/dl", "/r"), R"({"code":"INVALID_ARGUMENT","message":"this is not an SSH session"})"},
  };
  for (const auto& r : rows) {
    // Cut to 100 characters because one row carries a path of more than 4000.
    SCOPED_TRACE(r.args.substr(0, 100));
    auto o = call("transfer_enqueue", r.args);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.json, r.json);
  }
  // Malformed requests are refused by the command layer with its plain text.
  for (const char* bad : {R"({"request":{"protocol":"sftp","direction":"upload","localPath":"/a","remotePath":"/b"}})",
                          R"({"request":{"sessionId":"x","protocol":"ftp","direction":"upload","localPath":"/a","remotePath":"/b"}})"}) {
    // The first request has no sessionId; the second has one that is no UUID, and the protocol
    // "ftp". Such refusals are plain text, so the test looks at result and not at an error code.
    auto o = call("transfer_enqueue", bad);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.result, "ARGS");
  }
  // A registered session leaves the collision value as the only fault in this request.
  const auto session = ssh_session();
  EXPECT_EQ(call("transfer_enqueue", request(session.to_string(), "/dl", "/r", R"(,"collision":"never")")).result, "ARGS");
  // The empty list shows that none of the refused requests left a job behind.
  EXPECT_EQ(call("transfer_list", "{}").json, "[]");
}

// Channel 1 is registered twice and must get each change twice; channel 2 refuses its first
// message and must get no second one.
TEST_F(Files, EnqueuedJobUsesTheCheckedPathAndWatchersSeeEveryChange) {
  auto twice = std::make_shared<Watcher>();
  auto gone = std::make_shared<Watcher>(false);
  channels = {{1, twice}, {2, gone}};
  ASSERT_TRUE(call("transfer_watch", R"({"onEvent":1})").ok);
  ASSERT_TRUE(call("transfer_watch", R"({"onEvent":1})").ok);
  ASSERT_TRUE(call("transfer_watch", R"({"onEvent":2})").ok);

  const auto session = ssh_session();
  auto o = call("transfer_enqueue", request(session.to_string(), "  /dl/folder\u3000", "/srv/a.txt "));
  ASSERT_TRUE(o.ok) << o.json;
  auto job = object(o.json);
  EXPECT_EQ(job.at("state").as_string(), "queued");
  EXPECT_EQ(job.at("attempts").as_int64(), 1);
  EXPECT_EQ(job.at("destination").as_string(), "/dl/folder");  // trimmed, as it was checked
  EXPECT_EQ(job.at("source").as_string(), "/srv/a.txt ");     // remote paths are kept as given
  EXPECT_EQ(job.at("retryPolicy").as_object().at("maxAttempts").as_int64(), 5);
  const std::string id(job.at("id").as_string());

  // Queued, running, and failed (this build's session has no connection to copy over), each twice.
  ASSERT_TRUE(twice->wait_count(6));
  // Both registrations get a change before the next one is announced, so messages come in pairs: 0
  // and 1 are queued, 2 and 3 running, 4 and 5 failed.
  auto msgs = twice->messages();
  EXPECT_EQ(object(msgs[0]).at("state").as_string(), "queued");
  EXPECT_EQ(object(msgs[1]).at("state").as_string(), "queued");
  EXPECT_EQ(object(msgs[2]).at("state").as_string(), "running");
  EXPECT_EQ(object(msgs[5]).at("state").as_string(), "failed");
  EXPECT_EQ(gone->messages().size(), 1u);  // dropped after its failed send

  EXPECT_EQ(call("transfer_cancel", R"({"transferId":")" + id + R"("})").json, "false");  // finished
  EXPECT_EQ(call("transfer_cancel", R"({"transferId":")" + core::Uuid::new_v4().to_string() + R"("})").json, "false");
  EXPECT_EQ(call("transfer_retry", R"({"transferId":")" + core::Uuid::new_v4().to_string() + R"("})").json, "false");
  // A failed job can be retried. The same job passes through its three states again, which adds
  // six messages to make 12, and its attempts go from 1 to 2 while the list still has one entry.
  EXPECT_EQ(call("transfer_retry", R"({"transferId":")" + id + R"("})").json, "true");
  ASSERT_TRUE(twice->wait_count(12));
  auto list = core::json::parse(call("transfer_list", "{}").json)->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("attempts").as_int64(), 2);
  // The wait for 12 messages comes first because clearing takes only finished jobs; one still
  // running would stay in the list.
  EXPECT_EQ(call("transfer_clear", "{}").json, "null");
  EXPECT_EQ(call("transfer_list", "{}").json, "[]");
  // Text that is no UUID is a malformed argument, unlike a well-formed but unknown id, which
  // answers false.
  EXPECT_EQ(call("transfer_retry", R"({"transferId":"not-a-uuid"})").result, "ARGS");
}

TEST_F(Files, LocalListDefaultsToHomeAndReportsFailuresByCode) {
  fs::path home = fs::path(tmp.path) / "home";
  fs::create_directories(home / "Docs");
  // The temporary stream closes at the end of the statement, so the 5 bytes that the size check
  // expects are written before the listing.
  std::ofstream(home / "a.txt") << "hello";
  folders->home = home;
  for (const char* args : {"{}", R"({"path":null})"}) {
    auto o = call("local_list", args);
    ASSERT_TRUE(o.ok) << o.json;
    auto l = object(o.json);
    // Compared in canonical form, since the temporary folder's own path may contain symbolic
    // links.
    EXPECT_EQ(fs::path(std::string(l.at("path").as_string())), fs::canonical(home));
    auto entries = l.at("entries").as_array();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].as_object().at("name").as_string(), "Docs");
    EXPECT_EQ(entries[0].as_object().at("isDir").as_bool(), true);
    EXPECT_EQ(entries[1].as_object().at("size").as_int64(), 5);
  }
  // The spaces around the path are trimmed. Docs has no entries, which is a successful listing and
  // not an error.
  auto trimmed = call("local_list", R"({"path":"  )" + (home / "Docs").string() + R"( "})");
  ASSERT_TRUE(trimmed.ok) << trimmed.json;
  EXPECT_EQ(object(trimmed.json).at("entries").as_array().size(), 0u);

  struct Row {
    std::string args;
    const char* json;
  };
  // The last two rows pass validation and fail in the file system, with the Linux error numbers 2
  // for a missing entry and 20 for a path that is no folder. Their raw strings need the x
  // delimiter because the message itself contains a closing parenthesis followed by a quote.
  const Row rows[] = {
      {R"({"path":""})", R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {R"({"path":"   "})", R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      // Relative paths name no folder of the user's: they would list the core's working folder.
      {R"({"path":"."})", R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {R"({"path":" Docs"})", R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {R"({"path":"../home"})", R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {R"({"path":"~/Docs"})", R"({"code":"INVALID_ARGUMENT","message":"invalid local path"})"},
      {R"({"path":")" + (home / "none").string() + R"("})",
       R"x({"code":"TRANSFER","message":"No such file or directory (os error 2)"})x"},
      {R"({"path":")" + (home / "a.txt").string() + R"("})", R"x({"code":"TRANSFER","message":"Not a directory (os error 20)"})x"},
  };
  for (const auto& r : rows) {
    auto o = call("local_list", r.args);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.json, r.json);
  }
  EXPECT_EQ(call("local_list", R"({"path":5})").result, "ARGS");
  // Each local_list call asks the provider again, so changing it here is enough. A home that is
  // set but missing on disk fails in the listing with TRANSFER; no home at all is NOT_FOUND before
  // a listing starts.
  folders->home = home / "missing";
  EXPECT_EQ(call("local_list", "{}").json, R"x({"code":"TRANSFER","message":"No such file or directory (os error 2)"})x");
  folders->home.reset();
  EXPECT_EQ(call("local_list", "{}").json, R"({"code":"NOT_FOUND","message":"home folder not found"})");
  EXPECT_EQ(call("local_roots", "{}").json, R"(["/"])");
}

}  // namespace
}  // namespace mvk::app
