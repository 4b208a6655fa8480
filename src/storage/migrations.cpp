/*
 * Brings a database file from the schema version it is at to the newest one, one version at a
 * time. The SQL scripts stand in version order in an array, and the runner hands each script, with
 * its number, to a helper that runs it in a transaction of its own. The script, the new
 * user_version and a foreign key check share that transaction, so the number stored in the file
 * tells which scripts have been committed. The first failure ends the run and leaves the file at
 * the last version that was committed.
 */
#include "storage/migrations.hpp"

#include <string>

#include "storage/db.hpp"
#include "platform/log.hpp"

namespace mvk::storage {

namespace {

// The table-level CHECK on profiles ties auth_kind and key_path both ways: 'publicKey' without a
// path is refused (1 = 0), and so is 'password' with one (0 = 1). In known_hosts the algorithm is
// part of the key, so one host and port can hold a fingerprint for each algorithm, while NOCASE
// makes Web and web the same host.
constexpr std::string_view kVersion1 = R"sql(
-- Schema version 1.
-- This file holds non-secret metadata only. Passwords, passphrases, private keys and tokens live
-- in the operating system's credential store; credential_ref is an opaque pointer to such an entry.
CREATE TABLE profiles (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
    username TEXT NOT NULL,
    auth_kind TEXT NOT NULL CHECK (auth_kind IN ('password', 'publicKey', 'agent')),
    key_path TEXT,
    environment TEXT NOT NULL CHECK (environment IN ('DEV', 'TEST', 'SIT', 'UAT', 'DR', 'PROD')),
    group_name TEXT,
    favorite INTEGER NOT NULL DEFAULT 0 CHECK (favorite IN (0, 1)),
    notes TEXT NOT NULL DEFAULT '',
    credential_ref TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_connected_at INTEGER,
    CHECK ((auth_kind = 'publicKey') = (key_path IS NOT NULL))
);
CREATE INDEX idx_profiles_environment ON profiles (environment);
CREATE INDEX idx_profiles_name ON profiles (name COLLATE NOCASE);
CREATE TABLE known_hosts (
    host TEXT NOT NULL COLLATE NOCASE,
    port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
    algorithm TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (host, port, algorithm)
);
CREATE TABLE settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
);
)sql";

// The rows must be copied before the old table is dropped, and the drop takes the old indexes with
// it, so both are created again. Columns missing from the INSERT list start at their defaults: no
// jump host, no download folder and both flags 0. jump_profile_id refers to profiles, the final
// name, so after the rename the table refers to itself. In tunnels the two last CHECKs mean that
// 'dynamic' has neither target host nor target port and the other kinds have both.
constexpr std::string_view kVersion2 = R"sql(
-- Schema version 2 adds:
-- * environment labels of the user's own choosing (the core checks their syntax instead of a
--   fixed list);
-- * the jump-host reference, the per-session download folder, session logging and automatic
--   reconnection;
-- * tags (many to many with profiles) and saved tunnels (many to one).
-- A CHECK constraint cannot be dropped, so profiles is rebuilt by SQLite's procedure for table
-- changes; the runner owns the transaction, the foreign-key switch and the check.
CREATE TABLE profiles_v2 (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
    username TEXT NOT NULL,
    auth_kind TEXT NOT NULL CHECK (auth_kind IN ('password', 'publicKey', 'agent')),
    key_path TEXT,
    environment TEXT NOT NULL CHECK (length(environment) BETWEEN 1 AND 16),
    group_name TEXT,
    favorite INTEGER NOT NULL DEFAULT 0 CHECK (favorite IN (0, 1)),
    notes TEXT NOT NULL DEFAULT '',
    credential_ref TEXT,
    jump_profile_id TEXT REFERENCES profiles (id) ON DELETE SET NULL,
    download_dir TEXT,
    log_session INTEGER NOT NULL DEFAULT 0 CHECK (log_session IN (0, 1)),
    auto_reconnect INTEGER NOT NULL DEFAULT 0 CHECK (auto_reconnect IN (0, 1)),
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    last_connected_at INTEGER,
    CHECK ((auth_kind = 'publicKey') = (key_path IS NOT NULL)),
    CHECK (jump_profile_id IS NULL OR jump_profile_id <> id)
);
INSERT INTO profiles_v2 (id, name, host, port, username, auth_kind, key_path, environment,
                         group_name, favorite, notes, credential_ref, created_at, updated_at,
                         last_connected_at)
    SELECT id, name, host, port, username, auth_kind, key_path, environment,
           group_name, favorite, notes, credential_ref, created_at, updated_at,
           last_connected_at
    FROM profiles;
