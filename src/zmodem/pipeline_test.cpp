#include "zmodem/pipeline.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace mvk::zmodem;
namespace fs = std::filesystem;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes hexh(std::uint8_t type, std::uint32_t v) { return build_zmodem_hex_header(ZmodemHeader::with_position(type, v)); }

struct Harness {
  fs::path dir = fs::temp_directory_path() / ("mvk-zm-pipe-" + std::to_string(::getpid()));
  int wakes = 0;
  std::shared_ptr<ZmodemRequests> requests = std::make_shared<ZmodemRequests>([this] { ++wakes; });
  std::vector<std::string> log;  // "show:<text>" and event JSON, in the order they came
  OutputPipeline pipe{{dir, CollisionPolicy::rename, true}, requests,
                      [this](std::span<const std::uint8_t> b) { log.push_back("show:" + std::string(b.begin(), b.end())); },
                      [this](std::string json) { log.push_back(json); }};
  ~Harness() { fs::remove_all(dir); }
};

}  // namespace

TEST(ZmodemPipeline, UploadRequestFlow) {
  Harness h;
  fs::create_directories(h.dir);
  std::ofstream(h.dir / "a.txt") << "hello";
  // Text, then the remote receiver's ZRINIT in one chunk: the text is shown first, the header not.
  Bytes chunk = text("$ rz\r\n");
  Bytes rinit = hexh(ZRINIT, std::uint32_t{CANFC32} << 24);
  chunk.insert(chunk.end(), rinit.begin(), rinit.end());
  h.pipe.feed_session_output(chunk);
  ASSERT_EQ(h.log.size(), 2u);
  EXPECT_EQ(h.log[0], "show:$ rz\r\n");
  EXPECT_EQ(h.log[1], R"({"type":"zmodem","event":{"kind":"uploadRequested"}})");
  // Keystrokes during the transfer are held back without any event.
  EXPECT_FALSE(h.pipe.on_input(text("ab")).has_value());
  EXPECT_EQ(h.log.size(), 2u);
  // A path that cannot be opened is reported at once, under the path as given; the rest start.
  std::string missing = (h.dir / "missing.bin").string();
  h.requests->push(ZmodemRequest::upload({missing, (h.dir / "a.txt").string()}));
  EXPECT_EQ(h.wakes, 1);
  h.pipe.start_uploads();
  ASSERT_GE(h.log.size(), 5u);
  EXPECT_EQ(h.log[2], R"({"type":"zmodem","event":{"kind":"fileSkipped","name":")" + missing +
                          R"(","reason":"No such file or directory"}})");
  EXPECT_EQ(h.log[3], R"({"type":"zmodem","event":{"kind":"started","direction":"upload"}})");
  EXPECT_EQ(h.log[4], R"({"type":"zmodem","event":{"kind":"fileStarted","name":"a.txt","size":5}})");
  EXPECT_TRUE(h.pipe.has_pending());
  Bytes offer = h.pipe.take_outgoing();
  EXPECT_FALSE(offer.empty());
  // Ctrl-C anywhere in the input cancels: the abort sequence goes out, the page hears cancelled.
  EXPECT_FALSE(h.pipe.on_input(text("ab\x03" "cd")).has_value());
  EXPECT_EQ(h.log.back(), R"({"type":"zmodem","event":{"kind":"cancelled"}})");
  EXPECT_FALSE(h.pipe.transfer_running());
  Bytes abort = h.pipe.take_outgoing();
  EXPECT_TRUE(std::search(abort.begin(), abort.end(), kAbortSequence.begin(), kAbortSequence.end()) != abort.end());
  // Idle again: input passes unchanged, Ctrl-C included; a cancel request does nothing.
  EXPECT_EQ(h.pipe.on_input(text("\x03")), text("\x03"));
  std::size_t before = h.log.size();
  h.requests->push(ZmodemRequest::cancel_transfer());
  h.pipe.start_uploads();
  EXPECT_EQ(h.log.size(), before);
}

TEST(ZmodemPipeline, CancelAndLostConnectionDuringDownload) {
  for (bool lost : {false, true}) {
    Harness h;
    h.pipe.feed_session_output(hexh(ZRQINIT, 0));
    EXPECT_TRUE(h.pipe.transfer_running());
    EXPECT_TRUE(h.pipe.has_pending());
    h.pipe.take_outgoing();  // our ZRINIT
    if (lost) {
      h.pipe.connection_lost();
      EXPECT_FALSE(h.pipe.has_pending());
      EXPECT_EQ(h.log.back(), R"({"type":"zmodem","event":{"kind":"failed","reason":"the connection was lost during the transfer"}})");
    } else {
      h.requests->push(ZmodemRequest::cancel_transfer());
      h.pipe.start_uploads();
      EXPECT_EQ(h.log.back(), R"({"type":"zmodem","event":{"kind":"cancelled"}})");
    }
    EXPECT_FALSE(h.pipe.transfer_running());
    // The next shell's output is shown.
    h.pipe.feed_session_output(text("login: "));
    EXPECT_EQ(h.log.back(), "show:login: ");
  }
}
