#pragma once
// Names of capture files: <stem>-YYYYMMDD-HHMMSS[-N] as the base, <base>.log, <base>.<n>.log for
// later text-log parts and <base>.cast for the recording.

#include <cstdint>
#include <string>
#include <string_view>

namespace mvk::session_log {

// The first 64 characters of `stem`, ASCII letters, digits, '-', '_' and '.' kept, every other
// character one '_'; "session" when nothing is left.
std::string sanitize_stem(std::string_view stem);

// YYYYMMDD-HHMMSS in UTC for whole Unix seconds.
std::string utc_stamp(std::int64_t unix_seconds);

// The extension of a file name: what follows its last '.', empty when there is none (no '.',
// or the only '.' is the first character, or the name is "..").
std::string_view file_extension(std::string_view name);

// True for names this component makes: a sanitised stem, the time stamp, an optional "-N"
// counter, then ".cast", ".log" or ".<n>.log" with n >= 2.
bool is_capture_file_name(std::string_view name);

}  // namespace mvk::session_log
