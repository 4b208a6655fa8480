#pragma once
// AppError: the one error every command returns to the page. The code is the page's key for
// what to show; the message is plain lower-case words. Constructors that take free text (from a
// lower layer, the system or the user's input) pass it through redact_secrets; fixed texts and
// validation texts are stored as they are.
//
// JSON form (app_error_to_json): {"code":..,"message":..} followed by "field" and "subject" only
// when they are set.
#include <optional>
#include <string>
#include <string_view>

#include "core/validation_error.hpp"

namespace mvk::security {

enum class ErrorCode {
  Validation,
  InvalidArgument,
  NotFound,
  Storage,
  CredentialStore,
  Credentials,
  CredentialMissing,
  JumpCredentialMissing,
  SessionClosed,
  SessionIo,
  PromptExpired,
  Transfer,
  Tunnel,
  Timeout,
  ChannelFailed,
  SpawnFailed,
  ConnectFailed,
  AuthFailed,
  HostKeyRejected,
  HostKeyMismatch,
  ApprovalRequired,
  ApprovalDenied,
  ApproverSecretMissing,
  Random,
  Qr,
  Update,
  Io,
  Internal,
};

inline constexpr std::size_t kErrorCodeCount = 28;

// "VALIDATION", "INVALID_ARGUMENT", ...
std::string_view error_code_name(ErrorCode code) noexcept;
std::optional<ErrorCode> error_code_from_name(std::string_view name) noexcept;

struct AppError {
  std::string message;
  std::optional<std::string> subject;
  ErrorCode code = ErrorCode::Internal;
  std::optional<std::string> field;

  // Free text: redacted before it is stored.
  AppError(ErrorCode code, std::string_view free_text);
  // A message built only from fixed texts and field names: stored as it is.
  static AppError fixed(ErrorCode code, std::string message);
  // VALIDATION with the field, message "field: rule".
  static AppError validation(const core::ValidationError& e);
  // JUMP_CREDENTIAL_MISSING with the jump host's profile identifier as subject.
  static AppError jump_credential_missing(std::string message, std::string jump_profile_id);

  bool operator==(const AppError&) const = default;

 private:
  AppError() = default;
};

// NOT_FOUND "{what} not found", redacted; sets neither field nor subject.
AppError not_found_error(std::string_view what);

std::string app_error_to_json(const AppError& e);

}  // namespace mvk::security
