#pragma once
// Whole JSON documents by key in the settings table: "app" (the settings document) and
// "approval" (the production guard's policy, read and written by its own component).
#include <optional>
#include <string>
#include <string_view>

#include "storage/storage.hpp"

namespace mvk::storage {

// The stored text, or none when no row has that key.
StorageResult<std::optional<std::string>> get_setting(Storage& storage, std::string_view key);
// Inserts the row or replaces its value in one statement.
StorageResult<void> put_setting(Storage& storage, std::string_view key, std::string_view value);

}  // namespace mvk::storage
