// Frames around channel messages: messages with head room are framed in place, without a copy,
// whatever the channel id and sequence number, also when built in the buffer of one written
// before; others are copied into a new frame.
#include "app/bridge_frame.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "core/session_event.hpp"

namespace mvk::app {
namespace {

TEST(BridgeFrame, OutputEventsAreFramedInTheirOwnBufferForAnyChannelAndSequence) {
  struct Case {
    long channel;
    std::uint64_t seq;
  };
  for (const Case c : {Case{1, 0}, Case{7, 123456}, Case{LONG_MIN, UINT64_MAX}, Case{LONG_MAX, UINT64_MAX}}) {
    std::string event = core::framed_output_event(std::string(3000, '\x01'));
    const std::string message = event.substr(core::kFrameHeadroom);
    const char* buffer = event.data();
    Frame f = frame_message(std::move(event), c.channel, c.seq);
    EXPECT_EQ(f.text.data(), buffer) << "the message was copied";
    EXPECT_EQ(f.view(), R"({"t":"msg","ch":)" + std::to_string(c.channel) + R"(,"seq":)" + std::to_string(c.seq) +
                            R"(,"data":)" + message + "}");
  }
}

// A written event's buffer is handed back and the next events are built in it: each must come
// out whole (nothing of the one before left in it) and still be framed in place.
TEST(BridgeFrame, OutputEventsBuiltInAWrittenEventsBufferAreWholeAndFramedInPlace) {
  const char* previous = nullptr;
  for (const std::size_t size : {3000u, 10u, 2999u, 70000u, 0u}) {
    const std::string bytes(size, static_cast<char>('a' + size % 26));
    std::string event = core::framed_output_event(bytes);
    if (previous && size <= 3000) {
      EXPECT_EQ(event.data(), previous) << "a new buffer for " << size << " bytes";
    }
    const char* buffer = event.data();
    Frame f = frame_message(std::move(event), 2, size);
    EXPECT_EQ(f.text.data(), buffer) << "the message was copied";
    EXPECT_EQ(f.view(), R"({"t":"msg","ch":2,"seq":)" + std::to_string(size) + R"(,"data":)" +
                            core::serialize_output_event(bytes) + "}");
    previous = f.text.data();
    core::recycle_output_event(std::move(f.text));
  }
}

TEST(BridgeFrame, MessagesWithoutHeadRoomAreCopiedIntoAWholeFrame) {
  for (const std::string& message : {std::string(R"({"type":"state","state":"READY"})"), std::string("  {}"), std::string()}) {
    Frame f = frame_message(std::string(message), 3, 9);
    EXPECT_EQ(f.start, 0u);
    EXPECT_EQ(f.view(), R"({"t":"msg","ch":3,"seq":9,"data":)" + message + "}");
  }
}

}  // namespace
}  // namespace mvk::app
