// Receives the files a remote ZMODEM sender offers, storing them through a DownloadSink.
#pragma once

#include <chrono>
#include <deque>
#include <memory>

#include "zmodem/clock.hpp"
#include "zmodem/events.hpp"
#include "zmodem/frames.hpp"
#include "zmodem/sink.hpp"

namespace mvk::zmodem {



struct ReceiverLimits {
  std::uint64_t max_file_bytes = 0xFFFFFFFFull;  // positions travel as 32-bit numbers
  unsigned max_repositions = 32;   // ZRPOS at one offset with nothing accepted in between
  unsigned max_reoffers = 16;      // ZRINIT answers or refused offers without any progress
};

class ZmodemReceiver {
 public:
  enum class State { waiting_for_file, waiting_for_sinit_data, waiting_for_file_info, receiving, done };

  explicit ZmodemReceiver(std::unique_ptr<DownloadSink> sink, ReceiverLimits limits = {});

  // Consumes bytes until done; returns how many were used.
  std::size_t step(std::span<const std::uint8_t> bytes);
  void cancel(std::optional<std::string> reason);

  bool done() const { return state_ == State::done; }
  State state() const { return state_; }
  SteadyTime last_activity() const { return last_activity_; }
  SteadyTime last_progress() const { return last_progress_; }
  Bytes& outgoing() { return outgoing_; }
  std::deque<ZmodemEvent>& events() { return events_; }

 private:
  void queue_header(std::uint8_t type, std::uint32_t value);
  void send_rinit();
  void send_rpos();
  void on_header(const ZmodemHeader& h);
  void on_data(std::span<const std::uint8_t> bytes, std::uint8_t frame_end);
  void accept_file(std::span<const std::uint8_t> bytes);
  void write_data(std::span<const std::uint8_t> bytes, std::uint8_t frame_end);
  void end_file();
  void refuse(std::uint8_t answer);
  void fail(std::string reason, bool send_abort);
  void progressed();

  State state_ = State::waiting_for_file;
  bool in_data_ = false;
  std::optional<ZmodemFileInfo> current_;
  Bytes outgoing_;
  std::deque<ZmodemEvent> events_;
  ZmodemFrameParser parser_;
  SteadyTime last_activity_;
  SteadyTime last_progress_;
  std::unique_ptr<DownloadSink> sink_;
  ReceiverLimits limits_;
  std::uint64_t received_ = 0;
  std::uint64_t progress_mark_ = 0;
  std::uint64_t rpos_offset_ = ~0ull;
  unsigned rpos_count_ = 0;
  unsigned reoffers_ = 0;
};

}  // namespace mvk::zmodem
