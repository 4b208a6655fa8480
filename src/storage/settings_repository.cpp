#include "storage/settings_repository.hpp"

#include "storage/db.hpp"

namespace mvk::storage {

namespace {
StorageResult<std::optional<std::string>> get_locked(Db& db, std::string_view key) {
  auto stmt = db.cached("SELECT value FROM settings WHERE key = ?1");
  if (!stmt) return core::fail(std::move(stmt).error());
  stmt->bind(1, key);
  auto row = stmt->step();
  if (!row) return core::fail(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  RowReader r(*stmt);
  auto value = r.text(0);
  if (r.failed()) return core::fail(r.error());
  return std::optional<std::string>(std::move(value));
}

StorageResult<void> put_locked(Db& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return core::fail(std::move(stmt).error());
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}
}  // namespace

StorageResult<std::optional<std::string>> get_setting(Storage& storage, std::string_view key) {
  return storage.with_lock([&](Db& db) { return get_locked(db, key); });
}

StorageResult<void> put_setting(Storage& storage, std::string_view key, std::string_view value) {
  return storage.with_lock([&](Db& db) { return put_locked(db, key, value); });
}

}  // namespace mvk::storage
