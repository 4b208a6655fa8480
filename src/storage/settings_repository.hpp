#pragma once
// Whole JSON documents by key in the settings table: "app" (the settings document) and
// "approval" (the production guard's policy, read and written by its own component).
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.hpp"
#include "storage/storage.hpp"

namespace mvk::storage {

// The stored text, or none when no row has that key.
StorageResult<std::optional<std::string>> get_setting(Storage& storage, std::string_view key);
// Inserts the row or replaces its value in one statement.
StorageResult<void> put_setting(Storage& storage, std::string_view key, std::string_view value);

// The stored settings document, sanitised; default_settings() (unchanged) when there is none or
// when it cannot be read (then with a warning). Only a database failure is an error; loading never
// writes.
StorageResult<core::AppSettings> load_app_settings(Storage& storage);

// Stores the sanitised copy of `settings` under "app" and returns it. A stored document that
// cannot be read is first kept in a row of its own ("app.unreadable.<time>"), with a warning, so
// that the save never loses it.
StorageResult<core::AppSettings> save_app_settings(Storage& storage, const core::AppSettings& settings);

}  // namespace mvk::storage
