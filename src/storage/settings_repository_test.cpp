// The settings rows and the settings document: defaults for an absent or unreadable document,
// sanitising on load and save, and an unreadable document kept aside before a save replaces it.
#include "storage/settings_repository.hpp"

#include "storage/storage_test_support.hpp"

namespace mvk::storage {
namespace {

using testing::cli;
using testing::LogCapture;

class Settings : public testing::StorageTest {
 protected:
  // Goes through put_setting, so the text reaches the "app" row unparsed and unsanitised. That
  // lets a test plant documents that save_app_settings would not write itself.
  void store_app(const std::string& text) { ASSERT_TRUE(put_setting(*storage_, "app", text)); }
  // Counts only from `mark`, a line count taken beforehand, because the capture is shared by all
  // tests in the process. The prefix is the level and logger name as the capture's "%l %n %v"
  // pattern prints them, so other loggers' warnings and this logger's debug lines are left out.
  std::vector<std::string> warnings(std::size_t mark) {
    std::vector<std::string> out;
    for (auto& l : LogCapture::instance().since(mark)) {
      if (l.rfind("warning maravelkin_storage ", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

TEST_F(Settings, RowsAreUpsertedAndReadByKey) {
  EXPECT_EQ(*get_setting(*storage_, "approval"), std::nullopt);
  ASSERT_TRUE(put_setting(*storage_, "approval", R"({"required":false,"approvers":[]})"));
  ASSERT_TRUE(put_setting(*storage_, "approval", R"({"required":true,"approvers":[]})"));
  EXPECT_EQ(*get_setting(*storage_, "approval"), R"({"required":true,"approvers":[]})");
  // The tool reads through a connection of its own, so it sees what was committed: the second put
  // replaced the first row.
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM settings;\n"), "1\n");
}

TEST_F(Settings, AbsentOrUnreadableDocumentsLoadAsDefaultsWithoutWriting) {
  auto& log = LogCapture::instance();
  auto mark = log.lines().size();
  EXPECT_EQ(*load_app_settings(*storage_), core::default_settings());
  EXPECT_TRUE(warnings(mark).empty());
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM settings;\n"), "0\n");

  // Some of these are not JSON, some are JSON but no object, and the last two hold a value the
  // reader rejects: "Light" where "light" is the accepted spelling, and a font size of 70000. Such
  // a value makes the whole document unreadable, unlike 100 in the next test, which is merely
  // clamped.
  for (const char* text : {"", "   ", "null", "42", "{\"theme\":", R"({"theme":"Light"})", R"({"terminal":{"fontSize":70000}})"}) {
    SCOPED_TRACE(text);
    store_app(text);
    mark = log.lines().size();
    EXPECT_EQ(*load_app_settings(*storage_), core::default_settings());
    auto w = warnings(mark);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("warning maravelkin_storage settings document unreadable; using defaults error=", 0), 0u) << w[0];
    EXPECT_EQ(*get_setting(*storage_, "app"), text);  // the row is left as it was
  }
}

TEST_F(Settings, ReadableDocumentsAreSanitisedOnLoadAndSave) {
  // A size of 100 is readable and comes back as 32, and the unknown key does not prevent the load.
  store_app(R"({"theme":"light","terminal":{"fontSize":100},"unknown":{"x":1}})");
  auto loaded = load_app_settings(*storage_);
  ASSERT_TRUE(loaded);
  auto expected = core::default_settings();
  expected.theme = core::Theme::light;
  expected.terminal.font_size = 32;
  EXPECT_EQ(*loaded, expected);

  auto wild = core::default_settings();
  wild.terminal.font_size = 1;
  auto saved = save_app_settings(*storage_, wild);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, core::sanitize_settings(wild));
  EXPECT_EQ(*get_setting(*storage_, "app"), core::write_app_settings(*saved));
  EXPECT_EQ(*load_app_settings(*storage_), *saved);
  // The document planted above was readable, so the save replaced it without adding an
  // "app.unreadable" row.
  EXPECT_EQ(cli(path_, "SELECT key FROM settings;\n"), "app\n");
}

TEST_F(Settings, AnUnreadableDocumentIsKeptBeforeTheFirstSaveReplacesIt) {
  // One bad theme makes the document unreadable as a whole; the well-formed snippet beside it
  // would be lost if the save simply overwrote the row.
  const std::string broken = R"({"theme":"Light","snippets":[{"id":"s1","name":"n","command":"c"}]})";
  store_app(broken);
  auto& log = LogCapture::instance();
  auto mark = log.lines().size();
  ASSERT_TRUE(save_app_settings(*storage_, core::default_settings()));
  auto w = warnings(mark);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("warning maravelkin_storage unreadable settings document kept before it is replaced key=app.unreadable.", 0), 0u) << w[0];
  EXPECT_EQ(cli(path_, "SELECT value FROM settings WHERE key LIKE 'app.unreadable.%';\n"), broken + "\n");
  EXPECT_EQ(*get_setting(*storage_, "app"), core::write_app_settings(core::default_settings()));

  // The next save finds a readable document and keeps nothing more.
  mark = log.lines().size();
  ASSERT_TRUE(save_app_settings(*storage_, core::default_settings()));
  EXPECT_TRUE(warnings(mark).empty());
  // Two rows in all: "app" and the copy kept by the first save.
  EXPECT_EQ(cli(path_, "SELECT count(*) FROM settings;\n"), "2\n");
}

}  // namespace
}  // namespace mvk::storage
