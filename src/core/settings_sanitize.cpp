/*
 * Repairs a settings value instead of rejecting it: numbers are clamped, unusable texts fall back
 * to a default or to no value, and list entries that fail their check are dropped.
 * sanitize_settings works on its own copy and returns it. The lists pass through filter_and_cap,
 * which gives the check one set of labels or ids for the whole list, so a later duplicate loses.
 */
#include <algorithm>
#include <cmath>

#include "core/settings.hpp"
#include "core/text.hpp"

namespace mvk::core {

namespace {

// The first `count` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // The loop steps by code point, so the cut can't split a multi-byte character: 200 two-byte
  // characters come back as 400 bytes. The result is a view into `text`.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) next_code_point(text, pos);
  return text.substr(0, pos);
}

bool is_identifier(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

bool is_hex_color(std::string_view color) {
  if (color.size() != 7 || color.front() != '#') return false;
  return std::ranges::all_of(color.substr(1), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string sanitize_font_family(std::string_view family) {
  // Trimming and cutting come before the search, so leading blanks don't use up the 200 characters
  // and a ';' beyond them is cut off rather than causing the default.
  const std::string_view kept = first_chars(trim(family), 200);
  if (kept.empty() || kept.find_first_of(";{") != std::string_view::npos) {
    return std::string(default_font_family);
  }
  return std::string(kept);
}

std::optional<std::string> sanitize_skipped_version(std::optional<std::string> version) {
  if (!version) return std::nullopt;
  const std::string_view kept = first_chars(trim(*version), 32);
  if (kept.empty() || contains_control_char(kept)) return std::nullopt;
  return std::string(kept);
}

bool keep_binding(std::string_view action, std::string_view shortcut) {
  // Both limits count bytes. Trimming serves the blank test only: the shortcut is stored with its
  // outer blanks, and an empty action passes.
  return action.size() <= 32 && !trim(shortcut).empty() && shortcut.size() <= 32 &&
         !contains_control_char(shortcut);
}

template <class Entry, class Check>
void filter_and_cap(std::vector<Entry>& list, std::size_t cap, Check check) {
  std::unordered_set<std::string> state;
  std::vector<Entry> kept;
  for (Entry& entry : list) {
    // The size test comes first, so entries past the cap are never checked; a rejected entry takes
    // no place under it.
    if (kept.size() < cap && check(entry, state)) kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

}  // namespace

std::optional<std::string> normalize_optional_path(std::optional<std::string> path) {
  if (!path) return std::nullopt;
  const std::string_view trimmed = trim(*path);
  if (trimmed.empty() || trimmed.size() > 1024 || contains_control_char(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool check_environment_def(EnvironmentDef& entry, std::unordered_set<std::string>& seen_labels) {
  if (!seen_labels.insert(entry.label).second) return false;
  // A bad colour is repaired, not dropped, so the entry still holds its label against later ones.
  if (!is_hex_color(entry.color)) entry.color = neutral_environment_color;
  return true;
}

bool check_snippet(const Snippet& entry, std::unordered_set<std::string>& taken_ids) {
  if (!is_identifier(entry.id)) return false;
  const std::string_view name = trim(entry.name);
  if (name.empty() || char_count(name) > 80 || contains_control_char(name)) return false;
  // Only NUL is refused here, since commands may hold tabs and line breaks.
  if (trim(entry.command).empty() || entry.command.size() > 8000 ||
      entry.command.find('\0') != std::string::npos) {
    return false;
  }
  if (char_count(entry.description) > 500) return false;
  // The id is claimed last, so an entry rejected above doesn't block a later valid one with the
  // same id.
  return taken_ids.insert(entry.id).second;
}

bool check_highlight_rule(const HighlightRule& entry, std::unordered_set<std::string>& taken_ids) {
  if (!is_identifier(entry.id)) return false;
  if (entry.pattern.empty() || char_count(entry.pattern) > 200 ||
      contains_control_char(entry.pattern)) {
    return false;
  }
  return taken_ids.insert(entry.id).second;
}

AppSettings sanitize_settings(AppSettings s) {
  TerminalSettings& t = s.terminal;
  t.font_size = std::clamp<std::uint16_t>(t.font_size, 8, 32);
  // NaN would pass through std::clamp, as its comparisons are false.
  t.line_height =
      std::isfinite(t.line_height) ? std::clamp(t.line_height, 1.0f, 2.0f) : default_line_height;
  t.scrollback = std::clamp<std::uint32_t>(t.scrollback, 100, 100'000);
  t.font_family = sanitize_font_family(t.font_family);

  s.transfer.download_dir = normalize_optional_path(std::move(s.transfer.download_dir));
  s.logging.session_log_dir = normalize_optional_path(std::move(s.logging.session_log_dir));
  s.logging.retention_days = std::min<std::uint32_t>(s.logging.retention_days, 3650);
  s.connection.reconnect_attempts = std::min<std::uint32_t>(s.connection.reconnect_attempts, 20);
  s.connection.vnc_viewer = normalize_optional_path(std::move(s.connection.vnc_viewer));
  s.connection.host_monitor_interval_secs =
      std::clamp<std::uint32_t>(s.connection.host_monitor_interval_secs, 5, 300);

  std::erase_if(s.keybindings,
                [](const auto& binding) { return !keep_binding(binding.first, binding.second); });
  for (const DefaultBinding& b : default_key_bindings) {
    // Runs after the erase and leaves existing keys alone, so a dropped default action gets its
    // shortcut back.
    s.keybindings.try_emplace(std::string(b.action), b.shortcut);
  }

  filter_and_cap(s.environments, max_environments, check_environment_def);
  filter_and_cap(s.snippets, max_snippets, check_snippet);
  // check_snippet measures the trimmed name but can't change the entry, so survivors are trimmed
  // here.
  for (Snippet& snippet : s.snippets) snippet.name = std::string(trim(snippet.name));
  filter_and_cap(s.highlights, max_highlight_rules, check_highlight_rule);

  s.updates.skipped_version = sanitize_skipped_version(std::move(s.updates.skipped_version));
  s.updates.location = normalize_optional_path(std::move(s.updates.location));
  return s;
}

}  // namespace mvk::core
