#pragma once
// The one settings document of the application, its defaults, its compact JSON form, its readers
// and the sanitising pass that brings any document into the ranges the rest of the system relies
// on. The JSON enumeration names live in settings_json.hpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"

namespace mvk::core {

enum class Theme { dark, light, highContrast };
enum class CursorStyle { block, bar, underline };
enum class CollisionPolicy { rename, overwrite, skip };
enum class HighlightColor { red, yellow, green, blue, purple };

inline constexpr std::string_view default_font_family = "'Cascadia Mono', Consolas, monospace";
inline constexpr float default_line_height = 1.15f;

struct TerminalSettings {
  std::string font_family{default_font_family};
  std::uint16_t font_size = 14;
  float line_height = default_line_height;
  CursorStyle cursor_style = CursorStyle::block;
  bool cursor_blink = true;
  std::uint32_t scrollback = 10000;
  bool copy_on_select = false;
  bool operator==(const TerminalSettings&) const = default;
};

struct TransferSettings {
  std::optional<std::string> download_dir;
  CollisionPolicy collision = CollisionPolicy::rename;
  bool zmodem_enabled = true;
  bool operator==(const TransferSettings&) const = default;
};

struct LoggingSettings {
  std::optional<std::string> session_log_dir;
  bool log_all_sessions = false;
  std::uint32_t retention_days = 30;  // 0 keeps every log
  bool operator==(const LoggingSettings&) const = default;
};

struct ConnectionSettings {
  std::uint32_t reconnect_attempts = 5;
  bool host_monitor = false;
  std::uint32_t host_monitor_interval_secs = 10;
  std::optional<std::string> vnc_viewer;
  bool operator==(const ConnectionSettings&) const = default;
};

struct UpdateSettings {
  bool check_on_startup = true;
  std::optional<std::string> skipped_version;
  std::optional<std::string> location;
  bool operator==(const UpdateSettings&) const = default;
};

struct EnvironmentDef {
  std::string label;  // a normalised environment tag
  std::string color;  // "#" and six hexadecimal digits once sanitised
  bool production_like = false;
  bool operator==(const EnvironmentDef&) const = default;
};

struct Snippet {
  std::string id;
  std::string name;
  std::string command;
  std::string description;
  bool operator==(const Snippet&) const = default;
};

struct HighlightRule {
  std::string id;
  std::string pattern;  // a regular expression when `regex`, else literal text
  bool regex = false;
  bool case_sensitive = false;
  HighlightColor color = HighlightColor::red;
  bool notify = false;
  bool enabled = true;
  bool operator==(const HighlightRule&) const = default;
};

// Action id to shortcut, iterated in the byte order of the action ids.
using KeyBindings = std::map<std::string, std::string>;

struct AppSettings {
  Theme theme = Theme::dark;
  TerminalSettings terminal;
  TransferSettings transfer;
  LoggingSettings logging;
  ConnectionSettings connection;
  KeyBindings keybindings;
  std::vector<EnvironmentDef> environments;
  std::vector<Snippet> snippets;
  std::vector<HighlightRule> highlights;
  UpdateSettings updates;
  bool operator==(const AppSettings&) const = default;
};

struct DefaultBinding {
  std::string_view action;
  std::string_view shortcut;
};

// The ten default key bindings, in the order in which missing ones are added back.
extern const DefaultBinding default_key_bindings[10];

// The colour that stands in for an environment's unreadable colour.
inline constexpr std::string_view neutral_environment_color = "#808080";

// Every member at its default: ten key bindings, three highlight rules, nothing else in the lists.
AppSettings default_settings();
std::vector<HighlightRule> default_highlight_rules();

// The whole document as compact JSON, members in declared order, absent texts as null.
std::string write_app_settings(const AppSettings& settings);

// The page's JSON value (or a stored JSON text) onto a document, member by member; missing members
// take their defaults. Any refused member refuses the whole document with the reader's text.
// In the text, an action named twice in `keybindings` keeps its later shortcut.
Result<AppSettings, std::string> read_app_settings(const json::Value& value);
Result<AppSettings, std::string> read_app_settings_text(std::string_view text);

// Record readers, found by argument-dependent lookup from the JSON reader.
AppSettings from_json(const json::Value& v, json::Tag<AppSettings>);
TerminalSettings from_json(const json::Value& v, json::Tag<TerminalSettings>);
TransferSettings from_json(const json::Value& v, json::Tag<TransferSettings>);
LoggingSettings from_json(const json::Value& v, json::Tag<LoggingSettings>);
ConnectionSettings from_json(const json::Value& v, json::Tag<ConnectionSettings>);
UpdateSettings from_json(const json::Value& v, json::Tag<UpdateSettings>);
EnvironmentDef from_json(const json::Value& v, json::Tag<EnvironmentDef>);
Snippet from_json(const json::Value& v, json::Tag<Snippet>);
HighlightRule from_json(const json::Value& v, json::Tag<HighlightRule>);

// ---------------------------------------------------------------------------------------------
// Sanitising: never refuses; clamps numbers, replaces or clears bad texts, drops bad list entries
// and bindings, caps the lists and adds missing default bindings back.

inline constexpr std::size_t max_environments = 32;
inline constexpr std::size_t max_snippets = 500;
inline constexpr std::size_t max_highlight_rules = 50;

AppSettings sanitize_settings(AppSettings settings);

// Trimmed and kept when 1 to 1024 bytes without control characters, otherwise absent.
std::optional<std::string> normalize_optional_path(std::optional<std::string> path);

// Per-entry tests of the list passes, given the state of the pass; true keeps the entry.
// An environment with a bad colour is kept with the neutral colour: its production-like flag
// must survive. The first entry with a label claims it.
bool check_environment_def(EnvironmentDef& entry, std::unordered_set<std::string>& seen_labels);
bool check_snippet(const Snippet& entry, std::unordered_set<std::string>& taken_ids);
bool check_highlight_rule(const HighlightRule& entry, std::unordered_set<std::string>& taken_ids);

}  // namespace mvk::core
