#pragma once
// Saved port forwards in the tunnels table.
#include <vector>

#include "core/tunnel.hpp"
#include "core/uuid.hpp"
#include "storage/storage.hpp"

namespace mvk::storage {

// The tunnel, or NotFound.
StorageResult<core::TunnelDef> get_tunnel(Storage& storage, const core::Uuid& id);
// The profile's tunnels ordered by name ignoring ASCII case.
StorageResult<std::vector<core::TunnelDef>> list_tunnels_for_profile(Storage& storage, const core::Uuid& profile_id);
// Every tunnel, by profile identifier text, then by name ignoring ASCII case.
StorageResult<std::vector<core::TunnelDef>> list_tunnels(Storage& storage);
// A draft with an id updates that tunnel (NotFound when it is not stored; created_at is kept);
// one without creates a tunnel under a new identifier. The stored tunnel is read back before the
// lock is let go.
StorageResult<core::TunnelDef> save_tunnel(Storage& storage, const core::TunnelDraft& draft);
// NotFound when no row was deleted.
StorageResult<void> delete_tunnel(Storage& storage, const core::Uuid& id);

}  // namespace mvk::storage
