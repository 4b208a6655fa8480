#pragma once
// Connection profiles: the draft the page sends, the stored profile, how it authenticates and
// what a save does to its secret; the draft check that normalises a draft before it is used.
//
//   auto draft = json::read<ProfileDraft>(args.at("draft"));   // read failures as text
//   auto checked = validate_profile_draft(std::move(*draft));   // first ValidationError
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "core/validation_error.hpp"

namespace mvk::core {

enum class AuthKind { Password, PublicKey, Agent };  // "password", "publicKey", "agent"

struct AuthConfig {
  AuthKind kind = AuthKind::Password;
  std::string key_path;  // PublicKey only

  bool operator==(const AuthConfig&) const = default;
};

struct ProfileDraft {
  std::optional<Uuid> id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthConfig auth;
  std::string environment;  // normalised when read
  std::optional<std::string> group;
  bool favorite = false;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<Uuid> jump_profile_id;
  std::optional<std::string> download_dir;
  bool log_session = false;
  bool auto_reconnect = false;

  bool operator==(const ProfileDraft&) const = default;
};

struct Profile {
  Uuid id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthConfig auth;
  std::string environment;
  std::optional<std::string> group;
  bool favorite = false;
  std::string notes;
  std::vector<std::string> tags;
  std::optional<Uuid> jump_profile_id;
  std::optional<std::string> download_dir;
  bool log_session = false;
  bool auto_reconnect = false;
  std::optional<std::string> credential_ref;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> last_connected_at;

  bool operator==(const Profile&) const = default;
};

enum class SecretAction { Keep, Replace, Clear };  // "keep", "replace", "clear"

// The secret text is zeroed when the record lets go of it. The caller also wipes the JSON value
// it was read from (json::wipe_strings).
struct SecretUpdate {
  SecretAction action = SecretAction::Keep;
  std::string secret;  // Replace only

  SecretUpdate() = default;
  SecretUpdate(SecretAction a, std::string s) : action(a), secret(std::move(s)) {}
  SecretUpdate(SecretUpdate&& o) noexcept;
  SecretUpdate& operator=(SecretUpdate&& o) noexcept;
  SecretUpdate(const SecretUpdate&) = delete;
  SecretUpdate& operator=(const SecretUpdate&) = delete;
  ~SecretUpdate();
};

// Readers (json::read<T>) and writers (json::Writer::value).
AuthConfig from_json(const json::Value& v, json::Tag<AuthConfig>);
ProfileDraft from_json(const json::Value& v, json::Tag<ProfileDraft>);
SecretUpdate from_json(const json::Value& v, json::Tag<SecretUpdate>);
void to_json(json::Writer& w, const AuthConfig& a);
void to_json(json::Writer& w, const Profile& p);
void write_profile(json::Writer& w, const Profile& p);

// Trims and normalises the draft and checks its rules in their fixed order.
Result<ProfileDraft, ValidationError> validate_profile_draft(ProfileDraft draft);

}  // namespace mvk::core
