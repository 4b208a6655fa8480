#pragma once
// The asciicast version 2 lines of a recording.

#include <cstdint>
#include <string>
#include <string_view>

namespace mvk::session_log {

// Appends `text` as a JSON string (quotes included) with the recording's escaping: \b \t \n \f \r,
// \u00XX for other bytes below 0x20, \" and \\; every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

// The header line, line feed included: keys env, height, timestamp, title, version, width.
std::string cast_header(std::uint16_t width, std::uint16_t height, std::uint64_t timestamp,
                        std::string_view title);

// Appends one output event line, line feed included: [elapsed, "o", text].
void append_cast_event(std::string& out, double elapsed_seconds, std::string_view text);

// The title of a recording from its header line (the first line of the file, as read): empty
// when the line is not valid UTF-8, not a JSON object, or has no string "title".
std::string cast_title(std::string_view header_line);

}  // namespace mvk::session_log
