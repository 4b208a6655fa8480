#pragma once
// The 63 commands the page may call: their names, their argument keys and kinds in the order the
// arguments are read, and whether they run at once on the bridge's call thread or as tasks.
// The same names, in the same order, are in ui/src/api/commands.json (the page's api table);
// command_table_test checks the two agree. The bridge lets nothing else through.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace mvk::app {

enum class ArgKind {
  Text,      // any string
  Uuid,      // a string that reads as a UUID
  Bool,
  U16,
  U32,
  TextList,  // array of strings
  Record,    // an object (or array) read by the record's own reader, registered with the handler
  Channel,   // a channel id sent by the page; the handler streams on it
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;   // absent and null both give none
  std::string_view type;   // record kinds: the record's name (for the handler's reader)
};

enum class RunMode { Task, AtOnce };

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  std::span<const ArgSpec> args;
};

std::span<const CommandSpec> command_table();
// Exact, case-sensitive lookup; nullptr for any other name.
const CommandSpec* find_command(std::string_view name);
std::optional<std::size_t> command_index(std::string_view name);

}  // namespace mvk::app
