/*
 * Keeps sessions in a map under one mutex and counts quit holds under a second, separate one. The
 * closing paths move sessions out of the map under the lock and call end() only after unlocking,
 * because the mutex is not recursive and an end() that called back into the registry would
 * deadlock. At quit, close_all() goes before wait_released(), so no new entry can join while the
 * holds drain.
 */
#include "app/session_registry.hpp"

#include <vector>

namespace mvk::app {

security::AppError session_lookup_error(SessionLookup kind) {
  using security::AppError;
  using security::ErrorCode;
  switch (kind) {
    case SessionLookup::NotFound: return security::not_found_error("session");
    case SessionLookup::Closed: return AppError::fixed(ErrorCode::SessionClosed, "session is closed");
    case SessionLookup::NotSsh: return AppError::fixed(ErrorCode::InvalidArgument, "this is not an SSH session");
  }
  return security::not_found_error("session");
}

security::AppError session_io_error(std::string_view text) {
  return security::AppError(security::ErrorCode::SessionIo, text);
}

bool SessionRegistry::unseen(const Entry& e) {
  auto page = e.page.lock();  // none: not a page's, or the session has let go of it
  return page && !page->is_open();
}

void SessionRegistry::register_session(const core::Uuid& id, std::shared_ptr<Session> session, const ChannelPtr& page) {
  // Declared outside the locked block, so a replaced session's last reference, and with it its
  // destructor, goes after the unlock.
  std::shared_ptr<Session> old;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      auto& slot = sessions_[id];
      old = std::move(slot.session);
      slot = Entry{std::move(session), page};
    }
  }
  // Still set only when the closed registry did not take it: a moved-from shared_ptr is null.
  if (session) {
    session->end();  // the registry has closed: the quit is under way
    return;
  }
  // The page may have gone while the session was being opened, after close_unseen() ran.
  if (page && !page->is_open()) close_unseen();
}

std::size_t SessionRegistry::close_unseen() {
  std::vector<std::shared_ptr<Session>> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (unseen(it->second)) {
        gone.push_back(std::move(it->second.session));
        // erase() returns the next entry, so this branch must not advance the iterator again.
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : gone) s->end();
  return gone.size();
}

void SessionRegistry::close_all() {
  std::map<core::Uuid, Entry> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(sessions_);
  }
  for (auto& [id, entry] : all) entry.session->end();
}

std::shared_ptr<void> SessionRegistry::hold() {
  // The deleter keeps its own reference to the counter, so a hold may outlive the registry.
  auto holds = holds_;
  {
    std::lock_guard lock(holds->mu);
    ++holds->count;
  }
  // The handle's pointer is null, yet its deleter still runs when the last copy goes; testing the
  // handle as a bool gives false.
  return std::shared_ptr<void>(nullptr, [holds](void*) {
    {
      std::lock_guard lock(holds->mu);
      --holds->count;
    }
    holds->released.notify_all();
  });
}

bool SessionRegistry::wait_released(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(holds_->mu);
  // With no holds this returns at once, even past the deadline.
  return holds_->released.wait_until(lock, deadline, [&] { return holds_->count == 0; });
}

std::shared_ptr<Session> SessionRegistry::remove_session(const core::Uuid& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second.session);
  sessions_.erase(it);
  return s;
}

std::shared_ptr<Session> SessionRegistry::find(const core::Uuid& id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.session;
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace mvk::app
