#pragma once
// The capture of one session: a filtered text log with rotation and an asciicast v2 recording
// with a size limit, written by a "session-log" thread of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace mvk::session_log {

template <class T>
using Result = core::Result<T, std::error_code>;

struct Limits {
  std::uint64_t part_bytes = 52'428'800;        // a text-log part is rotated at this size
  std::uint64_t recording_bytes = 104'857'599;  // event lines beyond this total are not written
  std::chrono::milliseconds idle_flush{2000};   // buffers are written out after this long idle
  std::size_t buffer_bytes = 8192;
  // Output queued for the writer is held to this many bytes. The session never waits for its
  // capture: while the disk is behind, further chunks are left out and counted, and the capture
  // shows a line with the count where they were.
  std::size_t queue_bytes = 16 * 1024 * 1024;
};

namespace detail {
struct Channel;
}

// The feeding end of a capture. Owned by the session's one output reader and moved, never
// copied; dropping it ends the capture once the chunks sent before are written.
class SessionLog {
 public:
  SessionLog(SessionLog&&) noexcept = default;
  SessionLog& operator=(SessionLog&& other) noexcept;
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;
  ~SessionLog();

  // Hands a chunk of output to the writer. Never blocks; false when the writer has ended (the
  // chunk is then dropped). A chunk that finds the queue full is left out and counted.
  bool send(std::vector<std::uint8_t> chunk) const;
  bool send(std::span<const std::uint8_t> chunk) const {
    return send(std::vector<std::uint8_t>(chunk.begin(), chunk.end()));
  }

  // Ends the capture like dropping the handle, then waits until the writer has written out and
  // closed both files (for shutdown and tests; sessions never wait for their log).
  void finish();

  const std::filesystem::path& log_path() const { return log_path_; }
  const std::filesystem::path& cast_path() const { return cast_path_; }

 private:
  friend Result<SessionLog> start_session_log(const std::filesystem::path&, std::string_view,
                                              std::string_view, std::uint16_t, std::uint16_t,
                                              const Limits&);
  SessionLog() = default;
  void close();

  std::shared_ptr<detail::Channel> channel_;
  std::filesystem::path log_path_, cast_path_;
};

// Creates the folder (0700) and two new files (0600; never an existing one: a base that is taken
// gets a "-N" counter), starts the writer thread and returns the handle.
Result<SessionLog> start_session_log(const std::filesystem::path& folder, std::string_view stem,
                                     std::string_view title, std::uint16_t width,
                                     std::uint16_t height, const Limits& limits = {});

// Waits until the writer of every capture of this process has written out and closed its files
// (a capture's writer ends once its handle is gone), at most until `deadline`; true when no
// writer is left. The quit waits here so that no capture loses its last output.
bool wait_for_session_logs(std::chrono::steady_clock::time_point deadline);

// Holds every writer before its next chunk until released, as a stalled disk would (tests only).
void hold_session_log_writers(bool held);

// Creates `dir` and its missing parents with mode 0700.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace mvk::session_log