DROP TABLE profiles;
ALTER TABLE profiles_v2 RENAME TO profiles;
CREATE INDEX idx_profiles_environment ON profiles (environment);
CREATE INDEX idx_profiles_name ON profiles (name COLLATE NOCASE);
CREATE TABLE profile_tags (
    profile_id TEXT NOT NULL REFERENCES profiles (id) ON DELETE CASCADE,
    tag TEXT NOT NULL COLLATE NOCASE,
    position INTEGER NOT NULL,
    PRIMARY KEY (profile_id, tag)
);
CREATE TABLE tunnels (
    id TEXT PRIMARY KEY NOT NULL,
    profile_id TEXT NOT NULL REFERENCES profiles (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('local', 'remote', 'dynamic')),
    bind_host TEXT NOT NULL,
    bind_port INTEGER NOT NULL CHECK (bind_port BETWEEN 1 AND 65535),
    target_host TEXT,
    target_port INTEGER CHECK (target_port IS NULL OR target_port BETWEEN 1 AND 65535),
    auto_start INTEGER NOT NULL DEFAULT 0 CHECK (auto_start IN (0, 1)),
    created_at INTEGER NOT NULL,
    CHECK ((kind = 'dynamic') = (target_host IS NULL)),
    CHECK ((target_host IS NULL) = (target_port IS NULL))
);
CREATE INDEX idx_tunnels_profile ON tunnels (profile_id);
)sql";

// The log has no foreign key to profiles: target and environment are plain text, so entries
// outlive a deleted profile. As an INTEGER PRIMARY KEY, id is SQLite's rowid, which is assigned
// when an insert leaves it out.
constexpr std::string_view kVersion3 = R"sql(
-- Schema version 3: the local audit trail. Who did what, where and with what result: connections,
-- MultiExec runs, production commands confirmed through the guard, host-key decisions and tunnels.
-- Never secrets (details are redacted before they are stored); kept on this machine only.
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY NOT NULL,
    at INTEGER NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    target TEXT NOT NULL,
    environment TEXT,
    outcome TEXT NOT NULL CHECK (outcome IN ('ok', 'failed', 'cancelled', 'info')),
    detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_audit_log_at ON audit_log (at);
)sql";

// One version, script and number together, or nothing.
StorageResult<void> apply_one(Db& db, std::string_view script, std::int64_t version) {
  // The early returns below leave without reaching commit and rely on the transaction object to
  // drop the unfinished work.
  auto tx = Transaction::begin(db);
  if (!tx) return core::fail(std::move(tx).error());
  // A string_view need not end in a null character, so the script is copied into a string before
  // it is passed as a C string.
  MVK_TRY(db.exec(std::string(script).c_str()));
  MVK_TRY(db.exec(("PRAGMA user_version = " + std::to_string(version)).c_str()));
  // The check yields one row for each violation, whether or not foreign keys are being enforced,
  // so counting them covers a table rebuild done with enforcement off.
  auto violations = db.query_int64("SELECT count(*) FROM pragma_foreign_key_check");
  if (!violations) return core::fail(std::move(violations).error());
  if (*violations > 0) {
    return core::fail(StorageError::corrupt("migrations", "migration " + std::to_string(version) + " left " +
                                                              std::to_string(*violations) +
                                                              " foreign key violations"));
  }
  return tx->commit();
}

}  // namespace

// Position decides the version: index 0 is version 1. A new script goes at the end, with the array
// size raised here and in the declaration. Editing an earlier script does nothing for files
// already past that version.
const std::array<std::string_view, 3> kSchemaMigrations = {kVersion1, kVersion2, kVersion3};

StorageResult<void> apply_migrations(Db& db, std::span<const std::string_view> scripts, std::int64_t from) {
  for (auto v = from + 1; v <= static_cast<std::int64_t>(scripts.size()); ++v) {
    // A failure returns at once, so no later script meets a schema it was not written for, and the
    // log line appears only after a commit.
    MVK_TRY(apply_one(db, scripts[static_cast<std::size_t>(v - 1)], v));
    platform::module_logger("maravelkin_storage::migrations").info("applied database migration version={}", v);
  }
  return {};
}

}  // namespace mvk::storage
