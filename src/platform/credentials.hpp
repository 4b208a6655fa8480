#pragma once
// The credential store: one secret per key in the desktop's secret store (the Secret Service on
// Linux), never anywhere else. The database keeps only the key ("profile/<id>", "approver/<id>").
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "security/app_error.hpp"
#include "security/secret_buffer.hpp"

namespace mvk::platform {

struct CredentialError {
  enum class Kind { Unavailable, Failed };
  Kind kind = Kind::Failed;
  std::string text;

  static CredentialError unavailable(std::string text) { return {Kind::Unavailable, std::move(text)}; }
  static CredentialError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// "credential store unavailable: ..." / "credential store operation failed: ...".
std::string fmt_credential_error(const CredentialError& e);

// Logs "credential store error" and gives CREDENTIAL_STORE with the redacted display text.
security::AppError app_error_from_credential(const CredentialError& e);

template <class T>
using CredentialResult = core::Result<T, CredentialError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores or replaces the secret of `key`. The limits are checked before the store is called.
  virtual CredentialResult<void> set_secret(std::string_view key, std::string_view secret) const = 0;
  // The secret of `key`, or none when nothing is stored under it.
  virtual CredentialResult<std::optional<security::SecretBuffer>> get_secret(std::string_view key) const = 0;
  // Removes the secret of `key`; nothing stored counts as removed.
  virtual CredentialResult<void> delete_secret(std::string_view key) const = 0;
};

// The service name of every entry; an entry's target name is "<key>.Maravelkin".
inline constexpr std::string_view kCredentialService = "Maravelkin";

// The store of this desktop. Touches nothing until the first call and cannot fail.
std::shared_ptr<const CredentialStore> open_credential_store();

// The limit checks applied before every write (lengths in bytes of UTF-8 text, the secret in
// UTF-16 code units), as the store's own description of the first one broken.
std::optional<std::string> check_credential_limits(std::string_view key, std::string_view secret);

}  // namespace mvk::platform
