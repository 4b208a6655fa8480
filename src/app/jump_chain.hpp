#pragma once
// The route of an SSH connection and the credentials of every hop, worked out from stored
// profiles before anything touches the network.
//
//   auto target = resolve_profile_secret(store, profile, std::move(secret), home, "session");
//   auto chain = resolve_jump_chain(storage, profile.jump_profile_id, profile.id);  // outermost first
//   auto hops = resolve_jump_secrets(*chain, jump_secrets, store, home);
//
// The labels "session" and "jump host" appear in CREDENTIAL_MISSING messages and the page relies
// on them to know whose password to ask for.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/profile.hpp"
#include "core/result.hpp"
#include "platform/credentials.hpp"
#include "security/app_error.hpp"
#include "security/secret_buffer.hpp"
#include "ssh/target.hpp"
#include "storage/storage.hpp"

namespace mvk::app {

template <class T>
using AppResult = core::Result<T, security::AppError>;

// Secrets the page typed for jump hosts, by the jump profile's lower-case identifier text.
using JumpSecrets = std::map<std::string, std::optional<security::SecretBuffer>>;

struct ResolvedHop {
  core::Profile profile;
  ssh::SshAuth auth;
};

// "~", "~/x" and "~\x" are taken from the home folder, and so is a relative path ("x/key"): the
// core's working folder depends on how it was started, so a relative path would name another
// file on each start. Absolute paths and "~user/x" stay as written, and so does everything
// when the home folder is not known.
std::string expand_key_path(const std::string& path, const std::optional<std::filesystem::path>& home);

// The hop's credentials: a given (non-empty) secret, else the stored one under credentialRef.
AppResult<ssh::SshAuth> resolve_profile_secret(const platform::CredentialStore& store, const core::Profile& profile,
                                               std::optional<security::SecretBuffer> given,
                                               const std::optional<std::filesystem::path>& home,
                                               const char* label);

// The jump profiles, outermost first: at most five, no loops, never the profile itself.
AppResult<std::vector<core::Profile>> resolve_jump_chain(storage::Storage& storage,
                                                         const std::optional<core::Uuid>& first_link,
                                                         const std::optional<core::Uuid>& own_id);

// Every jump hop with its credentials, taking typed secrets out of `given` (what is left is wiped
// with the map). A missing password is JUMP_CREDENTIAL_MISSING with the jump profile as subject.
AppResult<std::vector<ResolvedHop>> resolve_jump_secrets(std::vector<core::Profile> chain, JumpSecrets& given,
                                                         const platform::CredentialStore& store,
                                                         const std::optional<std::filesystem::path>& home);

// The same from stored secrets only, with the plain CREDENTIAL_MISSING of a connection test.
AppResult<std::vector<ResolvedHop>> resolve_jump_secrets_for_test(std::vector<core::Profile> chain,
                                                                  const platform::CredentialStore& store,
                                                                  const std::optional<std::filesystem::path>& home);

// The client's view of a hop.
ssh::Hop hop_of(const core::Profile& profile, ssh::SshAuth auth);

}  // namespace mvk::app
