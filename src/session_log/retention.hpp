#pragma once
// Deletion of old session logs and recordings at start-up.

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace mvk::session_log {

// Deletes the capture files in `folder` (not below it) last written more than `days` days ago
// and returns how many went. Only regular files whose names follow the capture naming are
// touched, never through a link; 0 days keeps everything. Never fails: errors are passed over.
std::uint64_t delete_expired_session_logs(const std::filesystem::path& folder, std::uint32_t days);

// The same against a given clock reading.
std::uint64_t delete_expired_session_logs(const std::filesystem::path& folder, std::uint32_t days,
                                          std::chrono::system_clock::time_point now);

}  // namespace mvk::session_log
