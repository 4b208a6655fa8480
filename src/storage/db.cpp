/*
 * Wraps a SQLite connection so that statements and transactions clean up after themselves and
 * failures come back as results. A Db prepares a statement or lends one from its cache, the caller
 * binds and steps it, and a RowReader checks column types as it reads. A Transaction sends its
 * commands over the same connection and rolls back unless committed. Stmt and Transaction hold
 * plain pointers into the Db, so neither may outlive it. SQLite return codes become StorageErrors
 * through sqlite_error.
 */
#include "storage/db.hpp"

#include <sqlite3.h>

namespace mvk::storage {

// Extended codes keep their primary code in the low byte, so both sides are masked before
// comparing. For example, a foreign key failure is 787 (0x313), and 787 & 0xff is 19, the general
// constraint code.
StorageError sqlite_error(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the last call on the connection; use the code's own text when that
  // call was another one (a binding error reported at the next step, for instance).
  const char* msg = db != nullptr && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db)
                                                                                 : sqlite3_errstr(rc);
  return StorageError::sqlite(rc, msg != nullptr ? msg : "unknown error");
}

// ---- Stmt

Stmt::Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}

// The source is left without a statement, so its destructor does nothing and the statement is
// released once. A binding error not yet reported moves along.
Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_rc_(other.bind_rc_) {}

// A borrowed statement goes back to the cache ready for the next caller, and one of our own is
// finalized. A moved-from Stmt has nothing to release.
Stmt::~Stmt() {
  if (stmt_ == nullptr) return;
  if (in_use_ != nullptr) {
    sqlite3_reset(stmt_);
    // SQLite keeps bindings across a reset, so without this the next borrower could run with old
    // values.
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Keeps the first failure, since later bindings may succeed and would otherwise hide it.
void Stmt::note(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may point into a
  // temporary. The length is passed, so no terminating zero is needed.
  note(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  note(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

// An empty optional is stored as NULL, while an optional holding an empty string is stored as ''.
Stmt& Stmt::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Stmt& Stmt::bind(int index, const std::optional<std::int64_t>& value) {
  return value ? bind(index, *value) : bind_null(index);
}

Stmt& Stmt::bind_null(int index) {
  note(sqlite3_bind_null(stmt_, index));
  return *this;
}

StorageResult<bool> Stmt::step() {
  // A statement with a failed binding is not run at all, because the parameter would count as
  // NULL.
  if (bind_rc_ != SQLITE_OK) return core::fail(sqlite_error(db_, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return core::fail(sqlite_error(db_, rc));
}

StorageResult<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return core::fail(std::move(r).error());
    if (!*r) return {};
  }
}

// sqlite3_reset repeats the error of the last failed step, so this can fail although the statement
// has been reset. The bindings stay until they are replaced.
StorageResult<void> Stmt::reset() {
  bind_rc_ = SQLITE_OK;
  if (int rc = sqlite3_reset(stmt_); rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
  return {};
}

// ---- RowReader

namespace {
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}
}  // namespace

bool RowReader::expect(int col, int type, const char* wanted) {
  // After the first mismatch the reads return empty values, so a caller can read a whole row and
  // ask failed() once.
  if (error_) return false;
  int got = sqlite3_column_type(stmt_, col);
  if (got == type) return true;
  const char* name = sqlite3_column_name(stmt_, col);
  error_ = StorageError::sqlite(SQLITE_MISMATCH, std::string("invalid column type ") + type_name(got) +
                                                     " at index " + std::to_string(col) + " (" +
                                                     (name != nullptr ? name : "?") + "), expected " + wanted);
  return false;
}

std::string RowReader::text(int col) {
  if (!expect(col, SQLITE_TEXT, "text")) return {};
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is asked for after the text, so it measures the UTF-8 form. Using it keeps zero
  // bytes inside the value.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> RowReader::opt_text(int col) {
  // NULL is handled before the type check, which would report it as a mismatch.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return text(col);
}

std::int64_t RowReader::int64(int col) {
  if (!expect(col, SQLITE_INTEGER, "integer")) return 0;
  return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> RowReader::opt_int64(int col) {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  return int64(col);
}

// ---- Db

Db::Db(sqlite3* raw) : db_(raw) {}

Db::~Db() {
  // Cached statements are finalized before closing, because sqlite3_close_v2 keeps the connection
  // alive while a statement remains.
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

StorageResult<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
  // The null flag marks the statement as the Stmt's own, so its destructor finalizes it.
  return Stmt(db_, stmt, nullptr);
}

StorageResult<Stmt> Db::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
    it = cache_.emplace(std::string(sql), Cached{stmt, false}).first;
  }
  // A statement already borrowed higher up the stack cannot be shared: use a fresh one.
  if (it->second.in_use) return prepare(sql);
  it->second.in_use = true;
  // The Stmt keeps a pointer to the flag inside the map entry. That is sound because unordered_map
  // does not move its elements when it grows.
  return Stmt(db_, it->second.stmt, &it->second.in_use);
}

// Execution stops at the first failing statement. What ran before it stays in effect unless the
// caller has a transaction open and rolls it back.
StorageResult<void> Db::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return core::fail(sqlite_error(db_, rc));
  return {};
}

StorageResult<std::int64_t> Db::query_int64(const char* sql) {
  auto stmt = prepare(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return core::fail(std::move(row).error());
  if (!*row) return core::fail(StorageError::sqlite(SQLITE_ERROR, "query returned no rows"));
  RowReader r(*stmt);
  std::int64_t v = r.int64(0);
  if (r.failed()) return core::fail(r.error());
  return v;
}

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

StorageResult<void> change_one(Db& db, const char* sql, std::string_view id) {
  auto stmt = db.prepare(sql);
  if (!stmt) return core::fail(std::move(stmt).error());
  stmt->bind(1, id);
  MVK_TRY(stmt->run());
  // changes() describes the latest completed write on the connection, so it must be read before
  // another one runs.
  if (db.changes() == 0) return core::fail(StorageError::not_found());
  return {};
}

// ---- Transaction

StorageResult<Transaction> Transaction::begin(Db& db) {
  MVK_TRY(db.exec("BEGIN DEFERRED"));
  return Transaction(&db);
}

StorageResult<Transaction> Transaction::begin_immediate(Db& db) {
  MVK_TRY(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

StorageResult<void> Transaction::commit() {
  // Clearing db_ first leaves the destructor nothing to do, whatever the outcome. commit() may
  // therefore be called only once per transaction.
  Db* db = std::exchange(db_, nullptr);
  auto r = db->exec("COMMIT");
  if (!r) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY): undo it whole.
    if (sqlite3_get_autocommit(db->raw()) == 0) (void)db->exec("ROLLBACK");
    return r;
  }
  return {};
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors and is then in autocommit mode again, where a
  // ROLLBACK would fail. The state is checked first for that reason.
  if (db_ != nullptr && sqlite3_get_autocommit(db_->raw()) == 0) (void)db_->exec("ROLLBACK");
}

}  // namespace mvk::storage
