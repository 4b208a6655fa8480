#pragma once
// Reading the text frames the page sends over the bridge:
//
//   {"t":"call","id":7,"cmd":"profile_list","args":{...}}
//   {"t":"dialog","id":8,"op":"open","options":{...}}
//
// The frame is parsed with wiping storage (it may carry a password); every string left in the
// document is wiped before the reader returns. A frame that does not parse, is not an object, or
// lacks an integer `id` or a string `t` is malformed: its id is then read flatly from the text,
// so that the page's call can still be answered.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace mvk::app {

struct PageFrame {
  enum class Kind { malformed, call, dialog, other };
  Kind kind = Kind::malformed;
  std::int64_t id = 0;            // all but malformed
  std::string malformed_id;       // malformed: the id as JSON (number or string), empty if unreadable
  std::string why;                // malformed: what is wrong
  std::string type;               // the `t` of the frame (all but malformed)
  std::string name;               // call: `cmd`; dialog: `op` (empty when absent or not a string)
  core::json::Value args;         // call: `args`; dialog: `options` (null when absent)
};

PageFrame read_page_frame(std::string_view text);

// The text of the top-level "id" of a frame that did not parse or read as a call, as JSON (a
// number or a string), or empty when none can be read. Reads the frame flatly, so that neither
// depth nor duplicate keys nor a broken tail elsewhere stop it.
std::string frame_id_of(std::string_view text);

}  // namespace mvk::app
