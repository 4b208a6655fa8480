#pragma once
// The check of a local path given by the page (defined in workspace.cpp).
#include <string>
#include <string_view>

#include "app/command.hpp"

namespace mvk::app {

// The path without Unicode White_Space at its ends, when that is 1 to 4096 bytes with no
// character below U+0020 or in U+007F to U+009F; INVALID_ARGUMENT "invalid local path" otherwise.
core::Result<std::string, AppError> validate_local_path(std::string_view text);

}  // namespace mvk::app
