#pragma once
// Thin RAII layer over the SQLite C interface, used by the repositories while they hold the
// Storage lock. Reading statements come from the connection's cache of prepared statements,
// keyed by their text; writing statements are prepared on each call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/storage_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

// Returns the error of a failed Result from the enclosing function.
#define MVK_TRY(expr)                                   \
  if (auto mvk_try_r_ = (expr); !mvk_try_r_) {          \
    return ::mvk::core::fail(std::move(mvk_try_r_).error()); \
  }

namespace mvk::storage {

class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool* in_use);
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Parameters count from 1. A binding failure is reported by the next step().
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, const std::optional<std::string>& value);
  Stmt& bind(int index, const std::optional<std::int64_t>& value);
  Stmt& bind_null(int index);

  // true when a row is ready, false when the statement is done.
  StorageResult<bool> step();
  // Steps a writing statement to its end.
  StorageResult<void> run();
  // Makes the statement ready to run again with new bindings.
  StorageResult<void> reset();

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void note(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool* in_use_;  // set for a statement borrowed from the cache
  int bind_rc_ = 0;
};

// Reads the columns of the current row with the types the caller expects. A value of another
// kind (text where an integer is expected, ...) is a Sqlite error; the first one is kept and
// later reads return empty values.
class RowReader {
 public:
  explicit RowReader(const Stmt& stmt) : stmt_(stmt.raw()) {}

  std::string text(int col);
  std::optional<std::string> opt_text(int col);
  std::int64_t int64(int col);
  std::optional<std::int64_t> opt_int64(int col);
  bool flag(int col) { return int64(col) != 0; }

  bool failed() const { return error_.has_value(); }
  StorageError error() const { return *error_; }

 private:
  bool expect(int col, int type, const char* wanted);

  sqlite3_stmt* stmt_;
  std::optional<StorageError> error_;
};

// Turns every remaining row of `stmt` into a T with map(RowReader&) -> StorageResult<T>. The first
// row that fails fails the whole list; no partial list is returned.
template <class T, class F>
StorageResult<std::vector<T>> collect_rows(Stmt& stmt, F&& map) {
  std::vector<T> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return core::fail(std::move(row).error());
    if (!*row) return out;
    RowReader reader(stmt);
    StorageResult<T> item = map(reader);
    if (!item) return core::fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
}

class Db {
 public:
  explicit Db(sqlite3* raw);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // A statement from the cache (prepared on first use); reset when the Stmt goes.
  StorageResult<Stmt> cached(std::string_view sql);
  // A statement prepared for this call only.
  StorageResult<Stmt> prepare(std::string_view sql);
  // Runs a batch of statements (no parameters, no rows wanted).
  StorageResult<void> exec(const char* sql);
  // One integer from the first column of the first row.
  StorageResult<std::int64_t> query_int64(const char* sql);

  std::int64_t changes() const;
  sqlite3* raw() const { return db_; }

 private:
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  sqlite3* db_;
  std::unordered_map<std::string, Cached> cache_;
};

// Runs a one-parameter writing statement (DELETE ... WHERE id = ?1) that must change a row:
// NotFound when it changed none.
StorageResult<void> change_one(Db& db, const char* sql, std::string_view id);

// The error SQLite reports for `rc` on this connection.
StorageError sqlite_error(sqlite3* db, int rc);

// BEGIN DEFERRED ... COMMIT; rolled back when it goes out of scope uncommitted.
class Transaction {
 public:
  static StorageResult<Transaction> begin(Db& db);
  // BEGIN IMMEDIATE, for a transaction that reads before it writes: it takes the write lock at
  // once, waiting for it like any write. (A deferred one that has read cannot wait for another
  // process's write lock: SQLite refuses its first write at once.)
  static StorageResult<Transaction> begin_immediate(Db& db);
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  StorageResult<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_;
};

}  // namespace mvk::storage
