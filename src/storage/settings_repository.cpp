/*
 * Keeps text values under string keys and, on top of that, the application settings as one
 * document under a fixed key. Loading falls back to the defaults when the document is absent or
 * unreadable, and sanitizes what it could read. Saving sanitizes first and, in one transaction,
 * sets an unreadable old document aside before replacing it.
 */
#include "storage/settings_repository.hpp"

#include "core/clock.hpp"
#include "platform/log.hpp"
#include "storage/db.hpp"

namespace mvk::storage {

namespace {
// An empty optional means that there is no such key, which differs from a key stored with an empty
// value. The caller must hold the storage lock.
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

// Inserts the key or, if it exists, replaces its value in the same statement, so the caller need
// not know which applies.
StorageResult<void> put_locked(Db& db, std::string_view key, std::string_view value) {
  auto stmt = db.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return core::fail(std::move(stmt).error());
  stmt->bind(1, key).bind(2, value);
  return stmt->run();
}
constexpr std::string_view kAppKey = "app";

spdlog::logger& log() { return platform::module_logger("maravelkin_storage"); }

}  // namespace

StorageResult<std::optional<std::string>> get_setting(Storage& storage, std::string_view key) {
  return storage.with_lock([&](Db& db) { return get_locked(db, key); });
}

StorageResult<void> put_setting(Storage& storage, std::string_view key, std::string_view value) {
  return storage.with_lock([&](Db& db) { return put_locked(db, key, value); });
}

StorageResult<core::AppSettings> load_app_settings(Storage& storage) {
  auto stored = get_setting(storage, kAppKey);
  if (!stored) return core::fail(std::move(stored).error());
  if (!*stored) return core::default_settings();
  auto read = core::read_app_settings_text(**stored);
  if (!read) {
    // The unreadable text is left in place: loading writes nothing, and the copy is made by the
    // next save.
    log().warn("settings document unreadable; using defaults error={}", read.error());
    return core::default_settings();
  }
  return core::sanitize_settings(std::move(*read));
}

StorageResult<core::AppSettings> save_app_settings(Storage& storage, const core::AppSettings& settings) {
  auto sanitized = core::sanitize_settings(settings);
  const auto text = core::write_app_settings(sanitized);
  std::optional<std::string> kept;
  auto saved = storage.with_lock([&](Db& db) -> StorageResult<void> {
    // BEGIN IMMEDIATE takes SQLite's write lock up front, so no other connection can change the
    // document between the read and the replacement.
    auto tx = Transaction::begin_immediate(db);
    if (!tx) return core::fail(std::move(tx).error());
    auto current = get_locked(db, kAppKey);
    if (!current) return core::fail(std::move(current).error());
    if (*current && !core::read_app_settings_text(**current)) {
      // The time in milliseconds makes the key, as in app.unreadable.1234, so documents set aside
      // at different times stay side by side.
      const auto key = std::string(kAppKey) + ".unreadable." + std::to_string(core::now_unix_ms());
      auto keep = db.prepare("INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING");
      if (!keep) return core::fail(std::move(keep).error());
      keep->bind(1, key).bind(2, **current);
      MVK_TRY(keep->run());
      kept = key;
    }
    MVK_TRY(put_locked(db, kAppKey, text));
    return tx->commit();
  });
  if (!saved) return core::fail(std::move(saved).error());
  // Logged only once the save has succeeded, since a failed one does not commit the copy.
  if (kept) log().warn("unreadable settings document kept before it is replaced key={}", *kept);
  // Returns the sanitized settings that were written, which may differ from those passed in.
  return sanitized;
}

}  // namespace mvk::storage
