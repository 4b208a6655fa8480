#include "storage/storage.hpp"

#include <sqlite3.h>

#include <string>

#include "core/own_files.hpp"
#include "storage/db.hpp"
#include "storage/migrations.hpp"

namespace mvk::storage {

Storage::Storage(std::unique_ptr<Db> db) : db_(std::move(db)) {}
Storage::~Storage() = default;

namespace {

StorageResult<void> set_foreign_keys(Db& db, bool on) {
  return db.exec(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

StorageResult<void> prepare_connection(Db& db) {
  if (int rc = sqlite3_busy_timeout(db.raw(), 5000); rc != SQLITE_OK) return core::fail(sqlite_error(db.raw(), rc));
  // The version is checked before anything is set: switching the journal mode rewrites the file
  // header, and a file this build refuses is left exactly as it was.
  auto version = db.query_int64("PRAGMA user_version");
  if (!version) return core::fail(std::move(version).error());
  if (*version > kSchemaVersion) return core::fail(StorageError::schema_too_new(*version, kSchemaVersion));
  if (*version < 0) {
    return core::fail(StorageError::corrupt("migrations", "invalid schema version " + std::to_string(*version)));
  }
  // The statement answers the journal mode now in force; it is read and not compared.
  auto journal = db.prepare("PRAGMA journal_mode = WAL");
  if (!journal) return core::fail(std::move(journal).error());
  MVK_TRY(journal->run());
  // Off for the migrations (the version 2 rebuild needs it); SQLite ignores this pragma inside a
  // transaction, so it is set before any.
  MVK_TRY(set_foreign_keys(db, false));
  MVK_TRY(apply_migrations(db, kSchemaMigrations, *version));
  return set_foreign_keys(db, true);
}

}  // namespace

StorageResult<std::shared_ptr<Storage>> open_storage(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    return core::fail(StorageError::sqlite(SQLITE_CANTOPEN, "path contains a NUL character"));
  }
  // Whatever already lies at our names must be our own regular file: a link is not followed
  // (another program's database would be migrated), a FIFO would block the open. The journal
  // files take the database's mode, so a loose database is tightened before they are made.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto refusal = core::check_own_file(name + suffix))
      return core::fail(StorageError::sqlite(SQLITE_CANTOPEN, *refusal));
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                               SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  auto db = std::make_unique<Db>(raw);  // closes the connection on every failure below
  if (rc != SQLITE_OK) return core::fail(sqlite_error(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  MVK_TRY(prepare_connection(*db));
  return std::make_shared<Storage>(std::move(db));
}

}  // namespace mvk::storage
