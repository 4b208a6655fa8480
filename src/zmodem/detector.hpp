// Watches one terminal's output for the start of a ZMODEM exchange and runs the receiver or the
// sender on the remote output until the exchange ends.
#pragma once

#include <functional>
#include <memory>

#include "zmodem/receiver.hpp"
#include "zmodem/sender.hpp"

namespace mvk::zmodem {

using SinkFactory = std::function<std::unique_ptr<DownloadSink>()>;

class ZmodemDetector {
 public:
  enum class Mode { idle, receiving, sending };

  ZmodemDetector(SinkFactory factory, bool enabled);
  ~ZmodemDetector();

  // Hands `show` the bytes that belong on the screen, in order, as pieces of `chunk` itself (no
  // copy: while no transfer runs, the whole chunk in one piece); the rest feeds the engine.
  using Show = std::function<void(std::span<const std::uint8_t>)>;
  void feed(std::span<const std::uint8_t> chunk, const Show& show);
  // The same, appending the screen's bytes to `terminal`.
  void feed(std::span<const std::uint8_t> chunk, Bytes& terminal);
  // Protocol bytes to send now; the budget bounds how much file data an upload produces.
  Bytes take_output(std::uint64_t budget);
  void check_timeouts(SteadyTime now);
  void add_uploads(std::vector<ZmodemUploadFile> files);
  void cancel(std::optional<std::string> reason);
  void reset();
  // The connection under the transfer is gone: end the transfer without sending anything.
  void connection_lost();

  Mode mode() const { return mode_; }
  bool running() const { return mode_ != Mode::idle; }
  bool has_pending() const;
  std::deque<ZmodemEvent>& events() { return events_; }
  const Bytes& outgoing() const { return outgoing_; }

  // Limits of the engines this detector makes; tests lower them.
  ReceiverLimits receiver_limits{};
  SenderLimits sender_limits{};

 private:
  void drain_receiver();
  void drain_sender_events();
  void start_engine(bool upload);
  // Feeds the running engine; true when the exchange ended, `chunk` then holds what it left.
  bool step_engine(std::span<const std::uint8_t>& chunk);

  Mode mode_ = Mode::idle;
  std::unique_ptr<ZmodemReceiver> receiver_;
  std::unique_ptr<ZmodemSender> sender_;
  Bytes carry_;
  Bytes outgoing_;
  std::deque<ZmodemEvent> events_;
  SinkFactory factory_;
  bool enabled_;
  std::uint8_t trailing_o_ = 0;
  std::uint8_t trailing_line_ = 0;
};

}  // namespace mvk::zmodem
