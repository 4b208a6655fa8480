/*
 * Builds the default settings, writes a settings document as compact JSON and reads one back. Text
 * is parsed to a JSON value first, and from there both entry points share the AppSettings reader,
 * which hands each section and list entry to its own from_json. Members missing from a section are
 * filled from a default-constructed struct, and those missing at the top level from
 * default_settings(). The writers and readers spell the member names separately, so a rename or a
 * new member has to be made on both sides. Numbers are not clamped here; that is left to
 * sanitize_settings.
 */
#include "core/settings.hpp"

#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <limits>

#include "core/field_rules.hpp"
#include "core/settings_json.hpp"

namespace mvk::core {

const DefaultBinding default_key_bindings[10] = {
    {"newSession", "Ctrl+Shift+N"},  {"closeTab", "Ctrl+Shift+W"},
    {"toggleSidebar", "Ctrl+B"},     {"splitRight", "Ctrl+Shift+D"},
    {"splitDown", "Ctrl+Shift+E"},   {"toggleFiles", "Ctrl+Shift+F"},
    {"openSettings", "Ctrl+,"},      {"commandPalette", "Ctrl+Shift+P"},
    {"toggleSnippets", "Ctrl+Shift+S"}, {"multiExec", "Ctrl+Shift+M"},
};

std::vector<HighlightRule> default_highlight_rules() {
  // The id, pattern and colour vary while `regex` is switched on for each rule, as the struct's
  // default is literal text. The other flags keep their defaults: case-insensitive, enabled and
  // without notification. The \b at both ends limits a match to whole words, so "error:" matches
  // but "terror" does not.
  auto rule = [](std::string id, std::string pattern, HighlightColor color) {
    HighlightRule r;
    r.id = std::move(id);
    r.pattern = std::move(pattern);
    r.regex = true;
    r.color = color;
    return r;
  };
  return {
      rule("errors", R"(\b(error|fatal|critical|failed|failure|exception)\b)", HighlightColor::red),
      rule("warnings", R"(\b(warn|warning)\b)", HighlightColor::yellow),
      rule("success", R"(\b(success|succeeded|passed|completed)\b)", HighlightColor::green),
  };
}

AppSettings default_settings() {
  AppSettings s;
  // Copies the static views into strings the map owns. The map sorts by action id, so the array's
  // order does not carry over into the document.
  for (const DefaultBinding& b : default_key_bindings) {
    s.keybindings.emplace(std::string(b.action), std::string(b.shortcut));
  }
  s.highlights = default_highlight_rules();
  return s;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

// The shortest decimal text that reads back to the same 32-bit value, "1.0" for a whole number.
void write_float(json::Writer& w, float value) {
  // JSON has no notation for infinity or NaN, and read_line_height can produce an infinity, so
  // such a value is written as null.
  if (!std::isfinite(value)) {
    w.null();
    return;
  }
  char text[64];
  // The float overload is what yields "1.15" for the default line height. Widened to double, the
  // same value would print as 1.149999976158142.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string number(text, ec == std::errc() ? end : text);
  // A whole number such as 1 comes out as "1" and gets ".0" added. "1.15" and "1e+20" already show
  // that they are not integers and stay as they are.
  if (number.find_first_of(".eE") == std::string::npos) number += ".0";
  w.raw(number);
}

void write_terminal(json::Writer& w, const TerminalSettings& t) {
  w.begin_object()
      .field("fontFamily", t.font_family)
      .field("fontSize", t.font_size)
      .key("lineHeight");
  // The chain of fields is interrupted because write_float takes the writer itself and supplies
  // the value for the key just written.
  write_float(w, t.line_height);
  w.field("cursorStyle", t.cursor_style)
      .field("cursorBlink", t.cursor_blink)
      .field("scrollback", t.scrollback)
      .field("copyOnSelect", t.copy_on_select)
      .end_object();
}

}  // namespace

// This overload and the two after it write single list entries; write_app_settings passes the
// whole vectors to field().
void to_json(json::Writer& w, const EnvironmentDef& e) {
  w.begin_object()
      .field("label", e.label)
      .field("color", e.color)
      .field("productionLike", e.production_like)
      .end_object();
}

void to_json(json::Writer& w, const Snippet& s) {
  w.begin_object()
      .field("id", s.id)
      .field("name", s.name)
      .field("command", s.command)
      .field("description", s.description)
      .end_object();
}

void to_json(json::Writer& w, const HighlightRule& r) {
  w.begin_object()
      .field("id", r.id)
      .field("pattern", r.pattern)
      .field("regex", r.regex)
      .field("caseSensitive", r.case_sensitive)
      .field("color", r.color)
      .field("notify", r.notify)
      .field("enabled", r.enabled)
      .end_object();
}

// Writes all ten top-level members every time, whether or not they differ from the defaults. Each
// nested object must be closed before the next key, and each name must match the one its reader
// asks for below.
std::string write_app_settings(const AppSettings& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object().field("theme", s.theme).key("terminal");
  write_terminal(w, s.terminal);
  w.key("transfer")
      .begin_object()
      .field("downloadDir", s.transfer.download_dir)
      .field("collision", s.transfer.collision)
      .field("zmodemEnabled", s.transfer.zmodem_enabled)
      .end_object();
  w.key("logging")
      .begin_object()
      .field("sessionLogDir", s.logging.session_log_dir)
      .field("logAllSessions", s.logging.log_all_sessions)
      .field("retentionDays", s.logging.retention_days)
      .end_object();
  w.key("connection")
      .begin_object()
      .field("reconnectAttempts", s.connection.reconnect_attempts)
      .field("hostMonitor", s.connection.host_monitor)
      .field("hostMonitorIntervalSecs", s.connection.host_monitor_interval_secs)
      .field("vncViewer", s.connection.vnc_viewer)
      .end_object();
  w.key("keybindings").begin_object();
  // The map iterates in sorted order, so equal bindings always give the same text.
  for (const auto& [action, shortcut] : s.keybindings) w.field(action, shortcut);
  w.end_object();
  w.field("environments", s.environments)
      .field("snippets", s.snippets)
      .field("highlights", s.highlights);
  w.key("updates")
      .begin_object()
      .field("checkOnStartup", s.updates.check_on_startup)
      .field("skippedVersion", s.updates.skipped_version)
      .field("location", s.updates.location)
      .end_object();
  w.end_object();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Any JSON number to the nearest 32-bit float; magnitudes beyond the float range become infinite.
float read_line_height(const json::Value& v) {
  // Reads through double, whose range is far wider than float's, so that large numbers can be
  // judged before they are narrowed.
  const double d = json::read_as<double>(v);
  // Half a unit in the last place above the largest float: from there on, rounding gives infinity.
  constexpr double overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
  // C++ does not define the cast for a finite double outside float's range, so the infinity is
  // chosen by hand. 1e39 becomes infinity here, while 3.4e38 is still below the limit and goes on
  // to the cast. The isfinite test lets an infinity or NaN pass straight through.
  if (std::isfinite(d) && std::fabs(d) >= overflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

KeyBindings read_key_bindings(const json::Value& v) {
  // get_object() requires an object, so any other kind of value has to be turned away first.
  if (!v.is_object()) json::fail_type("a map");
  // Starts empty and takes only what the document names. A document that binds just "closeTab"
  // gives a map of one entry here, without the other nine defaults.
  KeyBindings map;
  for (const auto& member : v.get_object()) {
    map.insert_or_assign(std::string(member.key()), json::read_as<std::string>(member.value()));
  }
  return map;
}

}  // namespace

// Sets the pattern for the section readers: `d` supplies the fallbacks, each member is asked for
// by name, and finish() comes after the last of them. The number given to Record equals the count
// of members asked for, 7 here, so a new member has to raise it.
TerminalSettings from_json(const json::Value& v, json::Tag<TerminalSettings>) {
  const TerminalSettings d;
  json::Record r(v, "TerminalSettings", 7);
  TerminalSettings t;
  t.font_family = r.with_default("fontFamily", d.font_family);
  t.font_size = r.with_default("fontSize", d.font_size);
  // Uses its own reader in place of the usual one, so that an oversized number becomes an infinity
  // by the rule above.
  t.line_height = r.with_default("lineHeight", d.line_height, read_line_height);
  t.cursor_style = r.with_default("cursorStyle", d.cursor_style);
  t.cursor_blink = r.with_default("cursorBlink", d.cursor_blink);
  t.scrollback = r.with_default("scrollback", d.scrollback);
  t.copy_on_select = r.with_default("copyOnSelect", d.copy_on_select);
  r.finish();
  return t;
}

TransferSettings from_json(const json::Value& v, json::Tag<TransferSettings>) {
  const TransferSettings d;
  json::Record r(v, "TransferSettings", 3);
  TransferSettings t;
  // An optional text has no fallback to pass: when it is missing, the member stays without a
  // value.
  t.download_dir = r.optional<std::string>("downloadDir");
  t.collision = r.with_default("collision", d.collision);
  t.zmodem_enabled = r.with_default("zmodemEnabled", d.zmodem_enabled);
  r.finish();
  return t;
}

LoggingSettings from_json(const json::Value& v, json::Tag<LoggingSettings>) {
  const LoggingSettings d;
  json::Record r(v, "LoggingSettings", 3);
  LoggingSettings l;
  l.session_log_dir = r.optional<std::string>("sessionLogDir");
  l.log_all_sessions = r.with_default("logAllSessions", d.log_all_sessions);
  l.retention_days = r.with_default("retentionDays", d.retention_days);
  r.finish();
  return l;
}

ConnectionSettings from_json(const json::Value& v, json::Tag<ConnectionSettings>) {
  const ConnectionSettings d;
  json::Record r(v, "ConnectionSettings", 4);
  ConnectionSettings c;
  c.reconnect_attempts = r.with_default("reconnectAttempts", d.reconnect_attempts);
  c.host_monitor = r.with_default("hostMonitor", d.host_monitor);
  c.host_monitor_interval_secs =
      r.with_default("hostMonitorIntervalSecs", d.host_monitor_interval_secs);
  c.vnc_viewer = r.optional<std::string>("vncViewer");
  r.finish();
  return c;
}

UpdateSettings from_json(const json::Value& v, json::Tag<UpdateSettings>) {
  const UpdateSettings d;
  json::Record r(v, "UpdateSettings", 3);
  UpdateSettings u;
  u.check_on_startup = r.with_default("checkOnStartup", d.check_on_startup);
  u.skipped_version = r.optional<std::string>("skippedVersion");
  u.location = r.optional<std::string>("location");
  r.finish();
  return u;
}

// Every member is required, unlike in the sections. An entry without "productionLike" therefore
// refuses the document instead of quietly counting as not production-like.
EnvironmentDef from_json(const json::Value& v, json::Tag<EnvironmentDef>) {
  json::Record r(v, "EnvironmentDef", 3);
  EnvironmentDef e;
  // The label goes through read_environment_tag, whereas the colour below is accepted as any text
  // and gets its form only when sanitised.
  e.label = r.required("label", read_environment_tag);
  e.color = r.required<std::string>("color");
  e.production_like = r.required<bool>("productionLike");
  r.finish();
  return e;
}

// Only the description may be left out; a snippet without an id, name or command is refused.
Snippet from_json(const json::Value& v, json::Tag<Snippet>) {
  json::Record r(v, "Snippet", 4);
  Snippet s;
  s.id = r.required<std::string>("id");
  s.name = r.required<std::string>("name");
  s.command = r.required<std::string>("command");
  s.description = r.with_default("description", std::string());
  r.finish();
  return s;
}

// Needs just an id and a pattern. An entry with only those two becomes an enabled red rule that
// matches literal text, ignores case and does not notify. The pattern is stored without being
// checked as a regular expression.
HighlightRule from_json(const json::Value& v, json::Tag<HighlightRule>) {
  const HighlightRule d;
  json::Record r(v, "HighlightRule", 7);
  HighlightRule h;
  h.id = r.required<std::string>("id");
  h.pattern = r.required<std::string>("pattern");
  h.regex = r.with_default("regex", d.regex);
  h.case_sensitive = r.with_default("caseSensitive", d.case_sensitive);
  h.color = r.with_default("color", d.color);
  h.notify = r.with_default("notify", d.notify);
  h.enabled = r.with_default("enabled", d.enabled);
  r.finish();
  return h;
}

AppSettings from_json(const json::Value& v, json::Tag<AppSettings>) {
  // A plain AppSettings would have no key bindings and no highlight rules, so the fallbacks come
  // from default_settings(). Each part of `d` is moved out at most once below, and `d` must not be
  // read after that.
  AppSettings d = default_settings();
  json::Record r(v, "AppSettings", 10);
  AppSettings s;
  s.theme = r.with_default("theme", d.theme);
  // The fallback replaces the section as a whole only when "terminal" is missing. Given
  // {"fontSize":16}, the section's own reader runs and fills the other six members itself.
  s.terminal = r.with_default("terminal", std::move(d.terminal));
  s.transfer = r.with_default("transfer", std::move(d.transfer));
  s.logging = r.with_default("logging", std::move(d.logging));
  s.connection = r.with_default("connection", std::move(d.connection));
  s.keybindings = r.with_default("keybindings", std::move(d.keybindings), read_key_bindings);
  s.environments = r.with_default("environments", std::move(d.environments));
  s.snippets = r.with_default("snippets", std::move(d.snippets));
  // A missing list gives the three default rules, while an empty list in the document stays empty,
  // so a user can remove them all.
  s.highlights = r.with_default("highlights", std::move(d.highlights));
  s.updates = r.with_default("updates", std::move(d.updates));
  r.finish();
  return s;
}

// The from_json readers return plain values and have no error result of their own; json::read is
// where a refusal becomes the error text of the Result.
Result<AppSettings, std::string> read_app_settings(const json::Value& value) {
  return json::read<AppSettings>(value);
}

Result<AppSettings, std::string> read_app_settings_text(std::string_view text) {
  // A member given twice is refused everywhere but among the key bindings, where the later
  // shortcut of an action wins.
  auto v = json::parse_with_repeatable(text, "keybindings");
  // A text that does not parse is reported with the parser's message before any member is read.
  // Past this check `v` holds a value and may be dereferenced.
  if (!v) return fail(std::move(v).error());
  return read_app_settings(*v);
}

}  // namespace mvk::core
