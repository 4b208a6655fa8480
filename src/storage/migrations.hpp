#pragma once
// The schema scripts and the runner that brings a file up to the latest version.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "storage/storage_error.hpp"

namespace mvk::storage {

class Db;

// Script i (from 1) takes a file from version i - 1 to version i.
extern const std::array<std::string_view, 3> kSchemaMigrations;

// Applies scripts[from .. end) in order, each in a transaction of its own together with the new
// user_version, checking foreign keys before each commit. Versions committed before a failure stay.
StorageResult<void> apply_migrations(Db& db, std::span<const std::string_view> scripts, std::int64_t from);

}  // namespace mvk::storage
