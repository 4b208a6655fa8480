#pragma once
// The jump hosts of a profile, followed from profile to profile, outermost first.
#include <optional>
#include <vector>

#include "core/profile.hpp"
#include "core/result.hpp"
#include "security/app_error.hpp"

namespace mvk::storage {
class Storage;
}

namespace mvk::app {

inline constexpr std::size_t kMaxJumpHosts = 5;

// Before each hop: an identifier already seen (the own identifier counts as seen) fails with
// INVALID_ARGUMENT "the jump hosts form a loop", a sixth hop with "too many jump hosts (at most
// 5)"; a missing profile gives NOT_FOUND "record not found", other storage failures STORAGE.
core::Result<std::vector<core::Profile>, security::AppError> resolve_jump_chain(
    storage::Storage& storage, std::optional<core::Uuid> first, std::optional<core::Uuid> own);

}  // namespace mvk::app
