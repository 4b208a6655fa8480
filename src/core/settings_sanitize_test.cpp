/*
 * Table-driven tests of sanitize_settings. Each case edits a fresh copy of the defaults and then
 * checks the sanitised result; the same table runs a second time to show that sanitising an
 * already sanitised value changes nothing. A last test covers the members that have no limits and
 * must come back as they were set.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "core/settings.hpp"

namespace mvk::core {
namespace {

const std::string family(default_font_family);

// The defaults form a valid snippet, so a case spells out only the part it wants to break. The
// description is always empty here and has to be set afterwards.
Snippet snippet(std::string id, std::string name = "name", std::string command = "ls") {
  return {std::move(id), std::move(name), std::move(command), ""};
}

// Members not set here keep the initial values of HighlightRule.
HighlightRule rule(std::string id, std::string pattern = "p") {
  HighlightRule r;
  r.id = std::move(id);
  r.pattern = std::move(pattern);
  return r;
}

// Joins id and name as "a:first", so one vector comparison covers which entries survived, their
// order and the trimming of their names.
std::vector<std::string> ids(const std::vector<Snippet>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id + ":" + s.name);
  return out;
}

// `what` names the case in failure output, `edit` changes the default settings before the call,
// and `check` sees only the sanitised result. The edits must not depend on each other, because
// both table tests start every case from new defaults.
struct Case {
  const char* what;
  std::function<void(AppSettings&)> edit;
  std::function<void(const AppSettings&)> check;
};

const std::vector<Case>& cases() {
  // Being constexpr, these two can be read inside the lambdas below without a capture.
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  // Built on the first call and shared by both tests that walk it.
  static const std::vector<Case> table = {
      {"line height NaN", [](AppSettings& s) { s.terminal.line_height = nan; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.line_height, 1.15f); }},
      {"line height +inf", [](AppSettings& s) { s.terminal.line_height = inf; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.line_height, 1.15f); }},
      {"line height -inf", [](AppSettings& s) { s.terminal.line_height = -inf; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.line_height, 1.15f); }},
      {"line height 0.5", [](AppSettings& s) { s.terminal.line_height = 0.5f; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.line_height, 1.0f); }},
      {"line height 2.5", [](AppSettings& s) { s.terminal.line_height = 2.5f; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.line_height, 2.0f); }},
      {"line height 1.3", [](AppSettings& s) { s.terminal.line_height = 1.3f; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.line_height, 1.3f); }},
      {"numbers below range",
       [](AppSettings& s) {
         // Zero lies below the minimum of three of these members. The retention days and the
         // reconnect attempts have only an upper limit, so their zero is a valid value and must
         // survive.
         s.terminal.font_size = 0;
         s.terminal.scrollback = 0;
         s.logging.retention_days = 0;
         s.connection.reconnect_attempts = 0;
         s.connection.host_monitor_interval_secs = 0;
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.terminal.font_size, 8);
         EXPECT_EQ(s.terminal.scrollback, 100u);
         EXPECT_EQ(s.logging.retention_days, 0u);
         EXPECT_EQ(s.connection.reconnect_attempts, 0u);
         EXPECT_EQ(s.connection.host_monitor_interval_secs, 5u);
       }},
      {"numbers above range",
       [](AppSettings& s) {
         // The font size is one above its maximum of 32, which pins the exact edge; the others lie
         // far outside.
         s.terminal.font_size = 33;
         s.terminal.scrollback = 5'000'000;
         s.logging.retention_days = 9999;
         s.connection.reconnect_attempts = 50;
         s.connection.host_monitor_interval_secs = 3600;
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.terminal.font_size, 32);
         EXPECT_EQ(s.terminal.scrollback, 100'000u);
         EXPECT_EQ(s.logging.retention_days, 3650u);
         EXPECT_EQ(s.connection.reconnect_attempts, 20u);
         EXPECT_EQ(s.connection.host_monitor_interval_secs, 300u);
       }},
      {"font family of blanks", [](AppSettings& s) { s.terminal.font_family = " \t\xc2\xa0"; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.font_family, family); }},
      {"font family with a brace", [](AppSettings& s) { s.terminal.font_family = "a{b"; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.font_family, family); }},
      {"font family with ; inside 200",
       [](AppSettings& s) { s.terminal.font_family = std::string(199, 'x') + ";"; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.font_family, family); }},
      {"font family with ; beyond 200",
       [](AppSettings& s) { s.terminal.font_family = "  " + std::string(200, 'x') + ";{"; },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.font_family, std::string(200, 'x')); }},
      {"font family of 250 two-byte characters",
       [](AppSettings& s) {
         // The default family is cleared first so that only the two-byte characters count. 250 of
         // them take 500 bytes; the cut after 200 characters leaves 400 bytes, where a cut counted
         // in bytes would leave 200.
         s.terminal.font_family.clear();
         for (int i = 0; i < 250; ++i) s.terminal.font_family += "\xc3\xa9";
       },
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.font_family.size(), 400u); }},
      {"optional paths",
       [](AppSettings& s) {
         // One path for each outcome: trimmed and kept, blank, holding a control character (the
         // tab), and one byte over the limit of 1024. The last three must all end as no value.
         s.transfer.download_dir = "  /data/in  ";
         s.logging.session_log_dir = "   ";
         s.connection.vnc_viewer = "/bin/v\tnc";
         s.updates.location = std::string(1025, 'p');
       },
       [](const AppSettings& s) {
         EXPECT_EQ(s.transfer.download_dir, "/data/in");
         EXPECT_FALSE(s.logging.session_log_dir);
         EXPECT_FALSE(s.connection.vnc_viewer);
         EXPECT_FALSE(s.updates.location);
       }},
      {"path of 1024 bytes is kept",
       [](AppSettings& s) { s.updates.location = " " + std::string(1024, 'p') + " "; },
       [](const AppSettings& s) { EXPECT_EQ(s.updates.location, std::string(1024, 'p')); }},
      {"skipped version of 40 characters",
       [](AppSettings& s) { s.updates.skipped_version = std::string(40, '9'); },
       [](const AppSettings& s) { EXPECT_EQ(s.updates.skipped_version, std::string(32, '9')); }},
      {"skipped version of blanks", [](AppSettings& s) { s.updates.skipped_version = "   "; },
       [](const AppSettings& s) { EXPECT_FALSE(s.updates.skipped_version); }},
      {"skipped version with a control character",
       [](AppSettings& s) { s.updates.skipped_version = "1.0\x7f"; },
       [](const AppSettings& s) { EXPECT_FALSE(s.updates.skipped_version); }},
      {"empty key bindings get the ten defaults", [](AppSettings& s) { s.keybindings.clear(); },
       [](const AppSettings& s) { EXPECT_EQ(s.keybindings, default_settings().keybindings); }},
      {"key bindings: blank, replaced, unknown, too long, control",
       [](AppSettings& s) {
         // Assigning the whole map removes the default bindings, so whatever defaults appear in
         // the result were put back by the sanitiser. The 32-byte and 33-byte texts sit on both
         // sides of the length limit, once for the shortcut and once for the action.
         s.keybindings = {{"newSession", "  "},
                          {"closeTab", "Alt+W"},
                          {"custom", "Ctrl+Q"},
                          {"", "Ctrl+E"},
                          {"toggleFiles", std::string(33, 'k')},
                          {"multiExec", "Ctrl+\n"},
                          {"x", std::string(32, 'k')},
                          {std::string(33, 'a'), "Ctrl+Z"},
                          {"spaced", " Ctrl+T "}};
       },
       [](const AppSettings& s) {
         // Five of the nine bindings survive: closeTab, custom, the empty action, x and spaced.
         // Only closeTab is among the ten default actions, so the total is 10 + 4 = 14.
         EXPECT_EQ(s.keybindings.size(), 14u);
         // The blank shortcut was dropped, and the default then filled the gap; toggleFiles and
         // multiExec recover in the same way.
         EXPECT_EQ(s.keybindings.at("newSession"), "Ctrl+Shift+N");
         EXPECT_EQ(s.keybindings.at("closeTab"), "Alt+W");
         EXPECT_EQ(s.keybindings.at("custom"), "Ctrl+Q");
         EXPECT_EQ(s.keybindings.at(""), "Ctrl+E");
         EXPECT_EQ(s.keybindings.at("toggleFiles"), "Ctrl+Shift+F");
         EXPECT_EQ(s.keybindings.at("multiExec"), "Ctrl+Shift+M");
         EXPECT_EQ(s.keybindings.at("x"), std::string(32, 'k'));
         EXPECT_EQ(s.keybindings.at("spaced"), " Ctrl+T ");  // kept untrimmed
         EXPECT_FALSE(s.keybindings.contains(std::string(33, 'a')));
       }},
      {"environments: first label wins, bad colour kept neutral",
       [](AppSettings& s) {
         // Both repeated labels carry different colours and flags, so the result shows which entry
         // was kept. "#FFF" is too short, "red" has no '#', and "#12345g" has the right length but
         // a digit that isn't hexadecimal.
         s.environments = {{"PROD", "#FFF", true},      {"PROD", "#00ff00", false},
                           {"DEV", "#AbCdEf", false},   {"DEV", "#111111", true},
                           {"QA", "red", false},        {"UAT", "#12345g", true}};
       },
       [](const AppSettings& s) {
         ASSERT_EQ(s.environments.size(), 4u);
         // The first PROD wins although its colour is bad and the second one's is good: the label
         // is taken before the colour is looked at. Its flag stays true.
         EXPECT_EQ(s.environments[0], (EnvironmentDef{"PROD", "#808080", true}));
         // A valid colour keeps its mixed case.
         EXPECT_EQ(s.environments[1], (EnvironmentDef{"DEV", "#AbCdEf", false}));
         EXPECT_EQ(s.environments[2], (EnvironmentDef{"QA", "#808080", false}));
         EXPECT_EQ(s.environments[3], (EnvironmentDef{"UAT", "#808080", true}));
       }},
      {"forty environments keep the first 32",
       [](AppSettings& s) {
         for (int i = 0; i < 40; ++i) s.environments.push_back({"E" + std::to_string(i), "#000000", false});
       },
       [](const AppSettings& s) {
         ASSERT_EQ(s.environments.size(), max_environments);
         // Labels run from E0, so the 32nd entry is E31. Checking the last label proves that the
         // front of the list was kept, not the end.
         EXPECT_EQ(s.environments.back().label, "E31");
       }},
      {"snippets: duplicates, bad entries, trimmed names",
       [](AppSettings& s) {
         // Each limit is tried from one step outside: 8001 command bytes, 81 name characters, 65
         // id bytes. "h" sits exactly on the limit of 8000 and must stay. The explicit length 4
         // keeps the NUL inside the command of "f"; without it the string would end at "ls".
         s.snippets = {snippet("a", "  first  "), snippet("a", "second"),
                       snippet("b.c"),            snippet("d", "   "),
                       snippet("e", "n", "  \t "), snippet("f", "n", std::string("ls\0x", 4)),
                       snippet("g", "n", std::string(8001, 'c')),
                       snippet("h", "n", std::string(8000, 'c')),
                       snippet("i", std::string(81, 'n')), snippet("j", "n\x01"),
                       snippet(std::string(65, 'k')),      snippet("", "x")};
         Snippet long_description = snippet("l");
         long_description.description = std::string(501, 'd');
         s.snippets.push_back(long_description);
         // The doubled backslash gives the two characters '\' and 't', while the text after the
         // quote is a real tab and line feed. All of them are allowed in a command.
         Snippet with_tab = snippet("m", "n", "printf 'a\\tb'\t\n");
         s.snippets.push_back(with_tab);
         s.snippets.push_back(snippet("z", "n", "cmd"));
         // Goes to the front, so a rejected entry comes before the first valid one.
         s.snippets.insert(s.snippets.begin(), snippet("b.c", "invalid first"));
         // The earlier "d" failed on its blank name. This one is accepted because a failed entry
         // never claims its id.
         s.snippets.push_back(snippet("d", "valid second d"));
       },
       [](const AppSettings& s) {
         // Survivors keep their input order. "a" appears once, with the blanks around "first"
         // removed.
         EXPECT_EQ(ids(s.snippets), (std::vector<std::string>{"a:first", "h:n", "m:n", "z:n",
                                                               "d:valid second d"}));
       }},
      {"six hundred snippets keep the first 500",
       [](AppSettings& s) {
         for (int i = 0; i < 600; ++i) s.snippets.push_back(snippet("s" + std::to_string(i)));
       },
       [](const AppSettings& s) {
         ASSERT_EQ(s.snippets.size(), max_snippets);
         // Ids start at s0, so the 500th is s499.
         EXPECT_EQ(s.snippets.back().id, "s499");
       }},
      {"invalid snippets take no place under the cap",
       [](AppSettings& s) {
         // The blank in "bad id" makes these invalid. If they counted towards the cap of 500, only
         // 400 of the valid snippets below would fit.
         for (int i = 0; i < 100; ++i) s.snippets.push_back(snippet("bad id"));
         for (int i = 0; i < 500; ++i) s.snippets.push_back(snippet("s" + std::to_string(i)));
       },
       [](const AppSettings& s) { EXPECT_EQ(s.snippets.size(), max_snippets); }},
      {"highlight rules: bad ids, bad patterns, duplicates",
       [](AppSettings& s) {
         // Replaces the default rules. The ids "a.b" and "" are invalid, the pattern of "long" is
         // one character over the limit, "lf" holds a line feed and "empty" has no pattern.
         s.highlights = {rule("a.b"),          rule("long", std::string(201, 'p')),
                         rule("lf", "a\nb"),   rule("blank", "   "),
                         rule("", "x"),        rule("ok", std::string(200, 'p')),
                         rule("ok", "second"), rule("empty", "")};
       },
       [](const AppSettings& s) {
         ASSERT_EQ(s.highlights.size(), 2u);
         // A pattern of blanks is kept, unlike a blank snippet name, because patterns are tested
         // without trimming.
         EXPECT_EQ(s.highlights[0].id, "blank");
         EXPECT_EQ(s.highlights[1].id, "ok");
         // The length tells the first "ok" from the second, whose pattern is "second".
         EXPECT_EQ(s.highlights[1].pattern.size(), 200u);
       }},
      {"sixty highlight rules keep the first 50",
       [](AppSettings& s) {
         // The default rules would otherwise take the first places under the cap and push h49 out.
         s.highlights.clear();
         for (int i = 0; i < 60; ++i) s.highlights.push_back(rule("h" + std::to_string(i)));
       },
       [](const AppSettings& s) {
         ASSERT_EQ(s.highlights.size(), max_highlight_rules);
         EXPECT_EQ(s.highlights.back().id, "h49");
       }},
      {"an empty highlight list stays empty", [](AppSettings& s) { s.highlights.clear(); },
       [](const AppSettings& s) { EXPECT_TRUE(s.highlights.empty()); }},
  };
  return table;
}

TEST(SettingsSanitising, Limits) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    AppSettings s = default_settings();
    c.edit(s);
    // The call takes its argument by value, so `s` itself stays as edited.
    c.check(sanitize_settings(s));
  }
}

TEST(SettingsSanitising, TwiceEqualsOnce) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    AppSettings s = default_settings();
    c.edit(s);
    const AppSettings once = sanitize_settings(s);
    // Trimming, cutting and refilling must settle in one pass. The NaN case can compare equal only
    // because the first pass has already replaced NaN, which never equals itself.
    EXPECT_EQ(sanitize_settings(once), once);
  }
}

TEST(SettingsSanitising, UntouchedMembersPassThrough) {
  AppSettings s = default_settings();
  // Every value set below differs from its default, so a member that was reset on the way would
  // show up in the comparison.
  s.theme = Theme::light;
  s.terminal.cursor_style = CursorStyle::bar;
  s.terminal.cursor_blink = false;
  s.terminal.copy_on_select = true;
  s.transfer.collision = CollisionPolicy::skip;
  s.transfer.zmodem_enabled = false;
  s.logging.log_all_sessions = true;
  s.connection.host_monitor = true;
  s.updates.check_on_startup = false;
  // Needs at least one default rule; its id and pattern stay valid, so the rule isn't dropped.
  s.highlights[0].regex = false;
  s.highlights[0].case_sensitive = true;
  s.highlights[0].color = HighlightColor::purple;
  s.highlights[0].notify = true;
  s.highlights[0].enabled = false;
  EXPECT_EQ(sanitize_settings(s), s);
}

}  // namespace
}  // namespace mvk::core
