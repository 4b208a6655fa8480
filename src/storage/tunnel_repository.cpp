/*
 * Maps rows of the tunnels table to tunnel definitions and back. The public functions turn
 * identifiers into text and enter the storage lock; the helpers ending in _locked do the querying
 * on the connection they are handed. Reads go through tunnel_from_row, which checks what the
 * database holds before it builds a tunnel, and a save ends with such a read.
 */
#include "storage/tunnel_repository.hpp"

#include "core/clock.hpp"
#include "storage/db.hpp"

namespace mvk::storage {

namespace {

constexpr const char* kTable = "tunnels";

// A macro, so that it joins the surrounding SQL literals at compile time. The order is binding:
// tunnel_from_row reads these columns as 0 to 9, and save_tunnel binds them as ?1 to ?10.
#define MVK_TUNNEL_COLUMNS \
  "id, profile_id, name, kind, bind_host, bind_port, target_host, target_port, auto_start, created_at"

// Must run on the 64-bit value before it is narrowed: 70000 cast to 16 bits would pass as port
// 4464. Port 0 is accepted.
bool fits_port(std::int64_t port) { return port >= 0 && port <= 65535; }

StorageResult<core::TunnelDef> tunnel_from_row(RowReader& r) {
  auto id_text = r.text(0);
  auto profile_text = r.text(1);
  core::TunnelDef t;
  t.name = r.text(2);
  auto kind = r.text(3);
  t.bind_host = r.text(4);
  auto bind_port = r.int64(5);
  t.target_host = r.opt_text(6);
  auto target_port = r.opt_int64(7);
  t.auto_start = r.flag(8);
  t.created_at = r.int64(9);
  // One check covers all the column reads above and comes before their values are parsed.
  if (r.failed()) return core::fail(r.error());

  auto id = core::Uuid::parse(id_text);
  if (!id) return core::fail(StorageError::corrupt(kTable, "invalid id"));
  t.id = *id;
  auto profile = core::Uuid::parse(profile_text);
  if (!profile) return core::fail(StorageError::corrupt(kTable, "invalid profile id"));
  t.profile_id = *profile;
  // The match is exact, so "Local" is a corrupt record.
  if (kind == "local") {
    t.kind = core::TunnelKind::Local;
  } else if (kind == "remote") {
    t.kind = core::TunnelKind::Remote;
  } else if (kind == "dynamic") {
    t.kind = core::TunnelKind::Dynamic;
  } else {
    return core::fail(StorageError::corrupt(kTable, "invalid kind"));
  }
  if (!fits_port(bind_port)) return core::fail(StorageError::corrupt(kTable, "invalid port"));
  t.bind_port = static_cast<std::uint16_t>(bind_port);
  if (target_port) {
    if (!fits_port(*target_port)) return core::fail(StorageError::corrupt(kTable, "invalid port"));
    t.target_port = static_cast<std::uint16_t>(*target_port);
  }
  return t;
}

// The caller must hold the storage lock. `bound` is the value of ?1, or null when the statement
// has no parameter. A row that tunnel_from_row refuses fails the whole list instead of being
// skipped.
StorageResult<std::vector<core::TunnelDef>> select_locked(Db& db, const char* sql, const std::string* bound) {
  auto stmt = db.cached(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  if (bound != nullptr) stmt->bind(1, *bound);
  return collect_rows<core::TunnelDef>(*stmt, tunnel_from_row);
}

StorageResult<core::TunnelDef> get_locked(Db& db, const std::string& id) {
  auto found = select_locked(db, "SELECT " MVK_TUNNEL_COLUMNS " FROM tunnels WHERE id = ?1", &id);
  if (!found) return core::fail(std::move(found).error());
  if (found->empty()) return core::fail(StorageError::not_found());
  return std::move(found->front());
}

// Widens the port for binding and keeps an absent one absent, so that it is stored as NULL and not
// as port 0.
std::optional<std::int64_t> port_value(const std::optional<std::uint16_t>& port) {
  if (!port) return std::nullopt;
  return std::int64_t{*port};
}

}  // namespace

StorageResult<core::TunnelDef> get_tunnel(Storage& storage, const core::Uuid& id) {
  const auto key = id.to_string();
  return storage.with_lock([&](Db& db) { return get_locked(db, key); });
}

StorageResult<std::vector<core::TunnelDef>> list_tunnels_for_profile(Storage& storage, const core::Uuid& profile_id) {
  const auto key = profile_id.to_string();
  return storage.with_lock([&](Db& db) {
    return select_locked(db, "SELECT " MVK_TUNNEL_COLUMNS " FROM tunnels WHERE profile_id = ?1 ORDER BY name COLLATE NOCASE",
                         &key);
  });
}

StorageResult<std::vector<core::TunnelDef>> list_tunnels(Storage& storage) {
  return storage.with_lock([&](Db& db) {
    return select_locked(db, "SELECT " MVK_TUNNEL_COLUMNS " FROM tunnels ORDER BY profile_id, name COLLATE NOCASE",
                         nullptr);
  });
}

StorageResult<core::TunnelDef> save_tunnel(Storage& storage, const core::TunnelDraft& d) {
  const auto id = (d.id ? *d.id : core::Uuid::new_v4()).to_string();
  return storage.with_lock([&](Db& db) -> StorageResult<core::TunnelDef> {
    // Both statements give ?1 to ?9 the same meaning, so one chain of binds serves either. Only
    // the INSERT has ?10, the creation time; the UPDATE does not name that column.
    auto stmt = db.prepare(d.id ? "UPDATE tunnels SET profile_id = ?2, name = ?3, kind = ?4, bind_host = ?5, "
                                  "bind_port = ?6, target_host = ?7, target_port = ?8, auto_start = ?9 WHERE id = ?1"
                                : "INSERT INTO tunnels (" MVK_TUNNEL_COLUMNS
                                  ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!stmt) return core::fail(std::move(stmt).error());
    stmt->bind(1, id).bind(2, d.profile_id.to_string()).bind(3, d.name).bind(4, core::tunnel_kind_name(d.kind));
    stmt->bind(5, d.bind_host).bind(6, std::int64_t{d.bind_port}).bind(7, d.target_host);
    stmt->bind(8, port_value(d.target_port)).bind(9, std::int64_t{d.auto_start});
    if (!d.id) stmt->bind(10, core::now_unix_ms());
    MVK_TRY(stmt->run());
    // An UPDATE that matches no row still succeeds in SQLite, so the row count is what reveals an
    // unknown id. Rows matched but given equal values are counted too, so saving an unchanged
    // tunnel is not NotFound.
    if (d.id && db.changes() == 0) return core::fail(StorageError::not_found());
    // get_locked and not get_tunnel: the lock is a plain std::mutex, already held here, and taking
    // it again on this thread would deadlock.
    return get_locked(db, id);
  });
}

StorageResult<void> delete_tunnel(Storage& storage, const core::Uuid& id) {
  const auto key = id.to_string();
  return storage.with_lock([&](Db& db) { return change_one(db, "DELETE FROM tunnels WHERE id = ?1", key); });
}

}  // namespace mvk::storage
