#pragma once
// The command dispatcher: checks a call's arguments against the command table and runs the
// registered handler, at once or as a task, ending every recognised call in exactly one outcome.
#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.hpp"
#include "app/command_table.hpp"

namespace boost::asio {
class io_context;
}

namespace mvk::app {

// The end of one call as it goes to the page: `json` is the reply value (ok) or the error value
// (the AppError object, or a plain JSON string for argument errors); `result` is what the bridge
// logs ("ok", the AppError code, or "ARGS" for an argument error).
struct Outcome {
  bool ok = false;
  std::string json;
  std::string result;
};

using Respond = std::function<void(Outcome)>;

// Checks the arguments of `spec` in table order: the text of the first failure, or none.
std::optional<std::string> check_arguments(const CommandSpec& spec, const core::json::Value& args,
                                           const std::function<const RecordCheck*(std::string_view)>& reader);

class CommandDispatcher final : public Dispatcher {
 public:
  CommandDispatcher(AppState& state, boost::asio::io_context& io);

  void task(std::string_view name, TaskHandler handler, std::initializer_list<RecordReader> readers = {}) override;
  void at_once(std::string_view name, AtOnceHandler handler, std::initializer_list<RecordReader> readers = {}) override;

  // False (and `respond` is never called) when `name` is none of the 63 commands. Otherwise
  // `respond` is called exactly once: before returning for at-once commands and argument
  // errors, later from a worker thread for tasks. String values of `args` are wiped after use.
  // At-once handlers run one at a time, whichever thread calls.
  bool dispatch(std::string_view name, core::json::Value args, ChannelResolver channels, Respond respond);

  bool has_handler(std::string_view name) const;

 private:
  struct Entry {
    TaskHandler task;
    AtOnceHandler at_once;
    std::vector<std::pair<std::string, RecordCheck>> readers;
  };
  Entry& entry_for(std::string_view name, RunMode mode);

  AppState& state_;
  boost::asio::io_context& io_;
  std::vector<Entry> entries_;  // by command_index
  std::mutex at_once_mu_;       // held while an at-once handler runs
};

Outcome outcome_of(Reply&& reply);

}  // namespace mvk::app
