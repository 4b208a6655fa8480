#include "session_log/session_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "platform/os_error.hpp"
#include "session_log/cast.hpp"
#include "session_log/names.hpp"
#include "session_log/test_support.hpp"
#include "core/test_paths.hpp"

namespace mvk::session_log {
namespace {

namespace fs = std::filesystem;
using testing::run_tool;
using testing::slurp;
using testing::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(s.substr(start, nl - start));
  return out;
}

std::string check_cast(const fs::path& p) {
  return run_tool("/usr/bin/python3 " + std::string(MVK_SOURCE_DIR) + "/src/session_log/testdata/check_cast.py '" +
                  p.string() + "' 2>&1");
}

TEST(SessionLogNames, StemAndStamp) {
  EXPECT_EQ(sanitize_stem(""), "session");
  EXPECT_EQ(sanitize_stem(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(sanitize_stem("a/b c\xC3\xA9"), "a_b_c_");  // seven characters give seven
  EXPECT_EQ(sanitize_stem("serial-COM3.x_y"), "serial-COM3.x_y");
  EXPECT_EQ(sanitize_stem("///"), "___");
  EXPECT_EQ(utc_stamp(1768383005), "20260114-093005");
  EXPECT_EQ(utc_stamp(-5), "19700101-000000");
}

TEST(SessionLogNames, CaptureNames) {
  for (const char* ours : {"bash-20260114-093005.log", "bash-20260114-093005.cast",
                           "bash-20260114-093005.2.log", "a.b-20260114-093005-3.log",
                           "a.b-20260114-093005-3.12.log", "session-19700101-000000.cast"})
    EXPECT_TRUE(is_capture_file_name(ours)) << ours;
  for (const char* foreign :
       {"notes.log", "notes.LOG", "a.log.bak", ".log", "bash-20260114-093005.2.cast",
        "bash-20260114-093005.1.log", "bash-20260114-093005.02.log", "bash-2026011-093005.log",
        "-20260114-093005.log", "b@d-20260114-093005.log", "bash-20260114-093005-1.log",
        "bash-20260114-093005.Log"})
    EXPECT_FALSE(is_capture_file_name(foreign)) << foreign;
}

TEST(SessionLogCast, EscapingAndLines) {
  std::string s;
  append_json_string(s, "q\"b\\t\tE\x1b\x7f\xC3\xA9\b\f\r\n");
  EXPECT_EQ(s, R"("q\"b\\t\tE\u001b)"
               "\x7f\xC3\xA9"
               R"(\b\f\r\n")");
  EXPECT_EQ(cast_header(80, 24, 1700000000, "t\"x"),
            R"({"env":{"TERM":"xterm-256color"},"height":24,"timestamp":1700000000,"title":"t\"x","version":2,"width":80})"
            "\n");
  std::string line;
  append_cast_event(line, 3600.000001, "a");
  append_cast_event(line, 0, "");
  EXPECT_EQ(line, "[3600.000001, \"o\", \"a\"]\n[0.000000, \"o\", \"\"]\n");
}

// The recording of fed output replays those bytes through asciinema, every line is JSON in the
// header's key order, and the text log holds the title line and the filtered output.
TEST(SessionLog, RecordingReplaysFedBytesAndTextLogIsFiltered) {
  TempDir dir;
  auto log = start_session_log(dir / "logs", "my shell/1", "Maravelkin local session | Bash", 100, 30);
  ASSERT_TRUE(log) << log.error().message();
  const std::vector<std::string> chunks = {
      "hello \x1b[31mred\x1b[0m\r\n", "quote\" back\\slash\ttab\x1b]0;title\x07\r\n",
      "euro \xE2\x82", "\xAC sign\r\n", "bell\x07 done\r\n"};
  std::string fed;
  for (const auto& c : chunks) {
    EXPECT_TRUE(log->send(bytes(c)));
    fed += c;
  }
  fs::path cast = log->cast_path(), text = log->log_path();
  EXPECT_EQ(text.filename().string().substr(0, 11), "my_shell_1-");
  EXPECT_TRUE(std::regex_match(text.filename().string(),
                               std::regex(R"(my_shell_1-\d{8}-\d{6}\.log)")));
  EXPECT_EQ(cast.parent_path(), text.parent_path());
  log->finish();
  EXPECT_FALSE(log->send(bytes("late")));

  EXPECT_EQ(check_cast(cast), "ok\n");
  // asciinema reads its keyboard from /dev/tty: give it one with script, its output to a file.
  fs::path replay = dir / "replay";
  run_tool("script -qec \"asciinema cat '" + cast.string() + "' > '" + replay.string() +
           "'\" /dev/null < /dev/null");
  EXPECT_EQ(slurp(replay), fed);
  auto cast_lines = lines_of(slurp(cast));
  ASSERT_EQ(cast_lines.size(), 6u);  // header + one event per chunk
  EXPECT_NE(cast_lines[3].find(", \"euro \"]"), std::string::npos);  // the cut character waits
  EXPECT_NE(cast_lines[4].find(", \"\xE2\x82\xAC sign\\r\\n\"]"), std::string::npos);
  EXPECT_NE(cast_lines[0].find(R"("height":30,)"), std::string::npos);
  EXPECT_NE(cast_lines[0].find(R"("title":"Maravelkin local session | Bash","version":2,"width":100})"),
            std::string::npos);
  EXPECT_EQ(slurp(text),
            "# Maravelkin local session | Bash\nhello red\nquote\" back\\slash\ttab\neuro \xE2\x82"
            "\xAC sign\nbell done\n");

  struct stat st;
  ASSERT_EQ(::stat(text.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(text.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(SessionLog, InvalidUtf8IsReplacedInTheRecordingAndKeptInTheLog) {
  TempDir dir;
  auto log = start_session_log(dir.path(), "x", "t", 80, 24);
  ASSERT_TRUE(log);
  log->send(bytes("a\xFF" "b"));
  log->send(bytes("c\xE2"));  // ends inside a character: left out of the recording
  log->finish();
  auto lines = lines_of(slurp(log->cast_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("\"a\xEF\xBF\xBD" "b\""), std::string::npos);
  EXPECT_NE(lines[2].find(", \"c\"]"), std::string::npos);
  EXPECT_EQ(slurp(log->log_path()), "# t\na\xFF" "bc\xE2");
}

TEST(SessionLog, ABehindDiskLeavesOutputOutAndMarksTheGapWithItsCount) {
  TempDir dir;
  Limits limits;
  limits.queue_bytes = 1000;
  auto log = start_session_log(dir.path(), "x", "t", 80, 24, limits);
  ASSERT_TRUE(log);
  hold_session_log_writers(true);
  // Once a chunk is left out, so is what follows until the writer has caught up. The control
  // string and the character cut short before the gap are given up: the marker shows whole.
  for (std::string chunk : {std::string("one\r\n\x1b]0;ti\xE2\x82"), std::string(2000, 'z'),
                            std::string(1500, 'z'), std::string("two\r\n")})
    EXPECT_TRUE(log->send(bytes(chunk)));
  hold_session_log_writers(false);
  log->finish();
  EXPECT_EQ(slurp(log->log_path()), "# t\none\n\n[3505 bytes of output not captured: the disk fell behind]\n");
  EXPECT_EQ(check_cast(log->cast_path()), "ok\n");
  auto lines = lines_of(slurp(log->cast_path()));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find(R"(, "\r\n[3505 bytes of output not captured: the disk fell behind]\r\n"])"),
            std::string::npos) << lines[2];
}

TEST(SessionLog, SilentSessionLeavesTitleAndHeaderAfterIdleFlush) {
  TempDir dir;
  Limits limits;
  limits.idle_flush = std::chrono::milliseconds(50);
  auto log = start_session_log(dir.path(), "idle", "quiet", 80, 24, limits);
  ASSERT_TRUE(log);
  std::string text, cast;
  for (int i = 0; i < 3000 && (text.empty() || cast.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = slurp(log->log_path());
    cast = slurp(log->cast_path());
  }
  EXPECT_EQ(text, "# quiet\n");
  EXPECT_EQ(lines_of(cast).size(), 1u);
}

// Two captures that would get the same base never share files: the second gets a counter.
TEST(SessionLog, SameBaseInOneSecondGetsItsOwnFiles) {
  TempDir dir;
  std::vector<SessionLog> logs;
  for (int i = 0; i < 3; ++i) {
    auto log = start_session_log(dir.path(), "same", "t", 80, 24);
    ASSERT_TRUE(log);
    logs.push_back(std::move(*log));
  }
  // All three may not share a second; those that do are told apart by -2, -3.
  std::set<fs::path> paths;
  for (auto& l : logs) {
    paths.insert(l.log_path());
    paths.insert(l.cast_path());
  }
  EXPECT_EQ(paths.size(), 6u);
  for (std::size_t i = 0; i < logs.size(); ++i) logs[i].send(bytes("log" + std::to_string(i)));
  for (auto& l : logs) l.finish();
  for (std::size_t i = 0; i < logs.size(); ++i) {
    EXPECT_EQ(slurp(logs[i].log_path()), "# t\nlog" + std::to_string(i));
    EXPECT_TRUE(is_capture_file_name(logs[i].log_path().filename().string()));
  }

}

// A link planted under the name a capture would take is never written through.
TEST(SessionLog, PlantedLinkIsNeverOpened) {
  TempDir dir;
  testing::spit(dir / "target", "keep");
  std::set<fs::path> planted;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  for (int i = 0; i < 3; ++i) {
    fs::path p = dir / ("planted-" + utc_stamp(now + i) + ".log");
    fs::create_symlink(dir / "target", p);
    planted.insert(p);
  }
  auto log = start_session_log(dir.path(), "planted", "t", 80, 24);
  ASSERT_TRUE(log);
  log->send(bytes("secret"));
  log->finish();
  EXPECT_EQ(planted.count(log->log_path()), 0u);
  EXPECT_EQ(slurp(dir / "target"), "keep");
  EXPECT_EQ(slurp(log->log_path()), "# t\nsecret");
}

TEST(SessionLog, RotatesAtThePartLimit) {
  TempDir dir;
  Limits limits;
  limits.part_bytes = 10;
  auto log = start_session_log(dir.path(), "rot", "t", 80, 24, limits);
  ASSERT_TRUE(log);
  log->send(bytes("0123456789"));  // exactly at the limit: the next chunk goes to part 2
  log->send(bytes("abc"));
  log->send(bytes("\x1b[1mdefghijklmn"));  // escape codes do not count; passes the limit
  log->send(bytes("tail"));
  log->finish();
  std::string base = log->log_path().stem().string();
  EXPECT_EQ(slurp(log->log_path()), "# t\n0123456789");
  EXPECT_EQ(slurp(dir / (base + ".2.log")), "abcdefghijklmn");
  EXPECT_EQ(slurp(dir / (base + ".3.log")), "tail");
  EXPECT_FALSE(fs::exists(dir / (base + ".4.log")));
  EXPECT_EQ(lines_of(slurp(log->cast_path())).size(), 5u);  // the recording is one file
}

TEST(SessionLog, RotationAtTheRealFiftyMebibytes) {
  TempDir dir;
  Limits queue_all;  // the output is sent at once, faster than any disk takes it
  queue_all.queue_bytes = 64 << 20;
  auto log = start_session_log(dir.path(), "big", "t", 80, 24, queue_all);
  ASSERT_TRUE(log);
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 50; ++i) log->send(bytes(mib));
  log->send(bytes("next"));
  log->finish();
  std::string base = log->log_path().stem().string();
  EXPECT_EQ(fs::file_size(log->log_path()), 52'428'800u + 4);  // plus "# t\n"
  EXPECT_EQ(slurp(dir / (base + ".2.log")), "next");
}

TEST(SessionLog, RecordingStopsAtItsSizeLimitAndTheTextLogGoesOn) {
  const std::string header = cast_header(80, 24, 0, "t");
  std::string one;
  append_cast_event(one, 0, "aaaa");  // every event line here has this length
  struct Case {
    std::uint64_t limit;
    std::size_t events;
  };
  // A line that takes the total exactly to the limit is written; one past it is not, nor any
  // smaller line after it.
  for (Case c : {Case{2 * one.size(), 2}, Case{2 * one.size() - 1, 1}, Case{one.size() - 1, 0}}) {
    TempDir dir;
    Limits limits;
    limits.recording_bytes = c.limit;
    auto log = start_session_log(dir.path(), "lim", "t", 80, 24, limits);
    ASSERT_TRUE(log);
    log->send(bytes("aaaa"));
    log->send(bytes("aaaa"));
    log->send(bytes("aaaa"));
    log->send(bytes("b"));
    log->finish();
    EXPECT_EQ(lines_of(slurp(log->cast_path())).size(), 1 + c.events) << c.limit;
    EXPECT_EQ(slurp(log->log_path()), "# t\naaaaaaaaaaaab");
  }
}

TEST(SessionLog, StartFailures) {
  TempDir dir;
  testing::spit(dir / "file", "x");
  auto under_file = start_session_log(dir / "file" / "sub", "s", "t", 80, 24);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().value(), ENOTDIR);
  EXPECT_EQ(platform::os_error_text(under_file.error()), "Not a directory (os error 20)");

  fs::create_directory(dir / "ro");
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    auto ro = start_session_log(dir / "ro", "s", "t", 80, 24);
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error().value(), EACCES);
  }
}

}  // namespace
}  // namespace mvk::session_log
