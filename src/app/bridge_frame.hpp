#pragma once
// The frames the bridge writes around channel messages:
//
//   {"t":"msg","ch":<channel>,"seq":<n>,"data":<message>}
//
// A message built with head room (core::kFrameHeadroom leading spaces, one spare character of
// capacity, as core::framed_output_event makes it) becomes its own frame: the head is written
// into the spaces just before the message and the closing brace into the spare capacity, and the
// frame is the text from `start` on. Any other message is copied into a new frame.
//
// The bridge writes frames itself, many in one gathered write, each as one unfragmented
// WebSocket text frame whose header (websocket_text_header) goes into the head room that is left
// in front of `start`, when there is enough.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mvk::app {

struct Frame {
  std::string text;
  std::size_t start = 0;  // the frame is text[start, end); what lies before is unused head room
  std::size_t size() const { return text.size() - start; }
  std::string_view view() const { return std::string_view(text).substr(start); }
};

Frame frame_message(std::string&& message, long channel, std::uint64_t seq);

// The header of a final, unmasked text frame (as a server sends it) of `size` payload bytes:
// 2, 4 or 10 bytes written to the front of `out`; returns how many.
using WebSocketHeader = std::array<char, 10>;
std::size_t websocket_text_header(std::uint64_t size, WebSocketHeader& out);

}  // namespace mvk::app
