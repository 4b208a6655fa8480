/*
 * Works out the route and the logins of an SSH connection from stored profiles, without opening a
 * connection. resolve_jump_chain follows the jump links from profile to profile and returns them
 * outermost first. The two variants of resolve_jump_secrets walk that list in order and pair each
 * profile with its credentials through resolve_profile_secret, and hop_of turns such a pair into
 * the form the SSH client takes. The first failure ends the work, so a caller gets either the full
 * list or one error.
 */
#include "app/jump_chain.hpp"

#include <algorithm>

#include "storage/profile_repository.hpp"

namespace mvk::app {

using security::AppError;
using security::ErrorCode;

namespace {

// The error text in resolve_jump_chain spells this number out, so the two must change together.
constexpr std::size_t kMaxJumpHosts = 5;

AppError credential_missing(const char* label, const std::string& name) {
  return AppError(ErrorCode::CredentialMissing, std::string("a password is required for ") + label + " " + name);
}

ssh::SecretText to_secret_text(const security::SecretBuffer& b) { return ssh::SecretText(b.view()); }

}  // namespace

// With the home folder "/home/u", "~/.ssh/id" skips two characters and gives "/home/u/.ssh/id",
// "keys/a" skips none and gives "/home/u/keys/a", and "~" alone gives "/home/u/". An empty path
// stays empty.
std::string expand_key_path(const std::string& path, const std::optional<std::filesystem::path>& home) {
  if (path.empty() || path[0] == '/' || !home) return path;
  std::size_t rest = 0;
  if (path[0] == '~') {
    if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;  // ~user/... stays
    rest = 1;
    while (rest < path.size() && (path[rest] == '/' || path[rest] == '\\')) ++rest;
  }
  std::string base = home->string();
  std::string tail = path.substr(rest);
  if (!tail.empty() && tail[0] == '/') return tail;  // an absolute rest replaces the home folder
  if (base.empty() || base.back() != '/') base += '/';
  return base + tail;
}

AppResult<ssh::SshAuth> resolve_profile_secret(const platform::CredentialStore& store, const core::Profile& profile,
                                               std::optional<security::SecretBuffer> given,
                                               const std::optional<std::filesystem::path>& home,
                                               const char* label) {
  // An empty secret counts as none, so a blank entry falls back to the stored one instead of being
  // tried as an empty password.
  if (given && given->size() == 0) given.reset();
  switch (profile.auth.kind) {
    case core::AuthKind::Password: {
      if (given) return ssh::SshAuth(ssh::PasswordAuth{to_secret_text(*given)});
      if (!profile.credential_ref) return core::fail(credential_missing(label, profile.name));
      auto stored = store.get_secret(*profile.credential_ref);
      if (!stored) return core::fail(platform::app_error_from_credential(stored.error()));
      // The store answers in two layers: a failed lookup is passed on as the store's own error,
      // while a lookup that finds nothing counts as a missing password.
      if (!*stored) return core::fail(credential_missing(label, profile.name));
      return ssh::SshAuth(ssh::PasswordAuth{to_secret_text(**stored)});
    }
    case core::AuthKind::PublicKey: {
      ssh::KeyFileAuth key{expand_key_path(profile.auth.key_path, home), std::nullopt};
      if (given) {
        key.passphrase = to_secret_text(*given);
      } else if (profile.credential_ref) {
        auto stored = store.get_secret(*profile.credential_ref);
        if (!stored) return core::fail(platform::app_error_from_credential(stored.error()));
        // Finding no passphrase is no error here, unlike a missing password: the key file may be
        // unencrypted, so the key goes on without one.
        if (*stored) key.passphrase = to_secret_text(**stored);
      }
      return ssh::SshAuth(std::move(key));
    }
    case core::AuthKind::Agent: return ssh::SshAuth(ssh::AgentAuth{});
  }
  return ssh::SshAuth(ssh::AgentAuth{});
}

AppResult<std::vector<core::Profile>> resolve_jump_chain(storage::Storage& storage,
                                                         const std::optional<core::Uuid>& first_link,
                                                         const std::optional<core::Uuid>& own_id) {
  std::vector<core::Uuid> visited;
  // Seeding the list with the profile's own identifier makes a chain that leads back to it count
  // as a loop.
  if (own_id) visited.push_back(*own_id);
  std::vector<core::Profile> chain;
  std::optional<core::Uuid> link = first_link;
  while (link) {
    // Checked before the length and before the profile is loaded: a link back to a known profile
    // is reported as a loop even when five hops are already collected, and costs no storage read.
    if (std::find(visited.begin(), visited.end(), *link) != visited.end())
      return core::fail(AppError::fixed(ErrorCode::InvalidArgument, "the jump hosts form a loop"));
    if (chain.size() >= kMaxJumpHosts)
      return core::fail(AppError::fixed(ErrorCode::InvalidArgument, "too many jump hosts (at most 5)"));
    auto profile = storage::get_profile(storage, *link);
    if (!profile) return core::fail(storage::app_error_from_storage(profile.error()));
    visited.push_back(*link);
    // Must be read before the next line moves the profile away.
    link = profile->jump_profile_id;
    chain.push_back(std::move(*profile));
  }
  // Links run from the target outwards: a target that jumps through A, which jumps through B,
  // collects A, B, and the connection has to start at B.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

AppResult<std::vector<ResolvedHop>> resolve_jump_secrets(std::vector<core::Profile> chain, JumpSecrets& given,
                                                         const platform::CredentialStore& store,
                                                         const std::optional<std::filesystem::path>& home) {
  std::vector<ResolvedHop> hops;
  for (auto& profile : chain) {
    std::optional<security::SecretBuffer> secret;
    // A typed secret is moved out and its entry erased, so it serves one hop only. After a failure
    // at a later hop, the secrets of the earlier hops are already gone from the map.
    if (auto it = given.find(profile.id.to_string()); it != given.end()) {
      secret = std::move(it->second);
      given.erase(it);
    }
    auto auth = resolve_profile_secret(store, profile, std::move(secret), home, "jump host");
    if (!auth) {
      // Only a missing password is rewrapped with the profile's identifier, which tells the page
      // which hop to ask about; other errors pass unchanged.
      if (auth.error().code == ErrorCode::CredentialMissing)
        return core::fail(AppError::jump_credential_missing(auth.error().message, profile.id.to_string()));
      return core::fail(std::move(auth).error());
    }
    hops.push_back(ResolvedHop{std::move(profile), std::move(*auth)});
  }
  return hops;
}

AppResult<std::vector<ResolvedHop>> resolve_jump_secrets_for_test(std::vector<core::Profile> chain,
                                                                  const platform::CredentialStore& store,
                                                                  const std::optional<std::filesystem::path>& home) {
  std::vector<ResolvedHop> hops;
  for (auto& profile : chain) {
    auto auth = resolve_profile_secret(store, profile, std::nullopt, home, "jump host");
    if (!auth) return core::fail(std::move(auth).error());
    hops.push_back(ResolvedHop{std::move(profile), std::move(*auth)});
  }
  return hops;
}

ssh::Hop hop_of(const core::Profile& profile, ssh::SshAuth auth) {
  return ssh::Hop{profile.name, profile.host, profile.port, profile.username, std::move(auth)};
}

}  // namespace mvk::app
