// Opening, migrating and refusing database files, checked against files built and read by the
// sqlite3 command-line tool.
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/db.hpp"
#include "storage/migrations.hpp"
#include "storage/settings_repository.hpp"
#include "storage/storage.hpp"
#include "storage/storage_test_support.hpp"

namespace mvk::storage {
namespace {

using testing::cli;
using testing::LogCapture;
using testing::TempDir;

// Reads the file in binary mode, so that no byte is translated and two snapshots can be compared
// exactly.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Versions count from 1 and the array from 0, so version 1 reads kSchemaMigrations[0]. Version 0
// has no script and must not be passed: the subtraction would give -1, which the cast turns into a
// huge index.
std::string script_text(int version) { return std::string(kSchemaMigrations[static_cast<std::size_t>(version - 1)]); }

// A file at `version` made by the command-line tool from our own scripts.
void make_fixture(const std::filesystem::path& db, int version) {
  std::string script;
  for (int v = 1; v <= version; ++v) script += script_text(v);
  // The tool runs the scripts as plain SQL, outside the migration runner, so the version number
  // has to be stamped here by hand.
  script += "PRAGMA user_version = " + std::to_string(version) + ";\n";
  cli(db, script);
}

// `mark` is the number of log lines at an earlier moment. Keeping just the lines that name the
// migrations module lets a test compare the list exactly, whatever else was logged while the file
// was opened.
std::vector<std::string> migration_events(std::size_t mark) {
  std::vector<std::string> out;
  for (auto& l : LogCapture::instance().since(mark)) {
    if (l.find("maravelkin_storage::migrations") != std::string::npos) out.push_back(l);
  }
  return out;
}

TEST(OpenStorage, NewFileIsMigratedInThreeStepsAndReadsBackAsVersion3) {
  auto& log = LogCapture::instance();
  TempDir dir;
  auto path = std::filesystem::path(dir.file("maravelkin.db"));
  // The log capture is shared by the whole process, so the mark is taken right before opening to
  // leave out the lines of earlier tests.
  auto mark = log.lines().size();
  {
    // This storage goes out of scope at the end of the block, before the tool reads the file.
    auto storage = open_storage(path);
    ASSERT_TRUE(storage) << fmt_storage_error(storage.error());
  }
  // Comparing whole vectors checks the order of the steps and that none ran twice, not just that
  // each one was logged.
  EXPECT_EQ(migration_events(mark),
            (std::vector<std::string>{"info maravelkin_storage::migrations applied database migration version=1",
                                      "info maravelkin_storage::migrations applied database migration version=2",
                                      "info maravelkin_storage::migrations applied database migration version=3"}));
  EXPECT_EQ(cli(path,
                "PRAGMA user_version;\nPRAGMA journal_mode;\nPRAGMA foreign_key_check;\nPRAGMA integrity_check;\n"),
            "3\nwal\nok\n");
  // Names beginning with sqlite_ belong to SQLite itself, such as the automatic indexes behind
  // primary keys. They are left out so that the list holds just what the scripts create.
  EXPECT_EQ(cli(path, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND name NOT LIKE "
                      "'sqlite_%' ORDER BY name;\n"),
            "audit_log\nidx_audit_log_at\nidx_profiles_environment\nidx_profiles_name\nidx_tunnels_profile\n"
            "known_hosts\nprofile_tags\nprofiles\nsettings\ntunnels\n");

  // A file at the latest version runs no script.
  mark = log.lines().size();
  auto again = open_storage(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(migration_events(mark).empty());
}

TEST(OpenStorage, OlderFixturesOpenAtVersion3) {
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    TempDir dir;
    auto path = std::filesystem::path(dir.file("maravelkin.db"));
    if (version == 0) {
      // Version 0 comes before the first script, so this file has none of the application's tables
      // and all three scripts still have to run.
      cli(path, "PRAGMA user_version = 0;\nVACUUM;\n");
    } else {
      make_fixture(path, version);
    }
    // Rows are added at version 1 to show that the later scripts keep existing data. The first row
    // fills the optional columns and the second leaves them NULL, so both forms pass through the
    // migration.
    if (version == 1) {
      cli(path,
          "INSERT INTO profiles (id, name, host, port, username, auth_kind, key_path, environment, group_name,"
          " favorite, notes, credential_ref, created_at, updated_at, last_connected_at) VALUES"
          " ('6f1c2a8e-1d2b-4c3d-8e9f-0a1b2c3d4e5f', 'web', 'web.example', 22, 'ops', 'publicKey', '/k/id',"
          "  'PROD', 'site/a', 1, 'n', 'profile/6f1c2a8e-1d2b-4c3d-8e9f-0a1b2c3d4e5f', 10, 20, 30),"
          " ('0d9e8f7a-6b5c-4d3e-9f2a-1b0c9d8e7f6a', 'db', 'db.example', 2222, 'dba', 'password', NULL,"
          "  'DEV', NULL, 0, '', NULL, 1, 2, NULL);\n");
    }
    auto storage = open_storage(path);
    ASSERT_TRUE(storage) << fmt_storage_error(storage.error());
    EXPECT_EQ(cli(path, "PRAGMA user_version;\nPRAGMA foreign_key_check;\nPRAGMA integrity_check;\n"), "3\nok\n");
    // The three subqueries make a single row, printed as 0|0|0. It shows that the tables exist and
    // that migrating put nothing into them.
    EXPECT_EQ(cli(path, "SELECT (SELECT count(*) FROM profile_tags), (SELECT count(*) FROM tunnels),"
                        " (SELECT count(*) FROM audit_log);\n"),
              "0|0|0\n");
    if (version == 1) {
      // quote() tells NULL from an empty string, which the tool would otherwise both print as
      // nothing. In the "db" row, 0||NULL is favorite 0, empty notes and a NULL credential_ref.
      // The last four columns were not named in the INSERT, so NULL, NULL, 0 and 0 are the values
      // the schema gives to old rows.
      EXPECT_EQ(cli(path, "SELECT name, host, port, username, auth_kind, quote(key_path), environment,"
                          " quote(group_name), favorite, notes, quote(credential_ref), created_at, updated_at,"
                          " quote(last_connected_at), quote(jump_profile_id), quote(download_dir), log_session,"
                          " auto_reconnect FROM profiles ORDER BY name;\n"),
                "db|db.example|2222|dba|password|NULL|DEV|NULL|0||NULL|1|2|NULL|NULL|NULL|0|0\n"
                "web|web.example|22|ops|publicKey|'/k/id'|PROD|'site/a'|1|n|"
                "'profile/6f1c2a8e-1d2b-4c3d-8e9f-0a1b2c3d4e5f'|10|20|30|NULL|NULL|0|0\n");
    }
  }
}

TEST(OpenStorage, RefusesNewerAndNegativeVersionsWithoutTouchingTheFile) {
  struct Case {
    int version;
    const char* text;
  };
  // 4 is the first version above the latest script, 3, and -1 lies below the empty state 0. The
  // two are refused with different errors: one names a newer schema, the other a corrupt record.
  for (auto c : {Case{4, "database schema version 4 is newer than this build supports (3)"},
                 Case{-1, "corrupt record in migrations: invalid schema version -1"}}) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    auto path = std::filesystem::path(dir.file("maravelkin.db"));
    cli(path, "CREATE TABLE future (x);\nPRAGMA user_version = " + std::to_string(c.version) + ";\n");
    // The snapshot is taken after the tool has finished and before the open, so a difference found
    // later can come only from open_storage.
    auto before = file_bytes(path);
    auto storage = open_storage(path);
    ASSERT_FALSE(storage);
    EXPECT_EQ(fmt_storage_error(storage.error()), c.text);
    // Switching a database to write-ahead logging rewrites bytes in its header. Equal bytes
    // therefore show that the version is checked before the journal mode is changed, not only that
    // no script ran.
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("maravelkin.db-wal")));
    EXPECT_EQ(cli(path, "PRAGMA user_version;\n"), std::to_string(c.version) + "\n");
  }
}

