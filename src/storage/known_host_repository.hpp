#pragma once
// Trusted host keys by endpoint (host compared ignoring ASCII case, port, normalised algorithm).
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/known_host.hpp"
#include "storage/storage.hpp"

namespace mvk::storage {

// The endpoint's keys ordered by algorithm name (byte order); empty when there are none.
StorageResult<std::vector<core::KnownHost>> known_hosts_for_endpoint(Storage& storage, std::string_view host,
                                                                     std::uint16_t port);

enum class TrustOutcome {
  Added,           // the key is now trusted
  AlreadyTrusted,  // the same key was already stored for this algorithm (a concurrent trust)
  Mismatch,        // another key is stored for this algorithm; nothing was changed
};

// Stores the presented key with the current time, its algorithm normalised.
StorageResult<TrustOutcome> trust_known_host(Storage& storage, std::string_view host, std::uint16_t port,
                                             const core::PresentedHostKey& key);

// Deletes every key of the endpoint; the number of rows deleted.
StorageResult<std::int64_t> forget_known_host(Storage& storage, std::string_view host, std::uint16_t port);

}  // namespace mvk::storage
