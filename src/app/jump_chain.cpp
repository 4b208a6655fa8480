#include "app/jump_chain.hpp"

#include <set>

#include "storage/profile_repository.hpp"
#include "storage/storage.hpp"

namespace mvk::app {

core::Result<std::vector<core::Profile>, security::AppError> resolve_jump_chain(
    storage::Storage& storage, std::optional<core::Uuid> first, std::optional<core::Uuid> own) {
  using security::AppError;
  using security::ErrorCode;
  std::vector<core::Profile> chain;
  std::set<core::Uuid> seen;
  if (own) seen.insert(*own);
  for (auto next = first; next;) {
    if (seen.count(*next)) return core::fail(AppError::fixed(ErrorCode::InvalidArgument, "the jump hosts form a loop"));
    if (chain.size() == kMaxJumpHosts)
      return core::fail(AppError::fixed(ErrorCode::InvalidArgument, "too many jump hosts (at most 5)"));
    auto hop = storage::get_profile(storage, *next);
    if (!hop) return core::fail(storage::app_error_from_storage(hop.error()));
    seen.insert(*next);
    next = hop->jump_profile_id;
    chain.push_back(std::move(*hop));
  }
  return chain;
}

}  // namespace mvk::app
