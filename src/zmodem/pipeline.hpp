// The ZMODEM stage of an SSH session's output: every chunk the remote shell sends passes through
// it. It decides what reaches the terminal (and the session log), runs the detector with its
// receiver and sender, turns the page's upload and cancel requests into actions, holds back
// keystrokes while a transfer runs, and hands back the protocol bytes to write to the channel.
//
// The session task owns one pipeline for its whole life, reconnects included, and drives it:
//   each turn: start_uploads(); pending = has_pending(); then the first ready of
//     server data        -> feed_session_output(bytes)
//     user input         -> if (auto b = on_input(bytes)) write *b to the channel
//     request wake-up    -> nothing (the next turn's start_uploads takes the request)
//     250 ms tick        -> check_timeout()
//     pending, at once   -> write take_outgoing() to the channel
//   connection lost     -> connection_lost(), before reconnecting
// None of these fail; failures reach the page as zmodem events.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zmodem/detector.hpp"

namespace mvk::zmodem {

// An upload of checked local paths (the list may be empty), or a cancel.
struct ZmodemRequest {
  bool cancel = false;
  std::vector<std::string> paths;
  static ZmodemRequest upload(std::vector<std::string> paths) { return {false, std::move(paths)}; }
  static ZmodemRequest cancel_transfer() { return {true, {}}; }
};

// The session's request queue: the commands push from their own tasks, the pipeline takes
// without waiting. `wake` is called after every push so the session task looks at once.
class ZmodemRequests {
 public:
  explicit ZmodemRequests(std::function<void()> wake = {}) : wake_(std::move(wake)) {}
  void push(ZmodemRequest r);
  std::optional<ZmodemRequest> try_take();

 private:
  std::mutex mu_;
  std::deque<ZmodemRequest> queue_;
  std::function<void()> wake_;
};

struct PipelineConfig {
  std::filesystem::path download_dir;
  CollisionPolicy collision = CollisionPolicy::rename;
  bool enabled = true;
};

class OutputPipeline {
 public:
  // `show`: bytes for the terminal (the task sends them as an output event, then to the log), as
  // pieces of the chunk being fed, valid during the call: one piece while no transfer runs, more
  // when a transfer starts or ends inside the chunk (the task joins them into one event).
  // `emit`: one zmodem session event as JSON text, ready for the session's channel.
  OutputPipeline(PipelineConfig config, std::shared_ptr<ZmodemRequests> requests,
                 std::function<void(std::span<const std::uint8_t>)> show,
                 std::function<void(std::string)> emit);

  void feed_session_output(std::span<const std::uint8_t> chunk);
  std::optional<Bytes> on_input(std::span<const std::uint8_t> input);
  void start_uploads();
  bool has_pending() const;
  Bytes take_outgoing();
  void check_timeout();
  void connection_lost();

  bool transfer_running() const { return detector_.running(); }
  ZmodemDetector& detector() { return detector_; }

  static constexpr std::uint64_t kSliceBudget = 0x8000;

 private:
  void forward_events();
  void send_event(const ZmodemEvent& e);

  ZmodemDetector detector_;
  std::shared_ptr<ZmodemRequests> requests_;
  std::function<void(std::span<const std::uint8_t>)> show_;
  std::function<void(std::string)> emit_;
};

}  // namespace mvk::zmodem
