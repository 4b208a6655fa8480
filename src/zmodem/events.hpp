// The steps of a ZMODEM transfer, as the engines queue them for the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace mvk::zmodem {

enum class ZmodemDirection : std::uint8_t { download = 0, upload = 1 };

namespace ev {
struct Started { ZmodemDirection direction; };
struct UploadRequested {};
struct FileStarted { std::string name; std::optional<std::uint64_t> size; };
struct Progress { std::string name; std::uint64_t bytes; std::optional<std::uint64_t> total; };
struct FileCompleted { std::string name; std::optional<std::filesystem::path> path; std::uint64_t bytes; };
struct FileSkipped { std::string name; std::string reason; };
struct Finished { ZmodemDirection direction; };
struct Failed { std::string reason; };
struct Cancelled {};
}  // namespace ev

using ZmodemEvent = std::variant<ev::Started, ev::UploadRequested, ev::FileStarted, ev::Progress,
                                 ev::FileCompleted, ev::FileSkipped, ev::Finished, ev::Failed,
                                 ev::Cancelled>;

// Reason texts shared by the engines.
inline constexpr const char* kOver4GiB = "files over 4 GiB cannot be sent with ZMODEM; use SFTP";
inline constexpr const char* kTimedOut = "the transfer timed out";
inline constexpr const char* kNoProgress = "the transfer made no progress";
inline constexpr const char* kConnectionLost = "the connection was lost during the transfer";

}  // namespace mvk::zmodem
