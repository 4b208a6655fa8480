// Fuzzes the bridge's reading of the page's text frames. Besides memory errors it checks:
//  - a malformed frame whose id can be read gets an id that makes its error reply valid JSON
//    (the id is put into the reply as it stands);
//  - a frame that reads as a call, dialog or other frame is never also given another id by the
//    flat id reader;
//  - a channel message (any JSON value) framed for the page is valid JSON that carries the
//    message unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "app/bridge_frame.hpp"
#include "app/page_frame.hpp"

using namespace mvk;
namespace json = core::json;

static void check(bool ok) {
  if (!ok) std::abort();
}

// Equal values, numbers within a rounding error: the JSON library does not always read the same
// digits to the same double at different depths of a document, and NaN is never equal to itself.
static bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.to_number<double>(), y = b.to_number<double>();
    return x == y || (std::isnan(x) && std::isnan(y)) || std::fabs(x - y) <= 1e-12 * std::fabs(x);
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &p = a.as_array(), &q = b.as_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
      if (!same(p[i], q[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.as_object(), &q = b.as_object();
    if (p.size() != q.size()) return false;
    for (const auto& [k, v] : p) {
      const auto* w = q.if_contains(k);
      if (!w || !same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  app::PageFrame frame = app::read_page_frame(text);
  if (frame.kind == app::PageFrame::Kind::malformed) {
    check(!frame.why.empty());
    if (!frame.malformed_id.empty()) {
      auto reply = json::parse(R"({"t":"reply","id":)" + frame.malformed_id + R"(,"ok":false,"error":{}})");
      check(reply.ok());
      const auto& id = reply->as_object().at("id");
      check(id.is_number() || id.is_string());
    }
  } else {
    const std::string flat = app::frame_id_of(text);
    check(flat.empty() || flat == std::to_string(frame.id));
  }

  if (auto message = json::parse(text)) {
    const app::Frame out = app::frame_message(std::string(text), 7, 42);
    auto back = json::parse(out.view());
    check(back.ok() && back->is_object());
    const auto& o = back->as_object();
    check(o.at("t") == "msg" && o.at("ch") == 7 && o.at("seq") == 42);
    check(same(o.at("data"), *message));
  }
  return 0;
}
