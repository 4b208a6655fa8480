#pragma once
// Listing and reading the recordings (.cast files) of the session-log folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mvk::session_log {

struct RecordingEntry {
  std::string path;
  std::string name;
  std::string title;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // Unix milliseconds; none before 1970
};

inline constexpr std::size_t max_listed_recordings = 1000;
inline constexpr std::size_t max_title_bytes = 8192;
inline constexpr std::uint64_t max_readable_recording = 52'428'800;

// The recordings directly in `folder`, newest first, at most 1000. A folder that cannot be read
// gives an empty list.
std::vector<RecordingEntry> list_recordings(const std::filesystem::path& folder);

// The title member of a recording's header line, or "" when it cannot be had.
std::string read_recording_title(const std::filesystem::path& file);

// A refused read (not a recording of the folder, too large) or a failed one (an I/O error).
struct RecordingError {
  enum class Kind { Refused, Io };
  Kind kind = Kind::Refused;
  std::string message;
};

inline constexpr char not_a_recording[] = "not a recording in the session log folder";

struct RecordingText {
  std::optional<std::string> text;  // the whole file as text (ill-formed UTF-8 as U+FFFD)
  RecordingError error;             // when there is no text
};

// Checks that `requested` names a .cast file inside `folder` (at any depth), then opens it once,
// without following links, as a regular file, and returns its whole text.
RecordingText read_recording(const std::filesystem::path& folder,
                             const std::filesystem::path& requested);

}  // namespace mvk::session_log
