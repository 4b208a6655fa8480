#pragma once
// Connection profiles with their tags, in the profiles and profile_tags tables.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/profile.hpp"
#include "core/uuid.hpp"
#include "storage/storage.hpp"

namespace mvk::storage {

// The profile, or NotFound.
StorageResult<core::Profile> get_profile(Storage& storage, const core::Uuid& id);

// Every profile, ordered by name ignoring ASCII case.
StorageResult<std::vector<core::Profile>> list_profiles(Storage& storage);

// Inserts (update false) or updates (update true) the profile and replaces its tags, in one
// transaction, then reads it back before the lock is let go: what is returned is what was
// committed. An update of an absent profile is NotFound and changes nothing.
StorageResult<core::Profile> save_profile(Storage& storage, const core::Uuid& id, const core::ProfileDraft& draft,
                                          const std::optional<std::string>& credential_ref, bool update);

// NotFound when no row was deleted. Its tags and tunnels go with it; profiles that used it as
// their jump host are left without one.
StorageResult<void> delete_profile(Storage& storage, const core::Uuid& id);

// Sets the last connection time to now; succeeds whether or not the profile exists.
StorageResult<void> touch_profile_last_connected(Storage& storage, const core::Uuid& id);

}  // namespace mvk::storage
