/*
 * Stores connection profiles and their tags and turns stored rows back into checked profile
 * objects. The public functions take the storage lock and work on the database inside it, and the
 * helpers that receive a Db count on the lock being held already. A read goes from the columns to
 * a raw row, then joins the tags and validates the result, so a bad value is reported as a corrupt
 * record. A save writes the row and its tags in one transaction and then uses the ordinary read
 * path for its answer.
 */
#include "storage/profile_repository.hpp"

#include "core/clock.hpp"
#include "core/field_rules.hpp"
#include "storage/db.hpp"

namespace mvk::storage {

namespace {

constexpr const char* kTable = "profiles";

// The order is a contract with read_profile_columns, which reads by index from 0 (id) to 18
// (auto_reconnect). A column that is added or moved here must change there too. It is a macro so
// that the compiler can join it to the literals of both SELECT statements.
#define MVK_PROFILE_COLUMNS                                                                              \
  "id, name, host, port, username, auth_kind, key_path, environment, group_name, favorite, notes, " \
  "credential_ref, created_at, updated_at, last_connected_at, jump_profile_id, download_dir, log_session, " \
  "auto_reconnect"

constexpr const char* kGetSql = "SELECT " MVK_PROFILE_COLUMNS " FROM profiles WHERE id = ?1";
constexpr const char* kListSql = "SELECT " MVK_PROFILE_COLUMNS " FROM profiles ORDER BY name COLLATE NOCASE";
constexpr const char* kTagsOfOneSql = "SELECT profile_id, tag FROM profile_tags WHERE profile_id = ?1 ORDER BY position";
// Sorting by position within each owner is what lets load_profile_tags append the tags as they
// arrive.
constexpr const char* kAllTagsSql = "SELECT profile_id, tag FROM profile_tags ORDER BY profile_id, position";

// These spellings must match the CHECK on auth_kind in the schema and the comparisons in
// profile_from_row. The return after the switch is reached only by a value outside the three
// enumerators.
std::string_view auth_kind_text(core::AuthKind kind) {
  switch (kind) {
    case core::AuthKind::Password: return "password";
    case core::AuthKind::PublicKey: return "publicKey";
    case core::AuthKind::Agent: return "agent";
  }
  return "password";
}

// The nineteen columns as stored, before they are checked.
struct ProfileRow {
  std::string id, name, host;
  // Kept at full width so that a stored 70000 reaches the range check unchanged.
  std::int64_t port = 0;
  std::string username, auth_kind;
  std::optional<std::string> key_path;
  std::string environment;
  std::optional<std::string> group;
  bool favorite = false;
  std::string notes;
  std::optional<std::string> credential_ref;
  std::int64_t created_at = 0, updated_at = 0;
  std::optional<std::int64_t> last_connected_at;
  std::optional<std::string> jump_profile_id, download_dir;
  bool log_session = false, auto_reconnect = false;
};

// The reads are not checked one by one: the reader is asked once at the end whether any of them
// failed, and the partly filled row is then dropped.
StorageResult<ProfileRow> read_profile_columns(RowReader& r) {
  ProfileRow row;
  row.id = r.text(0);
  row.name = r.text(1);
  row.host = r.text(2);
  row.port = r.int64(3);
  row.username = r.text(4);
  row.auth_kind = r.text(5);
  row.key_path = r.opt_text(6);
  row.environment = r.text(7);
  row.group = r.opt_text(8);
  row.favorite = r.flag(9);
  row.notes = r.text(10);
  row.credential_ref = r.opt_text(11);
  row.created_at = r.int64(12);
  row.updated_at = r.int64(13);
  row.last_connected_at = r.opt_int64(14);
  row.jump_profile_id = r.opt_text(15);
  row.download_dir = r.opt_text(16);
  row.log_session = r.flag(17);
  row.auto_reconnect = r.flag(18);
  if (r.failed()) return core::fail(r.error());
  return row;
}

// The order of the checks decides which error a row with several faults reports: authentication,
// jump host, id, port, then environment.
StorageResult<core::Profile> profile_from_row(ProfileRow row, std::vector<std::string> tags) {
  core::Profile p;
  if (row.auth_kind == "password") {
    p.auth.kind = core::AuthKind::Password;
  } else if (row.auth_kind == "agent") {
    // A key_path stored beside 'agent' or 'password' is left behind; only 'publicKey' carries it
    // over, and without a path that kind falls through to the corrupt error.
    p.auth.kind = core::AuthKind::Agent;
  } else if (row.auth_kind == "publicKey" && row.key_path) {
    p.auth = {core::AuthKind::PublicKey, std::move(*row.key_path)};
  } else {
    return core::fail(StorageError::corrupt(kTable, "invalid auth_kind " + row.auth_kind));
  }
  if (row.jump_profile_id) {
    auto jump = core::Uuid::parse(*row.jump_profile_id);
    if (!jump) return core::fail(StorageError::corrupt(kTable, "invalid jump_profile_id"));
    p.jump_profile_id = *jump;
  }
  auto id = core::Uuid::parse(row.id);
  if (!id) return core::fail(StorageError::corrupt(kTable, "invalid id"));
  p.id = *id;
  // This must come before the cast, which would turn 70000 into 4464.
  if (row.port < 0 || row.port > 65535) return core::fail(StorageError::corrupt(kTable, "invalid port"));
  p.port = static_cast<std::uint16_t>(row.port);
  // The normalised label is used, not the stored text, so ' prod' comes out as PROD.
  auto environment = core::normalize_environment_tag(row.environment);
  if (!environment) return core::fail(StorageError::corrupt(kTable, environment.error().text()));
  p.environment = std::move(*environment);
  p.name = std::move(row.name);
  p.host = std::move(row.host);
  p.username = std::move(row.username);
  p.group = std::move(row.group);
  p.favorite = row.favorite;
  p.notes = std::move(row.notes);
  p.tags = std::move(tags);
  p.download_dir = std::move(row.download_dir);
  p.log_session = row.log_session;
  p.auto_reconnect = row.auto_reconnect;
  p.credential_ref = std::move(row.credential_ref);
  p.created_at = row.created_at;
  p.updated_at = row.updated_at;
  p.last_connected_at = row.last_connected_at;
  return p;
}

using TagMap = std::unordered_map<std::string, std::vector<std::string>>;

// The tags of one profile (by its identifier text) or of all, in position order.
StorageResult<TagMap> load_profile_tags(Db& db, const std::string* id) {
  // A null id selects the statement without a parameter, which is why the bind below depends on
  // the same test.
  auto stmt = db.cached(id != nullptr ? kTagsOfOneSql : kAllTagsSql);
  if (!stmt) return core::fail(std::move(stmt).error());
  if (id != nullptr) stmt->bind(1, *id);
  TagMap tags;
  for (;;) {
    auto row = stmt->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) return tags;
    RowReader r(*stmt);
    auto owner = r.text(0);
    auto tag = r.text(1);
    if (r.failed()) return core::fail(r.error());
    tags[std::move(owner)].push_back(std::move(tag));
  }
}

// Moves the list out of the map, so a second call for the same id finds it empty. A profile
// without tags has no entry and gets an empty list.
std::vector<std::string> take_tags(TagMap& tags, const std::string& id) {
  auto it = tags.find(id);
  return it == tags.end() ? std::vector<std::string>{} : std::move(it->second);
}

// The caller must hold the storage lock, so that the row and its tags come from the same state.
StorageResult<core::Profile> get_locked(Db& db, const core::Uuid& id) {
  const auto key = id.to_string();
  auto stmt = db.cached(kGetSql);
  if (!stmt) return core::fail(std::move(stmt).error());
  stmt->bind(1, key);
  auto found = stmt->step();
  if (!found) return core::fail(std::move(found).error());
  if (!*found) return core::fail(StorageError::not_found());
  RowReader r(*stmt);
  auto row = read_profile_columns(r);
  if (!row) return core::fail(std::move(row).error());
  auto tags = load_profile_tags(db, &key);
  if (!tags) return core::fail(std::move(tags).error());
  return profile_from_row(std::move(*row), take_tags(*tags, key));
}

std::optional<std::string> uuid_text(const std::optional<core::Uuid>& id) {
  if (!id) return std::nullopt;
  return id->to_string();
}

// Both statements number their parameters alike, so one set of binds serves both. On insert ?13
// fills created_at and updated_at, which start equal; on update it sets only updated_at, and
// created_at and last_connected_at are not touched.
StorageResult<void> write_locked(Db& db, const std::string& id, const core::ProfileDraft& d,
                                 const std::optional<std::string>& credential_ref, bool update, std::int64_t now) {
  auto tx = Transaction::begin(db);
  if (!tx) return core::fail(std::move(tx).error());
  auto stmt = db.prepare(
      update ? "UPDATE profiles SET name = ?2, host = ?3, port = ?4, username = ?5, auth_kind = ?6, key_path = ?7, "
               "environment = ?8, group_name = ?9, favorite = ?10, notes = ?11, credential_ref = ?12, "
               "updated_at = ?13, jump_profile_id = ?14, download_dir = ?15, log_session = ?16, "
               "auto_reconnect = ?17 WHERE id = ?1"
             : "INSERT INTO profiles (id, name, host, port, username, auth_kind, key_path, environment, group_name, "
               "favorite, notes, credential_ref, created_at, updated_at, jump_profile_id, download_dir, log_session, "
               "auto_reconnect) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14, ?15, ?16, "
               "?17)");
  if (!stmt) return core::fail(std::move(stmt).error());
  stmt->bind(1, id).bind(2, d.name).bind(3, d.host).bind(4, std::int64_t{d.port}).bind(5, d.username);
  stmt->bind(6, auth_kind_text(d.auth.kind));
  if (d.auth.kind == core::AuthKind::PublicKey) {
    stmt->bind(7, d.auth.key_path);
  } else {
    // The schema refuses a path for the other kinds, so NULL is stored even if the draft carries
    // one.
    stmt->bind_null(7);
  }
  stmt->bind(8, d.environment).bind(9, d.group).bind(10, std::int64_t{d.favorite}).bind(11, d.notes);
  stmt->bind(12, credential_ref).bind(13, now).bind(14, uuid_text(d.jump_profile_id)).bind(15, d.download_dir);
  stmt->bind(16, std::int64_t{d.log_session}).bind(17, std::int64_t{d.auto_reconnect});
  MVK_TRY(stmt->run());
  // Must be asked before the DELETE below, which would replace the change count. An insert under
  // an id already in use has failed in run by now.
  if (update && db.changes() == 0) return core::fail(StorageError::not_found());

  // The tags are replaced as a whole: {"b", "a"} is stored as b at 0 and a at 1. For a new profile
  // the DELETE simply finds nothing.
  auto clear = db.prepare("DELETE FROM profile_tags WHERE profile_id = ?1");
  if (!clear) return core::fail(std::move(clear).error());
  clear->bind(1, id);
  MVK_TRY(clear->run());
  auto insert = db.prepare("INSERT INTO profile_tags (profile_id, tag, position) VALUES (?1, ?2, ?3)");
  if (!insert) return core::fail(std::move(insert).error());
  for (std::size_t i = 0; i < d.tags.size(); ++i) {
    insert->bind(1, id).bind(2, d.tags[i]).bind(3, static_cast<std::int64_t>(i));
    MVK_TRY(insert->run());
    // SQLite does not accept new bindings on a statement that has been stepped until it is reset.
    MVK_TRY(insert->reset());
  }
  return tx->commit();
}

}  // namespace

