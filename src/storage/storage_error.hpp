#pragma once
// The error of every storage operation and its display text.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "security/app_error.hpp"

namespace mvk::storage {

struct StorageError {
  enum class Kind { Sqlite, SchemaTooNew, Corrupt, NotFound };

  Kind kind = Kind::Sqlite;
  // Sqlite: the engine's text. Corrupt: the detail.
  std::string text;
  // Corrupt: the table (or step) whose data could not be read.
  std::string table;
  // Sqlite: the engine's extended result code.
  int code = 0;
  // SchemaTooNew: the version found in the file and the latest this build knows.
  std::int64_t found = 0;
  std::int64_t supported = 0;

  static StorageError sqlite(int code, std::string text);
  static StorageError schema_too_new(std::int64_t found, std::int64_t supported);
  static StorageError corrupt(std::string table, std::string detail);
  static StorageError not_found();
};

// "database error: ...", "database schema version N is newer than this build supports (3)",
// "corrupt record in TABLE: DETAIL", "not found".
std::string fmt_storage_error(const StorageError& e);

// What a command reports: NOT_FOUND "record not found" for NotFound (not logged); anything else
// is logged as "storage error" and becomes STORAGE with the redacted display text.
security::AppError app_error_from_storage(const StorageError& e);

template <class T>
using StorageResult = core::Result<T, StorageError>;

}  // namespace mvk::storage