// The connection as open_storage leaves it before migrating, for driving the runner directly.
std::unique_ptr<Db> raw_connection(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // EXPECT is used here because the ASSERT macros return without a value, which does not compile
  // in a function that returns one.
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The Db owns the handle from here on and closes it in its destructor.
  auto db = std::make_unique<Db>(raw);
  EXPECT_TRUE(db->exec("PRAGMA foreign_keys = OFF"));
  return db;
}

TEST(Migrations, AFailingScriptLeavesTheVersionsBeforeItAndIsRetriedOnTheNextOpen) {
  TempDir dir;
  auto path = std::filesystem::path(dir.file("maravelkin.db"));
  {
    auto db = raw_connection(path);
    // The third script creates a table before it fails on the SELECT, so there is work to undo
    // when the error comes.
    std::array<std::string_view, 3> scripts = {kSchemaMigrations[0], kSchemaMigrations[1],
                                               "CREATE TABLE audit_log (id INTEGER);\nSELECT * FROM no_such_table;"};
    auto r = apply_migrations(*db, scripts, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_storage_error(r.error()), "database error: no such table: no_such_table");
  }
  // The expected 2, 0 and 1 mean that the version stopped at 2, that audit_log went away with the
  // failed script, and that tunnels stayed because the earlier scripts had been committed.
  EXPECT_EQ(cli(path, "PRAGMA user_version;\nSELECT count(*) FROM sqlite_master WHERE name = 'audit_log';\n"
                      "SELECT count(*) FROM sqlite_master WHERE name = 'tunnels';\n"),
            "2\n0\n1\n");
  // open_storage uses the real scripts, so the one replaced above now runs in its proper form and
  // brings the file from 2 to 3.
  auto storage = open_storage(path);
  ASSERT_TRUE(storage) << fmt_storage_error(storage.error());
  EXPECT_EQ(cli(path, "PRAGMA user_version;\nSELECT count(*) FROM sqlite_master WHERE name = 'audit_log';\n"),
            "3\n1\n");
}

