#pragma once
// The size rule of every command that takes a terminal size: columns first, then rows.
#include <optional>

#include "core/stream_records.hpp"
#include "security/app_error.hpp"

namespace mvk::app {

inline std::optional<security::AppError> terminal_size_error(const core::TerminalSize& size) {
  if (size.cols < 1 || size.cols > 1000)
    return security::AppError::validation(core::ValidationError{"cols", "must be between 1 and 1000"});
  if (size.rows < 1 || size.rows > 500)
    return security::AppError::validation(core::ValidationError{"rows", "must be between 1 and 500"});
  return std::nullopt;
}

}  // namespace mvk::app
