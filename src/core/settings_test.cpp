/*
 * Tests the JSON form of the settings in both directions. The first test pins the exact default
 * document and sends default and fully populated settings through the writer and back; the second
 * looks at how one float is printed. The third feeds hand-written documents to the reader and
 * compares either the settings or the exact error text. Limits on values are not the reader's
 * task, and several cases rely on that.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "core/json.hpp"

namespace mvk::core {
namespace {

// Compared byte for byte, so member order and spacing matter as well as values. The pieces are raw
// strings: "\\b" is two backslashes in the text, the JSON escape for the single one in the
// pattern.
constexpr std::string_view default_text =
    R"({"theme":"dark","terminal":{"fontFamily":"'Cascadia Mono', Consolas, monospace",)"
    R"("fontSize":14,"lineHeight":1.15,"cursorStyle":"block","cursorBlink":true,)"
    R"("scrollback":10000,"copyOnSelect":false},)"
    R"("transfer":{"downloadDir":null,"collision":"rename","zmodemEnabled":true},)"
    R"("logging":{"sessionLogDir":null,"logAllSessions":false,"retentionDays":30},)"
    R"("connection":{"reconnectAttempts":5,"hostMonitor":false,"hostMonitorIntervalSecs":10,)"
    R"("vncViewer":null},)"
    R"("keybindings":{"closeTab":"Ctrl+Shift+W","commandPalette":"Ctrl+Shift+P",)"
    R"("multiExec":"Ctrl+Shift+M","newSession":"Ctrl+Shift+N","openSettings":"Ctrl+,",)"
    R"("splitDown":"Ctrl+Shift+E","splitRight":"Ctrl+Shift+D","toggleFiles":"Ctrl+Shift+F",)"
    R"("toggleSidebar":"Ctrl+B","toggleSnippets":"Ctrl+Shift+S"},)"
    R"("environments":[],"snippets":[],"highlights":[)"
    R"({"id":"errors","pattern":"\\b(error|fatal|critical|failed|failure|exception)\\b",)"
    R"("regex":true,"caseSensitive":false,"color":"red","notify":false,"enabled":true},)"
    R"({"id":"warnings","pattern":"\\b(warn|warning)\\b","regex":true,"caseSensitive":false,)"
    R"("color":"yellow","notify":false,"enabled":true},)"
    R"({"id":"success","pattern":"\\b(success|succeeded|passed|completed)\\b","regex":true,)"
    R"("caseSensitive":false,"color":"green","notify":false,"enabled":true}],)"
    R"("updates":{"checkOnStartup":true,"skippedVersion":null,"location":null}})";

TEST(SettingsDocument, DefaultDocumentHasItsExactFormAndRoundTrips) {
  const AppSettings defaults = default_settings();
  EXPECT_EQ(defaults.keybindings.size(), 10u);
  ASSERT_EQ(defaults.highlights.size(), 3u);
  // Lengths count the pattern in memory, with one backslash for each "\\" of the document: the
  // warnings rule is 2 + 1 + 12 + 1 + 2 = 18.
  EXPECT_EQ(defaults.highlights[0].pattern.size(), 51u);
  EXPECT_EQ(defaults.highlights[1].pattern.size(), 18u);
  EXPECT_EQ(defaults.highlights[2].pattern.size(), 40u);

  const std::string text = write_app_settings(defaults);
  EXPECT_EQ(text, default_text);
  auto back = read_app_settings_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, defaults);
  // The defaults must already meet every limit, or sanitising an untouched file would alter it.
  EXPECT_EQ(sanitize_settings(defaults), defaults);

  // A fully populated document survives the same trip.
  AppSettings full = defaults;
  full.theme = Theme::highContrast;
  full.terminal.line_height = 1.3f;
  full.terminal.cursor_style = CursorStyle::underline;
  // The texts from here on hold characters that JSON has to escape: quotes, a backslash, a tab, a
  // line feed and a control character.
  full.transfer.download_dir = "/home/u/Down \"loads\"";
  full.transfer.collision = CollisionPolicy::overwrite;
  full.logging.session_log_dir = "C:\\logs";
  full.connection.vnc_viewer = "/usr/bin/vnc\tviewer";
  full.updates.skipped_version = "1.2.3";
  full.updates.location = "https://example.invalid/u";
  full.environments = {{"PROD", "#ff0000", true}, {"DEV-1", "#00Ff00", false}};
  full.snippets = {{"s1", "Disk \xc3\xbc", "df -h\n", ""}};
  full.highlights.push_back({"mine", "x", false, true, HighlightColor::purple, true, false});
  // sanitize_settings would drop this binding for its control character, and the viewer path above
  // for its tab. Both survive here because writing and reading apply no such limits.
  full.keybindings[""] = "Ctrl+\x01";
  back = read_app_settings_text(write_app_settings(full));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(SettingsDocument, LineHeightIsWrittenInItsShortestFloatForm) {
  // The float nearest to 1.15 isn't exactly 1.15, so printing it as a double would give a long
  // tail of digits. Whole values keep ".0", and NaN and infinity, which JSON has no number for,
  // become null.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {1.15f, "\"lineHeight\":1.15,"},
      {1.0f, "\"lineHeight\":1.0,"},
      {2.0f, "\"lineHeight\":2.0,"},
      {1.3f, "\"lineHeight\":1.3,"},
      {1.2345678f, "\"lineHeight\":1.2345678,"},
      {std::numeric_limits<float>::quiet_NaN(), "\"lineHeight\":null,"},
      {std::numeric_limits<float>::infinity(), "\"lineHeight\":null,"},
  };
  for (const auto& c : cases) {
    AppSettings s = default_settings();
    s.terminal.line_height = c.value;
    // The comma at the end of each expected text stops it from matching the start of a longer
    // number.
    EXPECT_NE(write_app_settings(s).find(c.text), std::string::npos) << c.text;
  }
}

// Each case reads a document and either checks the result or expects the reader's text.
TEST(SettingsDocument, ReaderRules) {
  using Check = std::function<void(const AppSettings&)>;
  // The `error` pointer decides the kind of case: null means the read must succeed and `check`
  // runs, otherwise `check` is empty and must not be called.
  const struct {
    const char* json;
    Check check;           // when the read succeeds
    const char* error;     // when it must fail
  } cases[] = {
      {R"({})", [](const AppSettings& s) { EXPECT_EQ(s, default_settings()); }, nullptr},
      {R"({"terminal":{"fontSize":20}})",
       [](const AppSettings& s) {
         // An object that names one member leaves its other members, and the other sections, at
         // their defaults.
         AppSettings expected = default_settings();
         expected.terminal.font_size = 20;
         EXPECT_EQ(s, expected);
       },
       nullptr},
      {R"({"keybindings":{},"highlights":[]})",
       [](const AppSettings& s) {
         // Present but empty collections replace the defaults instead of merging with them. The
         // default shortcuts return only when the settings are sanitised.
         EXPECT_TRUE(s.keybindings.empty());
         EXPECT_TRUE(s.highlights.empty());
       },
       nullptr},
      {R"({"theme":{"light":null}})",
       [](const AppSettings& s) { EXPECT_EQ(s.theme, Theme::light); }, nullptr},
      {R"({"theme":"Light"})", nullptr,
       "unknown variant for field `theme`, expected one of `dark`, `light`, `highContrast`"},
      {R"({"terminal":null})", nullptr, "invalid type for field `terminal`, expected struct TerminalSettings"},
      {R"({"transfer":{"downloadDir":null,"collision":"skip"}})",
       [](const AppSettings& s) {
         // Null means no value for an optional path, whereas the null section above is an error.
         EXPECT_FALSE(s.transfer.download_dir);
         EXPECT_EQ(s.transfer.collision, CollisionPolicy::skip);
       },
       nullptr},
      {R"({"terminal":{"fontSize":70000}})", nullptr, "invalid value for field `fontSize`, expected u16"},
      {R"({"terminal":{"fontSize":14.5}})", nullptr, "invalid type for field `fontSize`, expected u16"},
      {R"({"terminal":{"fontSize":-1}})", nullptr, "invalid value for field `fontSize`, expected u16"},
      {R"({"terminal":{"fontSize":40,"lineHeight":3}})",
       [](const AppSettings& s) {
         // Both numbers fit their types, so they are read unchanged although sanitising would
         // reduce them to 32 and 2.0.
         EXPECT_EQ(s.terminal.font_size, 40);
         EXPECT_EQ(s.terminal.line_height, 3.0f);
       },
       nullptr},
      {R"({"terminal":{"lineHeight":1e300}})",
       [](const AppSettings& s) { EXPECT_TRUE(std::isinf(s.terminal.line_height)); }, nullptr},
      {R"({"environments":[{"label":"  prod ","color":"#123456","productionLike":true}]})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.environments.size(), 1u);
         // Labels are trimmed and put in upper case while reading; a blank inside the label is an
         // error, as the next case shows.
         EXPECT_EQ(s.environments[0].label, "PROD");
       },
       nullptr},
      {R"({"environments":[{"label":"pr od","color":"#123456","productionLike":true}]})", nullptr,
       "environment: must be 1-16 characters: letters, digits, '_' or '-'"},
      {R"({"environments":[{"label":"QA","color":"#123456"}]})", nullptr,
       "missing field `productionLike`"},
      {R"({"environments":[["QA","#123456"]]})", nullptr,
       "invalid length 2, expected struct EnvironmentDef with 3 elements"},
      {R"({"snippets":[{"id":"a","name":"n","command":"ls"}]})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.snippets.size(), 1u);
         // The description may be left out, unlike the command in the next case.
         EXPECT_EQ(s.snippets[0].description, "");
       },
       nullptr},
      {R"({"snippets":[{"id":"a","name":"n"}]})", nullptr, "missing field `command`"},
      {R"({"highlights":[{"id":"h","pattern":"p"}]})",
       [](const AppSettings& s) {
         ASSERT_EQ(s.highlights.size(), 1u);
         // Members left out of a rule get false, red and, for `enabled`, true.
         EXPECT_EQ(s.highlights[0], (HighlightRule{"h", "p", false, false, HighlightColor::red,
                                                   false, true}));
       },
       nullptr},
      {R"({"highlights":[["h","p",true,true,"blue"]]})",
       [](const AppSettings& s) {
         // A record may also be an array, matched by position. This one stops after five elements,
         // so the last two members take their defaults; the two-element environment above fails
         // because its third member is required.
         EXPECT_EQ(s.highlights.at(0), (HighlightRule{"h", "p", true, true, HighlightColor::blue,
                                                      false, true}));
       },
       nullptr},
      {R"({"unknown":1,"terminal":{"what":[1,2],"scrollback":500}})",
       [](const AppSettings& s) { EXPECT_EQ(s.terminal.scrollback, 500u); }, nullptr},
      {R"(["light",{"fontSize":9}])",
       [](const AppSettings& s) {
         // The whole document can be an array too, with the theme first and the terminal section
         // second. The sections after the end keep their defaults.
         EXPECT_EQ(s.theme, Theme::light);
         EXPECT_EQ(s.terminal.font_size, 9);
         EXPECT_EQ(s.keybindings.size(), 10u);
       },
       nullptr},
      {R"(["dark",{},{},{},{},{},[],[],[],{},"extra"])", nullptr,
       "invalid length 11, expected struct AppSettings with 10 elements"},
      {R"({"keybindings":{"a":1}})", nullptr, "invalid type for field `keybindings`, expected a string"},
      {R"({"keybindings":[]})", nullptr, "invalid type for field `keybindings`, expected a map"},
      {R"({"theme":"dark","theme":"light"})", nullptr, "duplicate field `theme`"},
      {R"(3)", nullptr, "invalid type, expected struct AppSettings"},
  };
  for (const auto& c : cases) {
    auto read = read_app_settings_text(c.json);
    if (c.error) {
      // An ASSERT ends the whole test at the first wrong outcome, before the code touches a value
      // or error that isn't there.
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      c.check(*read);
    }
  }
}

}  // namespace
}  // namespace mvk::core
