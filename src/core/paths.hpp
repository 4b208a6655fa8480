#pragma once
// File-name and path rules for local files made from remote names, remote path joins and the
// search for a free local name.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace mvk::core {

// The suffix a download carries until it is complete.
inline constexpr std::string_view kPartSuffix = ".maravelkin-part";

// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9" before the first '.', trailing
// white space ignored, ASCII case ignored.
bool is_reserved_device_name(std::string_view name);

// `name` when it is a valid single file name (1-255 bytes, not "." or "..", no forbidden
// character, not ending in ' ' or '.', not a reserved device name).
std::optional<std::string> validate_file_name(std::string_view name);

// A safe local file name from a name or path sent by a remote peer: its last usable component,
// forbidden characters replaced by '_', trailing blanks and dots removed, "_" before a reserved
// device name, cut to 255 bytes on a character boundary. nullopt when nothing usable is left.
std::optional<std::string> sanitize_local_file_name(std::string_view remote);

// Joins a remote folder and an entry name with '/'.
std::string join_remote_path(std::string_view folder, std::string_view name);

// A name in `folder` that is not taken: `wanted` itself, else "stem (n).ext" for n = 1..9999.
// A name counts as free only when lstat reports ENOENT (a dangling symlink is taken). Numbered
// candidates are cut on a character boundary so that candidate + kPartSuffix fits in 255 bytes.
// Failure: "no free name for <wanted>" (also for a wanted name that is not one path component).
Result<std::string, std::string> free_local_name(const std::filesystem::path& folder, std::string_view wanted);
// The same, where `also_taken` may refuse a name that is free on disk (a name another transfer
// is about to write).
Result<std::string, std::string> free_local_name(const std::filesystem::path& folder, std::string_view wanted,
                                                 const std::function<bool(const std::filesystem::path&)>& also_taken);

}  // namespace mvk::core
