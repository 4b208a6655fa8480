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
  // A relative path would be taken against the core's own working folder, which the user neither
  // chose nor sees: the page always names local files by their whole path.
  if (!acceptable(trimmed) || !trimmed.starts_with('/')) return fail(AppError::fixed(ErrorCode::InvalidArgument, "invalid local path"));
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
