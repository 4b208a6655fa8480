#include "session_log/cast.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace mvk::session_log {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (b) {
      case 0x08: out.append("\\b"); break;
      case 0x09: out.append("\\t"); break;
      case 0x0A: out.append("\\n"); break;
      case 0x0C: out.append("\\f"); break;
      case 0x0D: out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        out.append("\\u00");
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string cast_header(std::uint16_t width, std::uint16_t height, std::uint64_t timestamp,
                        std::string_view title) {
  std::string out = fmt::format(R"({{"env":{{"TERM":"xterm-256color"}},"height":{},"timestamp":{},"title":)",
                                height, timestamp);
  append_json_string(out, title);
  fmt::format_to(std::back_inserter(out), R"(,"version":2,"width":{}}})", width);
  out.push_back('\n');
  return out;
}

void append_cast_event(std::string& out, double elapsed_seconds, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "[{:.6f}, \"o\", ", elapsed_seconds);
  append_json_string(out, text);
  out.append("]\n");
}

std::string cast_title(std::string_view header_line) {
  if (!core::is_valid_utf8(header_line)) return {};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(header_line, ec);
  if (ec || !v.is_object()) return {};
  auto* title = v.as_object().if_contains("title");
  if (!title || !title->is_string()) return {};
  return std::string(title->as_string());
}

}  // namespace mvk::session_log
