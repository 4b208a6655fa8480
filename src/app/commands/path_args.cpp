#include "app/commands/local_path.hpp"

#include "core/text.hpp"
#include "transfer/error.hpp"

namespace mvk::app {
namespace {
bool acceptable(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && !core::contains_control_char(text);
}
}  // namespace

core::Result<std::string, AppError> validate_local_path(std::string_view text) {
  const std::string_view trimmed = core::trim(text);
  if (!acceptable(trimmed)) return fail(AppError::fixed(ErrorCode::InvalidArgument, "invalid local path"));
  return std::string(trimmed);
}

core::Result<std::string, AppError> validate_remote_path(std::string_view text) {
  if (!acceptable(text)) return fail(AppError::fixed(ErrorCode::InvalidArgument, "invalid remote path"));
  return std::string(text);
}

AppError app_error_from_transfer(const transfer::TransferError& e) {
  return AppError(ErrorCode::Transfer, transfer::format_transfer_error(e));
}

}  // namespace mvk::app
