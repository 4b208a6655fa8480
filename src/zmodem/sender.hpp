// Sends local files to a remote ZMODEM receiver. The sender never writes to the network: it
// consumes the receiver's bytes and produces output only when asked, within a byte budget.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <variant>

#include "zmodem/clock.hpp"
#include "zmodem/events.hpp"
#include "zmodem/frames.hpp"

namespace mvk::zmodem {



// A local file opened for upload. Reads are buffered; dropping it closes the file.
class ZmodemUploadFile {
 public:
  ZmodemUploadFile(int fd, std::string name, std::uint64_t size, std::optional<std::uint64_t> mtime);
  ~ZmodemUploadFile();
  ZmodemUploadFile(ZmodemUploadFile&&) noexcept;
  ZmodemUploadFile& operator=(ZmodemUploadFile&&) noexcept;
  ZmodemUploadFile(const ZmodemUploadFile&) = delete;
  ZmodemUploadFile& operator=(const ZmodemUploadFile&) = delete;

  const std::string& name() const { return name_; }
  std::uint64_t size() const { return size_; }
  std::optional<std::uint64_t> mtime() const { return mtime_; }

  // Moves the read position; an error text on failure.
  std::optional<std::string> seek(std::uint64_t pos);
  // Reads up to n bytes at the read position; -1 on error (text in *error).
  long read(std::uint8_t* out, std::size_t n, std::string* error);

 private:
  int fd_ = -1;
  std::string name_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> mtime_;
  std::uint64_t pos_ = 0;       // read position
  std::uint64_t buf_pos_ = 0;   // file offset of buf_[0]
  std::vector<std::uint8_t> buf_;
};

struct OpenUploadResult {
  std::optional<ZmodemUploadFile> file;
  std::string error;
};
OpenUploadResult open_upload_file(const std::filesystem::path& path);

struct SenderLimits {
  unsigned max_repositions = 16;  // rounds of 1 MiB sent from one offset that it asks for again
  unsigned max_reoffers = 16;     // repeated offers of one file
};

class ZmodemSender {
 public:
  enum class State { waiting_for_files, file_offered, sending, eof_sent, fin_sent, done };

  explicit ZmodemSender(SenderLimits limits = {});

  std::size_t step(std::span<const std::uint8_t> bytes);
  // Queued bytes, then file data while sending and the result is shorter than budget.
  Bytes send_data(std::uint64_t budget);
  void queue_upload(std::vector<ZmodemUploadFile> files);
  void cancel(std::optional<std::string> reason);

  State state() const { return state_; }
  bool done() const { return state_ == State::done; }
  SteadyTime last_activity() const { return last_activity_; }
  SteadyTime last_progress() const { return last_progress_; }
  const Bytes& outgoing() const { return outgoing_; }
  std::deque<ZmodemEvent>& events() { return events_; }

 private:
  void on_header(const ZmodemHeader& h);
  void send_next_upload_file();
  void send_zfile_offer();
  void abort_with(Bytes& out, std::string reason);
  void progressed() { last_progress_ = zmodem_now(); }
  EscapeMode escape() const { return escape_; }

  std::optional<ZmodemUploadFile> current_;
  State state_ = State::waiting_for_files;
  std::uint64_t position_ = 0;
  std::uint64_t high_water_ = 0;  // furthest offset of the current file sent so far
  std::deque<ZmodemUploadFile> queue_;
  Bytes outgoing_;
  std::deque<ZmodemEvent> events_;
  ZmodemFrameParser parser_;
  SteadyTime last_activity_;
  SteadyTime last_progress_;
  std::uint64_t progress_mark_ = 0;
  bool crc32_ = false;
  EscapeMode escape_ = EscapeMode::standard;
  SenderLimits limits_;
  std::uint64_t rpos_offset_ = ~0ull;
  unsigned rpos_count_ = 0;
  unsigned reoffers_ = 0;
};

}  // namespace mvk::zmodem
