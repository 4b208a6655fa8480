#pragma once
// What a command handler sees and returns.
//
// Adding a command handler
// ------------------------
// The 63 commands, their argument keys, kinds and run modes are fixed in command_table.cpp.
// A group of handlers lives in src/app/commands/<group>.cpp with one registration function,
// declared in commands/groups.hpp and called from commands/groups.cpp (one line per group):
//
//   // commands/shells.cpp
//   #include "app/command.hpp"
//   namespace mvk::app {
//   void register_shell_commands(Dispatcher& d) {
//     d.task("shell_list", [](Call& call) -> Task {
//       std::string json = ...;                      // build the reply as JSON text
//       co_return Reply(std::move(json));            // or: co_return fail(AppError(...));
//     });
//     d.task("local_open", [](Call& call) -> Task {
//       auto size = call.args.record<core::TerminalSize>("size");   // already checked
//       ChannelPtr events = call.args.channel("onEvent");
//       ...
//     }, {{"size", check_record<core::TerminalSize>}});             // reader of a record kind
//   }
//   }
//
// Arguments are checked by the dispatcher in table order before the handler runs (the first
// failure goes to the page as "command X missing required key K" or "invalid args `K` for
// command `X`: ..."), so the accessors of Args below cannot fail for keys of the command's
// table entry. A record kind is checked by the reader given at registration (without one, any
// JSON value is accepted and the handler reads it itself).
//
// Task handlers run on the io_context's worker threads; blocking work (files, key derivation,
// the credential store) goes to the blocking pool: `co_await run_blocking([&] { ... });`, and
// the database's work to the pool one job at a time, in the order the calls came:
// `co_await run_storage(...)`. At-once handlers (`d.at_once`) run one at a time, before the next
// call of the page is read; the bridge runs them on the database's queue, so they may call the
// database and the credential store.
//
// A command with no handler registered answers INTERNAL "`name` is not available in this build".
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "security/app_error.hpp"
#include "security/secret_buffer.hpp"

namespace mvk::app {

struct AppState;
using security::AppError;
using security::ErrorCode;
using core::fail;

// A handler's result: the reply as JSON text ("null" for commands without reply), or the error.
using Reply = core::Result<std::string, AppError>;
using Task = boost::asio::awaitable<Reply>;

inline Reply null_reply() { return Reply(std::string("null")); }

// Resolves a channel id of this call's connection to the channel object.
using ChannelResolver = std::function<ChannelPtr(long id)>;

class Args {
 public:
  Args(core::json::Value& object, ChannelResolver channels)
      : object_(object), channels_(std::move(channels)) {}

  // The member, or nullptr when absent or null.
  const core::json::Value* find(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  core::Uuid uuid(std::string_view key) const;
  std::optional<core::Uuid> optional_uuid(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t u16(std::string_view key) const;
  std::optional<std::uint16_t> optional_u16(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> optional_u32(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  ChannelPtr channel(std::string_view key) const;
  // A secret-bearing text: moved into a SecretBuffer, and the argument's copy wiped.
  std::optional<security::SecretBuffer> take_secret(std::string_view key);

  template <class T>
  T record(std::string_view key) const {
    return core::json::read_as<T>(*find_or_null(key));
  }
  template <class T>
  std::optional<T> optional_record(std::string_view key) const {
    const auto* v = find(key);
    if (!v) return std::nullopt;
    return core::json::read_as<T>(*v);
  }

  core::json::Value& object() { return object_; }

 private:
  const core::json::Value* find_or_null(std::string_view key) const;
  core::json::Value& object_;
  ChannelResolver channels_;
};

struct Call {
  AppState& state;
  std::string_view command;
  Args args;
  // Runs once the reply has been queued for the page: work whose channel messages must follow
  // the reply (a session that starts streaming) is started here.
  std::function<void()> after_reply = {};
};

// Checks one record argument; throws core::json::ReadError with the reader's text.
using RecordCheck = std::function<void(const core::json::Value&)>;

template <class T>
RecordCheck check_record() {
  return [](const core::json::Value& v) { (void)core::json::read_as<T>(v); };
}

struct RecordReader {
  std::string_view key;
  RecordCheck check;
};

using TaskHandler = std::function<Task(Call&)>;
using AtOnceHandler = std::function<Reply(Call&)>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Registers the handler of a task command (the name must be in the table with that mode;
  // a mistake here ends the program at start with a message naming the command).
  virtual void task(std::string_view name, TaskHandler handler,
                    std::initializer_list<RecordReader> readers = {}) = 0;
  virtual void at_once(std::string_view name, AtOnceHandler handler,
                       std::initializer_list<RecordReader> readers = {}) = 0;
};

// Runs `work` on the blocking pool and resumes the caller on its executor when it is done.
boost::asio::awaitable<void> run_blocking(std::function<void()> work);

// As run_blocking, for work on the database: such jobs run on the pool one at a time, in the
// order they were asked for. Calls that came one after another therefore read and write the
// database in that order (a save asked for later never lands before an earlier one, and a read
// asked for after a save sees it), as they did when they ran on the one worker. A job never
// waits for anything but the database: a call that also needs the credential store asks it
// between its jobs, on the pool (a keyring may wait for its user).
boost::asio::awaitable<void> run_storage(std::function<void()> work);

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> result_of(boost::asio::awaitable<void> (*run)(std::function<void()>),
                                                           F work) {
  std::optional<std::invoke_result_t<F&>> out;
  co_await run([&] { out.emplace(work()); });
  co_return std::move(*out);
}
}  // namespace detail

// run_storage and run_blocking giving the result of `work`:
//   auto list = co_await storage_result([&] { return storage::list_tunnels(*call.state.storage); });
//   auto auth = co_await blocking_result([&] { return resolve_profile_secret(...); });
// A lambda written inside the co_await captures by reference only (GCC 12 destroys a lambda
// temporary of a co_await twice); one returned as a handler's Task may capture by value.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> storage_result(F work) {
  return detail::result_of(&run_storage, std::move(work));
}
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_result(F work) {
  return detail::result_of(&run_blocking, std::move(work));
}

}  // namespace mvk::app
