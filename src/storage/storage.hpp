#pragma once
// The database handle: exactly one SQLite connection behind one lock. Every repository operation
// takes the lock for all of its statements and releases it before it returns.
#include <filesystem>
#include <memory>
#include <mutex>

#include "storage/storage_error.hpp"

namespace mvk::storage {

class Db;  // the connection as seen while the lock is held (storage/db.hpp)

class Storage {
 public:
  explicit Storage(std::unique_ptr<Db> db);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Runs fn(Db&) with the lock held and returns what it returns.
  template <class F>
  auto with_lock(F&& fn) {
    std::lock_guard<std::mutex> guard(mutex_);
    return fn(*db_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<Db> db_;
};

// The latest schema version this build writes.
inline constexpr std::int64_t kSchemaVersion = 3;

// Opens or creates the database file, brings it to the latest schema version (one transaction
// per version) and returns the shared handle. A file newer than this build, or with a negative
// version, is refused untouched.
StorageResult<std::shared_ptr<Storage>> open_storage(const std::filesystem::path& path);

}  // namespace mvk::storage
