#include "security/app_error.hpp"

#include <gtest/gtest.h>

#include "core/test_process.hpp"

namespace mvk::security {
namespace {

TEST(AppError, JsonFormsAndRedaction) {
  struct Case {
    AppError error;
    const char* json;
  };
  const Case cases[] = {
      {not_found_error("record"), R"({"code":"NOT_FOUND","message":"record not found"})"},
      {not_found_error("password=x"), R"({"code":"NOT_FOUND","message":"password=[REDACTED] not found"})"},
      {AppError(ErrorCode::Storage, "disk I/O error; token=abc"),
       R"({"code":"STORAGE","message":"disk I/O error; token=[REDACTED]"})"},
      {AppError::validation({"cols", "must be between 1 and 1000"}),
       R"({"code":"VALIDATION","message":"cols: must be between 1 and 1000","field":"cols"})"},
      // A validation text is fixed: a field named like a key word is not masked.
      {AppError::validation({"password", "is required"}),
       R"({"code":"VALIDATION","message":"password: is required","field":"password"})"},
      {AppError::jump_credential_missing("a password is required for jump host bastion",
                                         "0b6f6c8e-31a4-4c39-9c37-4a3c1b6f0d2e"),
       R"({"code":"JUMP_CREDENTIAL_MISSING","message":"a password is required for jump host bastion",)"
       R"("subject":"0b6f6c8e-31a4-4c39-9c37-4a3c1b6f0d2e"})"},
      {AppError::fixed(ErrorCode::InvalidArgument, "input must be base64"),
       R"({"code":"INVALID_ARGUMENT","message":"input must be base64"})"},
  };
  std::vector<std::string> docs;
  for (const auto& c : cases) {
    EXPECT_EQ(app_error_to_json(c.error), c.json);
    docs.push_back(app_error_to_json(c.error));
  }
  EXPECT_EQ(core::testing::python_json_roundtrip(docs), docs);
}

TEST(AppError, CodeNamesRoundTrip) {
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    const auto name = error_code_name(code);
    EXPECT_EQ(error_code_from_name(name), code) << name;
    for (char c : name) EXPECT_TRUE((c >= 'A' && c <= 'Z') || c == '_') << name;
  }
  EXPECT_EQ(error_code_name(ErrorCode::ApproverSecretMissing), "APPROVER_SECRET_MISSING");
  EXPECT_FALSE(error_code_from_name("validation"));
}

}  // namespace
}  // namespace mvk::security
