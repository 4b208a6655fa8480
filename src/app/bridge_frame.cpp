#include "app/bridge_frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/session_event.hpp"

namespace mvk::app {

Frame frame_message(std::string&& message, long channel, std::uint64_t seq) {
  char head[96];
  const auto end = fmt::format_to_n(head, sizeof head, R"({{"t":"msg","ch":{},"seq":{},"data":)", channel, seq);
  const std::size_t head_size = static_cast<std::size_t>(end.out - head);
  std::size_t room = 0;
  while (room < message.size() && room < core::kFrameHeadroom && message[room] == ' ') ++room;
  if (room >= head_size) {
    const std::size_t start = room - head_size;
    std::memcpy(message.data() + start, head, head_size);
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
  for (std::size_t i = 0; i < ext; ++i) out[2 + i] = static_cast<char>(size >> (8 * (ext - 1 - i)));
  return 2 + ext;
}

}  // namespace mvk::app