TEST(Migrations, ForeignKeyViolationsRollTheVersionBack) {
  TempDir dir;
  auto path = std::filesystem::path(dir.file("maravelkin.db"));
  auto db = raw_connection(path);
  // The child row names a parent that does not exist. The INSERT itself succeeds because
  // raw_connection turned enforcement off.
  std::array<std::string_view, 2> scripts = {
      kSchemaMigrations[0],
      "CREATE TABLE parent (id TEXT PRIMARY KEY);\n"
      "CREATE TABLE child (parent_id TEXT REFERENCES parent (id));\n"
      "INSERT INTO child VALUES ('missing');"};
  auto r = apply_migrations(*db, scripts, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_storage_error(r.error()), "corrupt record in migrations: migration 2 left 1 foreign key violations");
  // Version 1 was committed by itself, while the second script and its number were undone
  // together. Asking over the same connection also shows that it is still usable after the
  // failure.
  EXPECT_EQ(db->query_int64("PRAGMA user_version").value(), 1);
  EXPECT_EQ(db->query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'child'").value(), 0);
}

TEST(OpenStorage, ForeignKeysAreEnforcedAfterOpening) {
  TempDir dir;
  auto storage = open_storage(std::filesystem::path(dir.file("maravelkin.db")));
  ASSERT_TRUE(storage);
  // No profile has the id 'nobody', so the insert fails only if enforcement is on. SQLite sets it
  // per connection and migrations run with it off, so open_storage must turn it on afterwards.
  auto r = (*storage)->with_lock([](Db& db) {
    return db.exec("INSERT INTO profile_tags (profile_id, tag, position) VALUES ('nobody', 't', 0)");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_storage_error(r.error()), "database error: FOREIGN KEY constraint failed");
}

TEST(OpenStorage, UnopenableFilesAreDatabaseErrors) {
  TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened as a database.
  std::ofstream(dir.file("notes.txt")) << "not a database, just some text that is long enough to be read\n";
  struct Case {
    std::string path;
    const char* text;
  };
  // SQLite creates a missing file but not a missing folder, so the first case fails in the open
  // itself. The second fails at the first read, because opening alone does not look at the
  // contents.
  for (const auto& c : {Case{dir.file("missing-folder/maravelkin.db"), "database error: unable to open database file"},
                        Case{dir.file("notes.txt"), "database error: file is not a database"}}) {
    SCOPED_TRACE(c.path);
    auto r = open_storage(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Sqlite);
    EXPECT_EQ(fmt_storage_error(r.error()), c.text);
  }
}

TEST(Storage, AWriteWaitsFiveSecondsForAnotherProcessThenReportsBusy) {
  TempDir dir;
  auto path = std::filesystem::path(dir.file("maravelkin.db"));
  auto storage = open_storage(path);
  ASSERT_TRUE(storage);

  // The command-line tool takes the write lock and keeps it for six seconds. It may meet the
  // probe below in its own short transaction, so it waits for the lock rather than fail at once.
  std::thread holder([&] { cli(path, ".timeout 5000\nBEGIN EXCLUSIVE;\n.shell sleep 6\nCOMMIT;\n"); });
  // Wait until the lock is held: a write from a second connection without a time-out fails.
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &probe), SQLITE_OK);
  // The ROLLBACK ends the probe's own transaction at once, so it holds the lock only briefly
  // between attempts. The loop stops at the first failure, and at the latest after 6000 rounds of
  // 10 ms, about a minute.
  for (int i = 0; i < 6000 && sqlite3_exec(probe, "BEGIN IMMEDIATE; ROLLBACK;", nullptr, nullptr, nullptr) == SQLITE_OK; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_close(probe);

  // The clock starts once the lock has been seen, when nearly all of the six seconds remain. The
  // five-second wait therefore runs out about a second before the tool commits.
  auto start = std::chrono::steady_clock::now();
  auto r = put_setting(**storage, "app", "{}");
  auto waited = std::chrono::steady_clock::now() - start;
  // Joining waits for the tool to commit, which frees the lock for the second write below. It
  // comes before ASSERT_FALSE because returning from the test with a joinable thread would end the
  // process.
  holder.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_storage_error(r.error()), "database error: database is locked");
  // The bound is half a second under the time-out to leave room for timing differences. A write
  // that did not wait would return within milliseconds.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Once the other process let go, the same write goes through.
  EXPECT_TRUE(put_setting(**storage, "app", "{}"));
}

