/*
 * Builds the storage errors and turns them into display text and into the error a command reports.
 * Each factory sets the kind and the fields that kind uses, leaving the rest at their defaults.
 * fmt_storage_error picks its wording by kind and reads just those fields, so a field set under
 * another kind never shows.
 */
#include "storage/storage_error.hpp"

#include <utility>

#include "platform/log.hpp"

namespace mvk::storage {

StorageError StorageError::sqlite(int code, std::string text) {
  StorageError e;
  e.kind = Kind::Sqlite;
  e.code = code;
  e.text = std::move(text);
  return e;
}

StorageError StorageError::schema_too_new(std::int64_t found, std::int64_t supported) {
  StorageError e;
  e.kind = Kind::SchemaTooNew;
  e.found = found;
  e.supported = supported;
  return e;
}

StorageError StorageError::corrupt(std::string table, std::string detail) {
  StorageError e;
  e.kind = Kind::Corrupt;
  e.table = std::move(table);
  // The detail shares `text` with the engine's message of a Sqlite error; the kind tells which it
  // is.
  e.text = std::move(detail);
  return e;
}

StorageError StorageError::not_found() {
  StorageError e;
  e.kind = Kind::NotFound;
  return e;
}

std::string fmt_storage_error(const StorageError& e) {
  switch (e.kind) {
    case StorageError::Kind::Sqlite:
      return "database error: " + e.text;
    case StorageError::Kind::SchemaTooNew:
      return "database schema version " + std::to_string(e.found) +
             " is newer than this build supports (" + std::to_string(e.supported) + ")";
    case StorageError::Kind::Corrupt:
      return "corrupt record in " + e.table + ": " + e.text;
    case StorageError::Kind::NotFound:
      return "not found";
  }
  // Reached only if the kind holds none of the enumerators. The switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return {};
}

security::AppError app_error_from_storage(const StorageError& e) {
  if (e.kind == StorageError::Kind::NotFound) return security::not_found_error("record");
  auto text = fmt_storage_error(e);
  platform::module_logger("maravelkin_desktop_lib::error").error("storage error error={}", text);
  return security::AppError(security::ErrorCode::Storage, text);
}

}  // namespace mvk::storage
