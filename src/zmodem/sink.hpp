// Where received ZMODEM files go: a part file per download in the download folder, promoted to
// its final name once the file arrived whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/settings.hpp"
#include "zmodem/frames.hpp"

namespace mvk::zmodem {

// Failure texts reach the page as the reason of a fileSkipped or failed event.
using SinkError = std::optional<std::string>;  // nullopt: success

struct FinishResult {
  std::optional<std::filesystem::path> path;  // set on success
  std::string error;                          // set on failure
};

class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  virtual SinkError begin_download(const ZmodemFileInfo& info) = 0;
  virtual SinkError write_download(std::span<const std::uint8_t> bytes) = 0;
  virtual FinishResult finish_download() = 0;
  virtual void abort_download() = 0;
};

using core::CollisionPolicy;

class DownloadFolderSink final : public DownloadSink {
 public:
  DownloadFolderSink(std::filesystem::path folder, CollisionPolicy collision);
  ~DownloadFolderSink() override;
  DownloadFolderSink(const DownloadFolderSink&) = delete;
  DownloadFolderSink& operator=(const DownloadFolderSink&) = delete;

  SinkError begin_download(const ZmodemFileInfo& info) override;
  SinkError write_download(std::span<const std::uint8_t> bytes) override;
  FinishResult finish_download() override;
  void abort_download() override;

  // The part file being written, for tests and diagnostics.
  std::optional<std::filesystem::path> part_path() const;

 private:
  struct Open {
    std::string safe_name;
    std::string part_name;
    int dir_fd = -1;
    int fd = -1;
    std::vector<std::uint8_t> buf;
  };
  bool flush(Open& f, std::string* error);
  static void close_open(Open& f);

  std::filesystem::path folder_;
  CollisionPolicy collision_;
  std::optional<Open> open_;
};

inline constexpr std::size_t kSinkBuffer = 65536;

// Quotes a remote name for an error text: double quotes around it, with quotes, backslashes and
// control characters as backslash sequences.
std::string quote_name(const std::string& name);

}  // namespace mvk::zmodem
