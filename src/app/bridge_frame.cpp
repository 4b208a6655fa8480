/*
 * Wraps a channel message as JSON text, in its own buffer when the leading spaces can hold the
 * head, and encodes the WebSocket header separately; neither function keeps state between calls.
 */
#include "app/bridge_frame.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/session_event.hpp"

namespace mvk::app {

Frame frame_message(std::string&& message, long channel, std::uint64_t seq) {
  // {"t":"msg","ch":<channel>,"seq":<n>,"data":
  constexpr std::string_view a = R"({"t":"msg","ch":)", b = R"(,"seq":)", c = R"(,"data":)";
  constexpr std::size_t kNumber = 20;  // the digits of any 64-bit number, or a sign and 19
  char head[a.size() + kNumber + b.size() + kNumber + c.size()];
  char* p = std::copy(a.begin(), a.end(), head);
  p = std::to_chars(p, p + kNumber, channel).ptr;
  p = std::copy(b.begin(), b.end(), p);
  p = std::to_chars(p, p + kNumber, seq).ptr;
  p = std::copy(c.begin(), c.end(), p);
  const std::size_t head_size = static_cast<std::size_t>(p - head);
  // Counts only spaces, so the head never overwrites message text; with too few, the message is
  // copied with its spaces kept.
  std::size_t room = 0;
  while (room < message.size() && room < core::kFrameHeadroom && message[room] == ' ') ++room;
  if (room >= head_size) {
    // The head must end exactly where the message begins: 40 spaces and a 38-byte head give start
    // 2.
    const std::size_t start = room - head_size;
    std::memcpy(message.data() + start, head, head_size);
    // Without spare capacity this reallocates, yet `start` stays right because it is an index.
    message.push_back('}');
    return Frame{std::move(message), start};
  }
  std::string frame;
  frame.reserve(head_size + message.size() + 1);
  frame.append(head, head_size);
  frame.append(message);
  frame.push_back('}');
  return Frame{std::move(frame), 0};
}

std::size_t websocket_text_header(std::uint64_t size, WebSocketHeader& out) {
  out[0] = static_cast<char>(0x81);  // FIN, text
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  std::size_t ext = size <= 0xffff ? 2 : 8;
  out[1] = static_cast<char>(ext == 2 ? 126 : 127);
  // Most significant byte first: 3000 (0x0BB8) is written as 0x0B, 0xB8.
  for (std::size_t i = 0; i < ext; ++i) out[2 + i] = static_cast<char>(size >> (8 * (ext - 1 - i)));
  return 2 + ext;
}

}  // namespace mvk::app
