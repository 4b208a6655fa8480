#pragma once
// Local paths given by the page: their check, and writing a whole file there (defined in
// workspace.cpp).
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace mvk::app {

// The path without Unicode White_Space at its ends, when that is 1 to 4096 bytes with no
// character below U+0020 or in U+007F to U+009F; INVALID_ARGUMENT "invalid local path" otherwise.
core::Result<std::string, AppError> validate_local_path(std::string_view text);

// Creates or truncates `path` (0600 when created) and writes all of `text`; missing parents are
// not created. IO with the system's text on failure.
std::optional<AppError> write_whole_file(const std::string& path, std::string_view text);

}  // namespace mvk::app