TEST(StorageError, DisplayTexts) {
  EXPECT_EQ(fmt_storage_error(StorageError::not_found()), "not found");
  EXPECT_EQ(fmt_storage_error(StorageError::corrupt("profiles", "invalid id")), "corrupt record in profiles: invalid id");
  // The version found comes first and the supported one second.
  EXPECT_EQ(fmt_storage_error(StorageError::schema_too_new(9, 3)),
            "database schema version 9 is newer than this build supports (3)");
}

TEST(StorageError, ReachesThePageAsNotFoundOrStorage) {
  auto& log = LogCapture::instance();
  auto mark = log.lines().size();
  auto missing = app_error_from_storage(StorageError::not_found());
  EXPECT_EQ(security::app_error_to_json(missing), R"({"code":"NOT_FOUND","message":"record not found"})");
  // A missing record is an ordinary outcome, so it is turned into an error for the page without a
  // log line. The corrupt record below is logged as an error.
  EXPECT_TRUE(log.since(mark).empty());

  auto corrupt = app_error_from_storage(StorageError::corrupt("profiles", "invalid id"));
  EXPECT_EQ(security::app_error_to_json(corrupt),
            R"({"code":"STORAGE","message":"corrupt record in profiles: invalid id"})");
  EXPECT_EQ(log.since(mark), (std::vector<std::string>{
                                 "error maravelkin_desktop_lib::error storage error error=corrupt record in profiles: "
                                 "invalid id"}));
  // The message passes the redaction of free text.
  auto engine = app_error_from_storage(StorageError::sqlite(1, "near \"token=abc\": syntax error"));
  // Everything after "token=" up to the next space is replaced, so the closing quote and the colon
  // disappear together with abc.
  EXPECT_EQ(engine.message, "database error: near \"token=[REDACTED] syntax error");
}

}  // namespace
}  // namespace mvk::storage
