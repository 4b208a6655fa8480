#include "security/app_error.hpp"

#include <array>

#include "core/json.hpp"
#include "security/redact.hpp"

namespace mvk::security {

namespace {
constexpr std::array<std::string_view, kErrorCodeCount> kCodeNames = {
    "VALIDATION",       "INVALID_ARGUMENT",  "NOT_FOUND",         "STORAGE",
    "CREDENTIAL_STORE", "CREDENTIALS",       "CREDENTIAL_MISSING", "JUMP_CREDENTIAL_MISSING",
    "SESSION_CLOSED",   "SESSION_IO",        "PROMPT_EXPIRED",    "TRANSFER",
    "TUNNEL",           "TIMEOUT",           "CHANNEL_FAILED",    "SPAWN_FAILED",
    "CONNECT_FAILED",   "AUTH_FAILED",       "HOST_KEY_REJECTED", "HOST_KEY_MISMATCH",
    "APPROVAL_REQUIRED", "APPROVAL_DENIED",  "APPROVER_SECRET_MISSING", "RANDOM",
    "QR",               "UPDATE",            "IO",                "INTERNAL",
};
static_assert(static_cast<std::size_t>(ErrorCode::Internal) + 1 == kErrorCodeCount);
}  // namespace

std::string_view error_code_name(ErrorCode code) noexcept { return kCodeNames[static_cast<std::size_t>(code)]; }

std::optional<ErrorCode> error_code_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == name) return static_cast<ErrorCode>(i);
  return std::nullopt;
}

AppError::AppError(ErrorCode c, std::string_view free_text) : message(redact_secrets(free_text)), code(c) {}

AppError AppError::fixed(ErrorCode c, std::string m) {
  AppError e;
  e.code = c;
  e.message = std::move(m);
  return e;
}

AppError AppError::validation(const core::ValidationError& v) {
  AppError e = fixed(ErrorCode::Validation, v.text());
  e.field = v.field;
  return e;
}

AppError AppError::jump_credential_missing(std::string m, std::string jump_profile_id) {
  AppError e(ErrorCode::JumpCredentialMissing, m);
  e.subject = std::move(jump_profile_id);
  return e;
}

AppError not_found_error(std::string_view what) {
  return AppError(ErrorCode::NotFound, std::string(what) + " not found");
}

std::string app_error_to_json(const AppError& e) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object().field("code", error_code_name(e.code)).field("message", e.message);
  if (e.field) w.field("field", *e.field);
  if (e.subject) w.field("subject", *e.subject);
  w.end_object();
  return out;
}

}  // namespace mvk::security
