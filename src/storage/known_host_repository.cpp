/*
 * Stores, looks up and removes trusted host keys, with at most one fingerprint for each host, port
 * and algorithm. Each operation runs as one callback under the Storage lock, so its statements and
 * its reading of changes() are not mixed with those of another thread using the same Storage. The
 * queries compare the host with a plain =, so ignoring its case rests on how the table defines the
 * column.
 */
#include "storage/known_host_repository.hpp"

#include "core/clock.hpp"
#include "storage/db.hpp"

namespace mvk::storage {

namespace {
constexpr const char* kTable = "known_hosts";

// SQLite integers have 64 bits, so the range is checked before narrowing: 65558 would otherwise
// become port 22.
bool fits_port(std::int64_t port) { return port >= 0 && port <= 65535; }
}  // namespace

StorageResult<std::vector<core::KnownHost>> known_hosts_for_endpoint(Storage& storage, std::string_view host,
                                                                     std::uint16_t port) {
  return storage.with_lock([&](Db& db) -> StorageResult<std::vector<core::KnownHost>> {
    auto stmt = db.cached(
        "SELECT host, port, algorithm, fingerprint, added_at FROM known_hosts "
        "WHERE host = ?1 AND port = ?2 ORDER BY algorithm");
    if (!stmt) return core::fail(std::move(stmt).error());
    stmt->bind(1, host).bind(2, std::int64_t{port});
    return collect_rows<core::KnownHost>(*stmt, [](RowReader& r) -> StorageResult<core::KnownHost> {
      core::KnownHost k;
      k.host = r.text(0);
      auto stored_port = r.int64(1);
      k.algorithm = r.text(2);
      k.fingerprint = r.text(3);
      k.added_at = r.int64(4);
      // Type errors are checked before the range, because a failed read returns 0 and fits_port
      // accepts 0.
      if (r.failed()) return core::fail(r.error());
      if (!fits_port(stored_port)) return core::fail(StorageError::corrupt(kTable, "invalid port"));
      k.port = static_cast<std::uint16_t>(stored_port);
      return k;
    });
  });
}

StorageResult<TrustOutcome> trust_known_host(Storage& storage, std::string_view host, std::uint16_t port,
                                             const core::PresentedHostKey& key) {
  // The normalised name is used for both the insert and the lookup below, so that RSA signature
  // names such as rsa-sha2-512 share the one ssh-rsa entry.
  const auto algorithm = core::normalize_key_algorithm(key.algorithm);
  return storage.with_lock([&](Db& db) -> StorageResult<TrustOutcome> {
    const auto now = core::now_unix_ms();
    auto insert = db.prepare(
        "INSERT INTO known_hosts (host, port, algorithm, fingerprint, added_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (host, port, algorithm) DO NOTHING");
    if (!insert) return core::fail(std::move(insert).error());
    insert->bind(1, host).bind(2, std::int64_t{port}).bind(3, algorithm).bind(4, key.fingerprint).bind(5, now);
    MVK_TRY(insert->run());
    // DO NOTHING makes a conflict succeed without a change, so 1 means the key was inserted and 0
    // that an entry already existed.
    if (db.changes() == 1) return TrustOutcome::Added;
    // A key of this algorithm was stored first (two sessions trusting the same new host at once):
    // the same key is success, another one is a mismatch and stays as it was.
    auto stored = db.prepare("SELECT fingerprint FROM known_hosts WHERE host = ?1 AND port = ?2 AND algorithm = ?3");
    if (!stored) return core::fail(std::move(stored).error());
    stored->bind(1, host).bind(2, std::int64_t{port}).bind(3, algorithm);
    auto row = stored->step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) return core::fail(StorageError::sqlite(0, "trusted key vanished during the insert"));
    RowReader r(*stored);
    auto fingerprint = r.text(0);
    if (r.failed()) return core::fail(r.error());
    return fingerprint == key.fingerprint ? TrustOutcome::AlreadyTrusted : TrustOutcome::Mismatch;
  });
}

StorageResult<std::int64_t> forget_known_host(Storage& storage, std::string_view host, std::uint16_t port) {
  return storage.with_lock([&](Db& db) -> StorageResult<std::int64_t> {
    auto stmt = db.prepare("DELETE FROM known_hosts WHERE host = ?1 AND port = ?2");
    if (!stmt) return core::fail(std::move(stmt).error());
    stmt->bind(1, host).bind(2, std::int64_t{port});
    MVK_TRY(stmt->run());
    // An endpoint without keys gives 0 and is not an error, unlike in change_one.
    return db.changes();
  });
}

}  // namespace mvk::storage
