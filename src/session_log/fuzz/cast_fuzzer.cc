// Fuzzes the reading of recordings (the title in a .cast file's first line, which the listing
// shows) and the writing of their lines. Besides memory errors it checks that any UTF-8 text
// written as the title of a header or as an output event reads back unchanged as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "core/text.hpp"
#include "session_log/cast.hpp"

using namespace mvk;

static void check(bool ok) {
  if (!ok) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)session_log::cast_title(text.substr(0, text.find('\n')));
  if (!core::is_valid_utf8(text)) return 0;

  const std::string header = session_log::cast_header(80, 24, 1700000000, text);
  check(header.back() == '\n');
  check(session_log::cast_title(std::string_view(header).substr(0, header.size() - 1)) == text);

  std::string line;
  session_log::append_cast_event(line, 1.25, text);
  check(line.back() == '\n');
  boost::system::error_code ec;
  auto event = boost::json::parse(std::string_view(line).substr(0, line.size() - 1), ec);
  check(!ec && event.is_array() && event.as_array().size() == 3);
  const auto& kind = event.as_array()[1];
  const auto& out = event.as_array()[2];
  check(kind.is_string() && std::string_view(kind.as_string()) == "o");
  check(out.is_string() && std::string_view(out.as_string()) == text);
  return 0;
}
