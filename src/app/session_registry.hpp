#pragma once
// The live sessions of every kind, by session identifier. Each session-opening command makes an
// object of its own session class (derived from Session), registers it right after it made the
// identifier, and removes it when the session ends or fails to start.
//
//   auto s = std::make_shared<LocalShellSession>(...);
//   state.sessions.register_session(id, s);
//   ...
//   auto ssh = state.sessions.find_as<SshSession>(id);   // SessionLookup::NotSsh for the rest
//
// The lock is held for one map operation only; looked-up sessions are shared, so they stay
// valid after their entry is removed.
//
// A session opened for a page is registered with the channel it reports on. When the page's
// connection ends, nothing can reach that channel again (a new page makes channels of its own):
// close_unseen() then ends every session whose channel is gone, as closing its tab would, so
// no shell, forward or jump hop runs on that nobody sees or can close. A session registered
// with a channel that is already gone is ended at once.
//
// Quit: close_all() takes every entry out (and refuses later ones), each is ended, and quit
// waits until every hold() is released. Whatever serves a session off the registry's lock and
// may touch the application's state (a shell's exit watcher, an SSH session's task) keeps a
// hold for as long as it runs, so quit never frees what it still uses.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/channel.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "security/app_error.hpp"

namespace mvk::app {

enum class SessionKind { Ssh, Stream, Local };

class Session {
 public:
  virtual ~Session() = default;
  virtual SessionKind kind() const = 0;
  // Ends the session as closing its tab does, once its entry has been removed; returns at once.
  virtual void end() = 0;
};

enum class SessionLookup { NotFound, Closed, NotSsh };

struct SessionLookupError {
  SessionLookup kind;
  std::string io_text;  // unused unless the failure came from the terminal layer
};

// NOT_FOUND "session not found", SESSION_CLOSED "session is closed", INVALID_ARGUMENT "this is
// not an SSH session"; a terminal-layer text gives SESSION_IO with that text.
security::AppError session_lookup_error(SessionLookup kind);
security::AppError session_io_error(std::string_view text);

class SessionRegistry {
 public:
  // Replaces (and drops) an entry with the same identifier. `page`: the channel the session
  // reports on, when a page opened it; the registry does not keep it alive.
  void register_session(const core::Uuid& id, std::shared_ptr<Session> session, const ChannelPtr& page = nullptr);
  std::shared_ptr<Session> remove_session(const core::Uuid& id);
  std::shared_ptr<Session> find(const core::Uuid& id) const;
  std::size_t size() const;

  // Removes every entry and ends each session; from now on a registered session is ended at once.
  void close_all();
  // Removes and ends every session whose page channel is no longer open; returns how many.
  std::size_t close_unseen();
  // A hold on the quit: released when the last copy goes.
  std::shared_ptr<void> hold();
  // Waits until every hold is released, at most until `deadline`; true when none is left.
  bool wait_released(std::chrono::steady_clock::time_point deadline);

  // The session as T when its kind is `kind`; NotFound / NotSsh otherwise.
  template <class T>
  core::Result<std::shared_ptr<T>, SessionLookup> find_as(const core::Uuid& id, SessionKind kind = SessionKind::Ssh) const {
    auto s = find(id);
    if (!s) return core::fail(SessionLookup::NotFound);
    if (s->kind() != kind) return core::fail(SessionLookup::NotSsh);
    auto t = std::dynamic_pointer_cast<T>(s);
    if (!t) return core::fail(SessionLookup::NotSsh);
    return t;
  }

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::weak_ptr<Channel> page;  // empty: not opened for a page
  };
  static bool unseen(const Entry& e);

  mutable std::mutex mu_;
  std::map<core::Uuid, Entry> sessions_;
  bool closed_ = false;
  struct Holds {
    std::mutex mu;
    std::condition_variable released;
    std::size_t count = 0;
  };
  std::shared_ptr<Holds> holds_ = std::make_shared<Holds>();
};

}  // namespace mvk::app
