/*
 * Connects the ZMODEM detector to a session: remote output, keystrokes, queued requests and timer
 * ticks go in, and terminal bytes, protocol bytes and JSON events come out. The detector queues
 * its events, so methods that drive it call forward_events before returning; a new one must do the
 * same or its events wait for a later call. The request queue has its own mutex, while the
 * pipeline itself takes no lock.
 */
#include "zmodem/pipeline.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/session_event.hpp"

namespace mvk::zmodem {
namespace {

// The choice is made once, on first use; a logger registered under this name later is not picked
// up.
spdlog::logger& pipe_logger() {
  static std::shared_ptr<spdlog::logger> log = [] {
    auto l = spdlog::get("maravelkin_desktop_lib::pipe");
    return l ? l : spdlog::default_logger()->clone("maravelkin_desktop_lib::pipe");
  }();
  return *log;
}

}  // namespace

void ZmodemRequests::push(ZmodemRequest r) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(r));
  }
  // Called after the lock is released, so the callback may use the queue itself without deadlock.
  if (wake_) wake_();
}

std::optional<ZmodemRequest> ZmodemRequests::try_take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  ZmodemRequest r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

// The sink factory copies the folder and policy because it outlives `config`.
OutputPipeline::OutputPipeline(PipelineConfig config, std::shared_ptr<ZmodemRequests> requests,
                               std::function<void(std::span<const std::uint8_t>)> show,
                               std::function<void(std::string)> emit)
    : detector_(
          [dir = config.download_dir, policy = config.collision] {
            return std::make_unique<DownloadFolderSink>(dir, policy);
          },
          config.enabled),
      requests_(std::move(requests)),
      show_(std::move(show)),
      emit_(std::move(emit)) {}

void OutputPipeline::send_event(const ZmodemEvent& e) {
  try {
    emit_(core::serialize_session_event(core::SessionEvent{core::session_event::Zmodem{e}}));
  } catch (const std::exception&) {
    // An event that cannot be written or sent is dropped; the others still go.
  }
}

void OutputPipeline::forward_events() {
  auto& events = detector_.events();
  while (!events.empty()) {
    // Taken off the queue before sending, so an event that fails to send is not tried again.
    ZmodemEvent e = std::move(events.front());
    events.pop_front();
    if (auto* c = std::get_if<ev::FileCompleted>(&e)) pipe_logger().info("ZMODEM file finished file={}", c->name);
    if (auto* s = std::get_if<ev::FileSkipped>(&e)) pipe_logger().info("ZMODEM file finished file={}", s->name);
    send_event(e);
  }
}

void OutputPipeline::feed_session_output(std::span<const std::uint8_t> chunk) {
  // Terminal bytes go out through show_ during this call, ahead of the events it caused.
  detector_.feed(chunk, show_);
  forward_events();
}

std::optional<Bytes> OutputPipeline::on_input(std::span<const std::uint8_t> input) {
  if (!detector_.running()) return Bytes(input.begin(), input.end());
  // Keystrokes during a transfer would corrupt it: they are dropped, and Ctrl-C cancels.
  if (std::find(input.begin(), input.end(), std::uint8_t{0x03}) != input.end()) {
    detector_.cancel(std::nullopt);
    forward_events();
  }
  return std::nullopt;
}

void OutputPipeline::start_uploads() {
  while (auto r = requests_->try_take()) {
    if (r->cancel) {
      // Requests are handled in order, so an upload queued after a cancel still starts.
      detector_.cancel(std::nullopt);
      continue;
    }
    std::vector<ZmodemUploadFile> files;
    for (auto& path : r->paths) {
      auto opened = open_upload_file(path);
      // One unreadable path is reported as skipped and the remaining files still go.
      if (opened.file) files.push_back(std::move(*opened.file));
      else send_event(ev::FileSkipped{path, opened.error});
    }
    detector_.add_uploads(std::move(files));
  }
  forward_events();
}

bool OutputPipeline::has_pending() const { return detector_.has_pending(); }

Bytes OutputPipeline::take_outgoing() {
  // At most 0x8000 (32768) bytes are asked for per turn, which lets the session task get back to
  // input and server data between slices.
  Bytes out = detector_.take_output(kSliceBudget);
  forward_events();
  return out;
}

void OutputPipeline::check_timeout() {
  detector_.check_timeouts(zmodem_now());
  forward_events();
}

void OutputPipeline::connection_lost() {
  detector_.connection_lost();
  forward_events();
}

}  // namespace mvk::zmodem