StorageResult<core::Profile> get_profile(Storage& storage, const core::Uuid& id) {
  return storage.with_lock([&](Db& db) { return get_locked(db, id); });
}

// Rows and tags are read under one lock, so they belong together. One row that fails validation
// fails the whole list instead of being skipped.
StorageResult<std::vector<core::Profile>> list_profiles(Storage& storage) {
  return storage.with_lock([&](Db& db) -> StorageResult<std::vector<core::Profile>> {
    auto stmt = db.cached(kListSql);
    if (!stmt) return core::fail(std::move(stmt).error());
    auto rows = collect_rows<ProfileRow>(*stmt, read_profile_columns);
    if (!rows) return core::fail(std::move(rows).error());
    auto tags = load_profile_tags(db, nullptr);
    if (!tags) return core::fail(std::move(tags).error());
    std::vector<core::Profile> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      // Copied first because the row is moved in the same call that looks up the tags, and the
      // order in which arguments are evaluated is not fixed.
      auto key = row.id;
      auto profile = profile_from_row(std::move(row), take_tags(*tags, key));
      if (!profile) return core::fail(std::move(profile).error());
      out.push_back(std::move(*profile));
    }
    return out;
  });
}

StorageResult<core::Profile> save_profile(Storage& storage, const core::Uuid& id, const core::ProfileDraft& draft,
                                          const std::optional<std::string>& credential_ref, bool update) {
  const auto now = core::now_unix_ms();
  const auto key = id.to_string();
  return storage.with_lock([&](Db& db) -> StorageResult<core::Profile> {
    MVK_TRY(write_locked(db, key, draft, credential_ref, update, now));
    // Runs after the commit but still inside the lock, so no other user of this storage can change
    // the row in between.
    return get_locked(db, id);
  });
}

StorageResult<void> delete_profile(Storage& storage, const core::Uuid& id) {
  const auto key = id.to_string();
  // Only the profiles row is named here. Its tags, tunnels and jump references are handled by the
  // ON DELETE rules of the schema, which work only while foreign keys are enforced.
  return storage.with_lock([&](Db& db) { return change_one(db, "DELETE FROM profiles WHERE id = ?1", key); });
}

// updated_at is left alone, so connecting does not count as an edit. The change count is not
// looked at, which is why an absent profile is no error.
StorageResult<void> touch_profile_last_connected(Storage& storage, const core::Uuid& id) {
  return storage.with_lock([&](Db& db) -> StorageResult<void> {
    const auto now = core::now_unix_ms();
    auto stmt = db.prepare("UPDATE profiles SET last_connected_at = ?2 WHERE id = ?1");
    if (!stmt) return core::fail(std::move(stmt).error());
    stmt->bind(1, id.to_string()).bind(2, now);
    return stmt->run();
  });
}

}  // namespace mvk::storage
