#include "app/bridge.hpp"
#include "app/bridge_frame.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "app/logging.hpp"
#include "app/page_files.hpp"
#include "app/page_frame.hpp"
#include "app/runtime.hpp"
#include "core/random.hpp"
#include "core/session_event.hpp"
#include "security/app_error.hpp"
#include "security/secret_buffer.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = mvk::core::json;
using tcp = asio::ip::tcp;

namespace mvk::app {
namespace {

constexpr std::string_view kProtocol = "maravelkin.v1";
constexpr std::string_view kTokenPrefix = "token.";

spdlog::logger& log() { return module_logger("maravelkin_desktop_lib::bridge"); }

// Frames carry secrets (passwords in profile_save, ssh_connect, ...): every block a frame's
// bytes passed through is zeroed before it is freed, also when the buffer grows.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    security::wipe_memory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};
using FrameBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// Clears the stack below the caller, where the parser's fixed buffers held unescaped strings.
[[gnu::noinline]] void scrub_stack() {
  volatile char area[32 * 1024];
  security::wipe_memory(const_cast<char*>(area), sizeof area);
}

// Below the WebSocket: hands it the page's bytes never past the end of the frame they belong
// to. Beast unmasks each frame inside its own fixed read buffer, where the text of a call (and
// the secret in it) would stay until overwritten; because nothing of a later frame is ever in
// that buffer when a message has been read, the bridge can then wipe it whole.
class FrameBoundStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;
  using next_layer_type = beast::tcp_stream;

  explicit FrameBoundStream(beast::tcp_stream&& s) : next_(std::move(s)), turn_(next_.get_executor()) {
    turn_.expires_at(asio::steady_timer::time_point::max());
  }
  executor_type get_executor() { return next_.get_executor(); }
  next_layer_type& next_layer() { return next_; }

  // Writes. Until the handshake is done the WebSocket's writes pass straight through. After it
  // (begin_frames) the WebSocket writes only control frames (pong, ping, close) and the
  // connection writes its message frames itself, many in one gathered write
  // (async_write_frames); the two take turns a whole frame at a time, control frames first.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(WriteOp<Buffers, true>{this, buffers}, token, next_);
  }
  // Writes whole frames (header and payload each) in as few system calls as the buffers allow.
  template <class Buffers, class Token>
  auto async_write_frames(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(WriteOp<Buffers, false>{this, buffers}, token, next_);
  }
  void begin_frames() { framing_ = true; }
  // Writes message frames at once, as far as the socket takes them without waiting, when it is
  // their turn and no other write is under way: how many bytes went (0 also when the socket is
  // full or failed; the gathered write that follows then waits, or reports the failure).
  template <class Buffers>
  std::size_t write_frames_now(const Buffers& buffers) {
    if (!framing_ || broken_ || closing_ || frames_writing_ || control_left_ > 0 || control_waiting_ > 0) return 0;
    beast::error_code ec;
    auto& sock = next_.socket();
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (ec) return 0;
    const std::size_t n = sock.write_some(buffers, ec);
    return ec ? 0 : n;
  }
  // Resets the connection at once (what the page did not read is discarded, not left in the
  // kernel's buffers) and fails every write waiting for its turn.
  void reset() {
    broken_ = true;
    boost::system::error_code ec;
    next_.socket().set_option(asio::socket_base::linger(true, 0), ec);
    next_.close();
    turn_.cancel();
  }

  // Ends our direction after what was written: the page reads all of it, then the end.
  void end_sending() {
    boost::system::error_code ec;
    next_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(beast::error_code, std::size_t)>(ReadOp<Buffers>{this, buffers}, token, next_);
  }

  // Zeroes the WebSocket's read buffer; only between messages.
  void wipe_read_buffer() {
    if (region_) security::wipe_memory(region_, region_size_);
  }

 private:
  template <class Buffers>
  struct ReadOp {
    FrameBoundStream* s;
    Buffers buffers;
    int state = 0;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        s->note_region(buffers);
        state = 1;
        if (s->deliverable() > 0) {
          state = 2;  // completes on the executor, never inside the initiating call
          return asio::post(s->next_.get_executor(), std::move(self));
        }
        return s->next_.async_read_some(s->in_.prepare(64 * 1024), std::move(self));
      }
      if (state == 1) {
        if (ec) return self.complete(ec, 0);
        s->in_.commit(n);
        if (s->deliverable() == 0) return s->next_.async_read_some(s->in_.prepare(64 * 1024), std::move(self));
      }
      self.complete({}, s->deliver(buffers));
    }
  };

  enum class Step { start, waiting, writing, passing, failing };

  // A control frame's write (Control: a piece of it, as the WebSocket asks) or a batch of
  // message frames.
  template <class Buffers, bool Control>
  struct WriteOp {
    FrameBoundStream* s;
    Buffers buffers;
    Step step = Step::start;

    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::waiting:
          if (Control) --s->control_waiting_;
          [[fallthrough]];
        case Step::start:
          if (Control && !s->framing_) {
            step = Step::passing;
            return s->next_.async_write_some(buffers, std::move(self));
          }
          if (s->broken_ || (!Control && s->closing_)) {
            step = Step::failing;  // completes on the executor, never inside the initiating call
            return asio::post(s->next_.get_executor(), std::move(self));
          }
          if (Control ? s->frames_writing_ : (s->control_left_ > 0 || s->control_waiting_ > 0)) {
            if (Control) ++s->control_waiting_;
            step = Step::waiting;
            return s->turn_.async_wait(std::move(self));
          }
          step = Step::writing;
          if constexpr (Control) {
            if (s->control_left_ == 0) {
              s->control_left_ = frame_size(buffers);
              if (is_close(buffers)) s->closing_ = true;  // no message may follow it
            }
            return s->next_.async_write_some(buffers, std::move(self));
          } else {
            s->frames_writing_ = true;
            return asio::async_write(s->next_, buffers, std::move(self));
          }
        case Step::writing: {
          bool turn_over;
          if constexpr (Control) {
            s->control_left_ -= std::min<std::uint64_t>(s->control_left_, n);
            turn_over = s->control_left_ == 0;
          } else {
            s->frames_writing_ = false;
            turn_over = s->control_waiting_ > 0;
          }
          if (ec) s->broken_ = true;
          if (ec || turn_over) s->turn_.cancel();
          return self.complete(ec, n);
        }
        case Step::passing:
          return self.complete(ec, n);
        case Step::failing:
          return self.complete(asio::error::operation_aborted, 0);
      }
    }
  };

  template <class Buffers>
  static bool is_close(const Buffers& buffers) {
    unsigned char h0 = 0;
    return asio::buffer_copy(asio::buffer(&h0, 1), buffers) == 1 && (h0 & 0x0f) == 0x8;
  }

  // The size of the frame whose header starts `buffers` (header included).
  template <class Buffers>
  static std::uint64_t frame_size(const Buffers& buffers) {
    unsigned char h[14];
    const std::size_t got = asio::buffer_copy(asio::buffer(h), buffers);
    if (got < 2) return got;
    const unsigned len7 = h[1] & 0x7f;
    const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header = 2 + ext + ((h[1] & 0x80) ? 4 : 0);
    if (got < 2 + ext) return beast::buffer_bytes(buffers);
    std::uint64_t len = len7;
    if (ext) {
      len = 0;
      for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | h[2 + i];
    }
    return header + len;
  }

  template <class Buffers>
  void note_region(const Buffers& buffers) {
    // The WebSocket's first read of a connection is into its whole read buffer (1536 bytes in
    // Beast); later reads are into that buffer or straight into the caller's message buffer.
    constexpr std::size_t kWebSocketReadBuffer = 1536;
    if (region_ || beast::buffer_bytes(buffers) != kWebSocketReadBuffer) return;
    const auto first = *asio::buffer_sequence_begin(buffers);
    region_ = first.data();
    region_size_ = first.size();
  }

  // Bytes received that may go up now: up to the end of the current frame, once its header is
  // complete (a header is 2 to 14 bytes).
  std::size_t deliverable() {
    const auto data = in_.cdata();
    const auto* p = static_cast<const unsigned char*>(data.data());
    const std::size_t have = data.size();
    if (frame_left_ == 0) {
      if (have < 2) return 0;
      const unsigned len7 = p[1] & 0x7f;
      const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if (have < 2 + ext) return 0;
      std::uint64_t len = len7;
      if (ext) {
        len = 0;
        for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | p[2 + i];
      }
      const std::uint64_t header = 2 + ext + ((p[1] & 0x80) ? 4 : 0);
      frame_left_ = len > UINT64_MAX - header ? UINT64_MAX : header + len;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(have, frame_left_));
  }
  template <class Buffers>
  std::size_t deliver(const Buffers& buffers) {
    const std::size_t n = std::min(deliverable(), beast::buffer_bytes(buffers));
    asio::buffer_copy(buffers, in_.data(), n);
    frame_left_ -= n;
    security::wipe_memory(in_.data().data(), n);
    in_.consume(n);
    return n;
  }

  beast::tcp_stream next_;
  asio::steady_timer turn_;  // cancelled when the other kind of write may go; never re-armed
  bool framing_ = false;          // the handshake is done: writes are frames
  bool broken_ = false;           // a write failed or the connection was reset
  bool closing_ = false;          // the WebSocket has begun its close frame
  bool frames_writing_ = false;   // a gathered write of message frames is under way
  std::uint64_t control_left_ = 0;  // of the control frame being written, not yet written
  int control_waiting_ = 0;       // control writes waiting for their turn
  FrameBuffer in_;
  std::uint64_t frame_left_ = 0;  // of the current frame, header included, not yet delivered
  void* region_ = nullptr;
  std::size_t region_size_ = 0;

  friend void teardown(beast::role_type role, FrameBoundStream& s, beast::error_code& ec) {
    using websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, FrameBoundStream& s, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }
};

class PageConnection;

class ChannelImpl final : public Channel {
 public:
  ChannelImpl(std::weak_ptr<PageConnection> conn, long id) : conn_(std::move(conn)), id_(id) {}
  ~ChannelImpl() override { end(); }

  asio::awaitable<bool> send(std::string json) override;
  bool send_blocking(std::string json) override;
  bool post(std::string json) override;
  bool try_send(std::string json) override;
  void end() override;
  bool is_open() const override;
  long id() const override { return id_; }

  // Guarded by the connection's lock.
  std::uint64_t next_seq = 0;
  bool ended = false;

 private:
  std::weak_ptr<PageConnection> conn_;
  long id_;
};

class BridgeServer;

class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  PageConnection(beast::tcp_stream&& stream, std::shared_ptr<BridgeServer> server, const BridgeOptions& opt)
      : ws_(std::move(stream)),
        server_(std::move(server)),
        limit_(opt.queue_limit),
        calls_limit_(opt.calls_in_flight),
        stall_(opt.stall_timeout),
        stop_idle_(opt.stop_idle),
        stop_limit_(opt.stop_limit) {}

  websocket::stream<FrameBoundStream>& ws() { return ws_; }
  asio::awaitable<void> run_handshake(http::request<http::string_body> req);

  // Queues one frame without waiting for room. False once closed.
  bool enqueue(std::string frame) {
    std::unique_lock lock(mu_);
    return enqueue_locked(lock, Frame{std::move(frame), 0});
  }
  // `only_with_room`: nothing is queued while the queue is full.
  bool push_message(ChannelImpl& ch, std::string&& data, bool only_with_room = false) {
    std::unique_lock lock(mu_);
    if (closed_ || ch.ended || (only_with_room && queued_ >= limit_)) return false;
    return enqueue_locked(lock, frame_message(std::move(data), ch.id(), ch.next_seq++));
  }
  // Queues the message when the queue has room (`data` is then taken); nullopt, with `data`
  // left as it was, while it is full.
  std::optional<bool> push_with_room(ChannelImpl& ch, std::string& data) {
    std::unique_lock lock(mu_);
    if (closed_ || ch.ended) return false;
    if (queued_ >= limit_) return std::nullopt;
    return enqueue_locked(lock, frame_message(std::move(data), ch.id(), ch.next_seq++));
  }
  void end_channel(ChannelImpl& ch) {
    std::unique_lock lock(mu_);
    if (ch.ended) return;
    ch.ended = true;
    auto it = channels_.find(ch.id());
    if (it != channels_.end() && it->second.lock().get() == &ch) channels_.erase(it);
    if (!closed_) enqueue_locked(lock, Frame{fmt::format(R"({{"t":"end","ch":{},"count":{}}})", ch.id(), ch.next_seq), 0});
  }
  bool channel_open(const ChannelImpl& ch) {
    std::lock_guard lock(mu_);
    return !closed_ && !ch.ended;
  }

  // Waits until the queue has room; false when the connection closed meanwhile.
  asio::awaitable<bool> wait_room() {
    for (;;) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (queued_ < limit_) co_return true;
        timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        timer->expires_after(std::chrono::milliseconds(20));
        waiters_.push_back(timer);
      }
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  bool wait_room_blocking() {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return closed_ || queued_ < limit_; });
    return !closed_;
  }

  // Back-pressure on the page's calls: waits until the output queue has room and fewer than the
  // limit of calls are running. A queue that stays full without a single frame leaving for the
  // stall time-out means the page has stopped reading: it is disconnected. False when closed.
  asio::awaitable<bool> wait_to_read() {
    for (;;) {
      std::shared_ptr<asio::steady_timer> timer;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (queued_ < limit_ && calls_ < calls_limit_) co_return true;
        if (queued_ >= limit_ && std::chrono::steady_clock::now() - progress_ > stall_) break;
        timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
        timer->expires_after(std::chrono::milliseconds(20));
        waiters_.push_back(timer);
      }
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    disconnect("the page stopped reading");
    co_return false;
  }

  // While connected: a full queue from which no frame has left for the stall time-out means the
  // page has stopped reading (also when it sends nothing either).
  asio::awaitable<void> watch_stall() {
    auto self = shared_from_this();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto every = std::min<std::chrono::milliseconds>(std::max<std::chrono::milliseconds>(stall_ / 4, std::chrono::milliseconds(10)),
                                                           std::chrono::milliseconds(1000));
    for (;;) {
      timer.expires_after(every);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return;
        if (queued_ < limit_ || std::chrono::steady_clock::now() - progress_ <= stall_) continue;
      }
      disconnect("the page stopped reading");
      co_return;
    }
  }

  ChannelPtr channel(long id) {
    std::lock_guard lock(mu_);
    auto& slot = channels_[id];
    if (auto existing = slot.lock()) return existing;
    auto ch = std::make_shared<ChannelImpl>(weak_from_this(), id);
    slot = ch;
    return ch;
  }

  void close() {
    std::unique_lock lock(mu_);
    close_locked(lock);
  }

  // Ends the connection once what is queued has left, then hangs up: what was sent before the
  // application quits reaches the page, an update's last progress and the reply of the call
  // that asked for the quit among it. A page that reads slowly (a loaded machine) is waited for
  // as long as frames keep leaving; one from which none has left for the idle time is not
  // reading, and the whole wait is bounded too (output may keep coming meanwhile).
  void finish() {
    {
      std::unique_lock lock(mu_);
      const auto end = std::chrono::steady_clock::now() + stop_limit_;
      while (!closed_ && queued_ > 0) {
        const auto until = std::min(end, progress_ + stop_idle_);
        if (std::chrono::steady_clock::now() >= until) break;
        room_.wait_until(lock, until);
      }
      close_locked(lock);
    }
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ws_.next_layer().end_sending(); });
  }

  // Closes the connection for a reason the log names (once).
  void disconnect(std::string_view reason) {
    {
      std::unique_lock lock(mu_);
      if (closed_) return;
      close_locked(lock);
    }
    log().warn("page disconnected reason={}", reason);
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->ws_.next_layer().reset(); });
  }

 private:
  // Called with the lock held; releases it.
  void close_locked(std::unique_lock<std::mutex>& lock) {
    if (closed_) return;
    closed_ = true;
    std::deque<Frame> queue;
    queue.swap(queue_);
    auto channels = std::move(channels_);
    channels_.clear();
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    waiters.swap(waiters_);
    lock.unlock();
    room_.notify_all();
    for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
    tell_gone();
  }
  void tell_gone();

  std::size_t charge(const Frame& f) const { return std::min(f.size(), limit_); }

  // Releases the lock when it starts the writer.
  bool enqueue_locked(std::unique_lock<std::mutex>& lock, Frame frame) {
    if (closed_) return false;
    // Output that does not wait for room (replies, control messages) is still bounded: with
    // twice the limit already waiting the page is not reading, and everything queued for it
    // goes. What is waiting decides, not the frame that comes, and a frame counts for at most
    // the limit: one reply may be larger than the limit by itself (a recording of up to 50 MB),
    // two may be under way at once, and both go to a page that reads.
    if (charged_ > 2 * limit_) {
      lock.unlock();
      disconnect("the page stopped reading");
      return false;
    }
    queued_ += frame.size();
    charged_ += charge(frame);
    queue_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      progress_ = std::chrono::steady_clock::now();
      lock.unlock();
      // In place when the connection's strand is free and this is one of the run time's
      // threads (a session's output then leaves inside the session's own handler, with no round
      // through the scheduler and the reactor between the event and its write); otherwise
      // queued on the strand. Never under the lock: the write takes it.
      asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  // Writes what is queued, up to a batch, in one gathered write: each frame's WebSocket header
  // goes into the head room in front of it when there is some (framed output events), else into
  // a header of its own. One frame stays one message: the page gets one event per read, exactly.
  // A batch the socket takes at once is done without a round through the reactor; what it does
  // not take waits for room. A few batches in a row at most, then the others on this executor
  // get their turn.
  void write_next() {
    for (int round = 0;; ++round) {
      {
        std::lock_guard lock(mu_);
        if (closed_ || queue_.empty()) {
          writing_ = false;
          return;
        }
        if (round == kRoundsInPlace) {
          asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
          return;
        }
        std::size_t bytes = 0;
        while (!queue_.empty() && batch_.size() < kBatchFrames &&
               (batch_.empty() || bytes + queue_.front().size() <= kBatchBytes)) {
          bytes += queue_.front().size();
          batch_.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      gather_.clear();
      std::size_t total = 0;
      for (std::size_t i = 0; i < batch_.size(); ++i) {
        Frame& f = batch_[i];
        auto& head = heads_[i];
        const std::size_t n = websocket_text_header(f.size(), head);
        total += n + f.size();
        if (f.start >= n) {
          char* at = f.text.data() + f.start - n;
          std::memcpy(at, head.data(), n);
          gather_.emplace_back(at, n + f.size());
        } else {
          gather_.emplace_back(head.data(), n);
          gather_.emplace_back(f.text.data() + f.start, f.size());
        }
      }
      std::size_t sent = ws_.next_layer().write_frames_now(gather_);
      if (sent == total) {
        batch_written();
        continue;
      }
      // The rest waits for room.
      std::size_t skip = 0;
      while (sent > 0 && sent >= gather_[skip].size()) sent -= gather_[skip++].size();
      gather_.erase(gather_.begin(), gather_.begin() + static_cast<std::ptrdiff_t>(skip));
      if (sent > 0) gather_.front() += sent;
      ws_.next_layer().async_write_frames(gather_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->batch_written();
        if (ec) {
          self->close();
          return;
        }
        self->write_next();
      });
      return;
    }
  }

  // The batch has left (or failed): its room is free again.
  void batch_written() {
    std::size_t bytes = 0, charged = 0;
    for (auto& f : batch_) {
      bytes += f.size();
      charged += charge(f);
      // A frame made in an output event's head room: its buffer builds a later event.
      if (f.start > 0) core::recycle_output_event(std::move(f.text));
    }
    batch_.clear();
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(mu_);
      queued_ -= std::min(queued_, bytes);
      charged_ -= std::min(charged_, charged);
      progress_ = std::chrono::steady_clock::now();
      if (queued_ < limit_) waiters.swap(waiters_);
    }
    room_.notify_all();
    for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

  // A call has ended: its reply is queued and one more call may be read.
  void call_done(std::int64_t id, const Outcome& outcome) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(mu_);
      if (calls_ > 0) --calls_;
      if (calls_ + 1 == calls_limit_) waiters.swap(waiters_);
    }
    for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
    reply(id, outcome);
  }

  void handle(PageFrame& frame);
  void reply(std::int64_t id, const Outcome& outcome);
  void reply_malformed(const PageFrame& frame);

  websocket::stream<FrameBoundStream> ws_;
  std::shared_ptr<BridgeServer> server_;
  std::size_t limit_;
  std::size_t calls_limit_;
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds stop_idle_;
  std::chrono::milliseconds stop_limit_;

  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Frame> queue_;
  std::size_t queued_ = 0;
  std::size_t charged_ = 0;  // what the bound on output that cannot wait counts of queued_
  std::size_t calls_ = 0;
  std::chrono::steady_clock::time_point progress_ = std::chrono::steady_clock::now();
  bool writing_ = false;
  bool closed_ = false;
  // The batch being written (touched only on the connection's executor).
  static constexpr std::size_t kBatchFrames = 64;
  static constexpr std::size_t kBatchBytes = 1u << 20;
  static constexpr int kRoundsInPlace = 4;
  std::vector<Frame> batch_;
  std::array<WebSocketHeader, kBatchFrames> heads_;
  std::vector<asio::const_buffer> gather_;
  std::map<long, std::weak_ptr<ChannelImpl>> channels_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

asio::awaitable<bool> ChannelImpl::send(std::string json) {
  auto c = conn_.lock();
  if (!c) co_return false;
  for (;;) {
    if (auto queued = c->push_with_room(*this, json)) co_return *queued;
    if (!co_await c->wait_room()) co_return false;
  }
}
bool ChannelImpl::send_blocking(std::string json) {
  auto c = conn_.lock();
  if (!c || !c->wait_room_blocking()) return false;
  return c->push_message(*this, std::move(json));
}
bool ChannelImpl::post(std::string json) {
  auto c = conn_.lock();
  return c && c->push_message(*this, std::move(json));
}
bool ChannelImpl::try_send(std::string json) {
  auto c = conn_.lock();
  return c && c->push_message(*this, std::move(json), true);
}
void ChannelImpl::end() {
  if (auto c = conn_.lock()) c->end_channel(*this);
  else ended = true;
}
bool ChannelImpl::is_open() const {
  auto c = conn_.lock();
  return c && c->channel_open(*this);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

class BridgeServer final : public Bridge, public std::enable_shared_from_this<BridgeServer> {
 public:
  BridgeServer(Runtime& rt, CommandDispatcher& d, BridgeOptions opt)
      : rt_(rt), dispatcher_(d), opt_(std::move(opt)), acceptor_(rt.io()), refusal_timer_(asio::make_strand(rt.io())) {
    bind(opt_.preferred_port);
    if (!acceptor_.is_open()) bind(0);
    if (!acceptor_.is_open()) throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = acceptor_.local_endpoint().port();
    host_ = fmt::format("127.0.0.1:{}", port_);
    origin_ = "http://" + host_;
    csp_ = content_security_policy(port_);
    dialogs_ = opt_.dialogs;
  }
  void start() {
    asio::co_spawn(acceptor_.get_executor(), [self = shared_from_this()] { return self->accept_loop(); }, asio::detached);
  }

  std::uint16_t port() const override { return port_; }
  std::string origin() const override { return origin_; }
  std::string page_url() const override { return origin_ + "/index.html#token=" + opt_.token; }
  void set_dialogs(DialogHandler d) override {
    std::lock_guard lock(mu_);
    dialogs_ = std::move(d);
  }
  void stop() override {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->acceptor_.close(ec);
    });
    asio::post(refusal_timer_.get_executor(), [self = shared_from_this()] { self->refusal_timer_.cancel(); });
    trim_unauthenticated(0);
    std::shared_ptr<PageConnection> c;
    {
      std::lock_guard lock(mu_);
      c = active_.lock();
    }
    if (c) c->finish();
  }

  CommandDispatcher& dispatcher() { return dispatcher_; }
  DialogHandler dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Off the connection's lock and its caller's stack: a sender of a session may be the caller.
  void page_gone() {
    if (opt_.page_gone) asio::post(rt_.io(), opt_.page_gone);
  }
  void released(PageConnection* c) {
    std::lock_guard lock(mu_);
    if (active_.lock().get() == c || active_.expired()) active_.reset();
  }

 private:
  void bind(std::uint16_t port) {
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(ep.protocol(), ec);
    if (ec) return;
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor_.close();
  }

  // A connection that has not passed the handshake yet: the oldest ones are closed when there
  // are too many, so that a flood of idle connections cannot starve the page of descriptors.
  struct Unauthenticated {
    asio::any_io_executor ex;
    beast::tcp_stream* stream = nullptr;  // set and cleared on `ex`
  };
  using UnauthenticatedList = std::list<std::shared_ptr<Unauthenticated>>;

  static void close_unauthenticated(const std::shared_ptr<Unauthenticated>& u) {
    asio::post(u->ex, [u] {
      if (u->stream) u->stream->close();
    });
  }
  // Drops the oldest connections until at most `keep` are left (`or_half`: or half of those
  // there are, when that is fewer).
  void trim_unauthenticated(std::size_t keep, bool or_half = false) {
    std::vector<std::shared_ptr<Unauthenticated>> gone;
    {
      std::lock_guard lock(mu_);
      if (or_half) keep = std::min(keep, unauthenticated_.size() / 2);
      while (unauthenticated_.size() > keep) {
        gone.push_back(std::move(unauthenticated_.front()));
        unauthenticated_.pop_front();
      }
    }
    for (auto& u : gone) close_unauthenticated(u);
  }
  void track(std::shared_ptr<Unauthenticated> u) {
    std::lock_guard lock(mu_);
    unauthenticated_.push_back(std::move(u));
  }
  void untrack(const std::shared_ptr<Unauthenticated>& u) {
    std::lock_guard lock(mu_);
    for (auto it = unauthenticated_.begin(); it != unauthenticated_.end(); ++it)
      if (*it == u) {
        unauthenticated_.erase(it);
        return;
      }
  }

  static bool out_of_resources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_memory || ec == asio::error::no_buffer_space;
  }

  asio::awaitable<void> accept_loop() {
    using namespace std::chrono_literals;
    asio::steady_timer pause(acceptor_.get_executor());
    std::chrono::milliseconds backoff = 0ms;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(rt_.io()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        if (!out_of_resources(ec)) continue;
        // Short of descriptors or memory: retrying at once would only spin. Free what we can
        // (the oldest unauthenticated connections: all but half the cap, and at least the older
        // half, since when the rest of the core holds most of its descriptors there may be fewer
        // than half the cap) and wait, longer each time, up to a second.
        backoff = std::min<std::chrono::milliseconds>(backoff == 0ms ? 10ms : backoff * 2, 1000ms);
        if (backoff == 10ms) log().warn("page connections cannot be accepted error={}", ec.message());
        trim_unauthenticated(opt_.unauthenticated_limit / 2, true);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      backoff = 0ms;
      // Each frame leaves as it is written: a small one (a key's echo) must not wait for the
      // page to acknowledge the one before it.
      socket.set_option(tcp::no_delay(true), ec);
      auto ex = socket.get_executor();
      auto u = std::make_shared<Unauthenticated>();
      u->ex = ex;
      track(u);
      trim_unauthenticated(opt_.unauthenticated_limit);
      asio::co_spawn(ex, serve(std::move(socket), std::move(u)), asio::detached);
    }
  }

  // Refusals are logged once, then counted: a storm of them writes a line every ten seconds.
  void note_refusal(std::string_view why) {
    {
      std::lock_guard lock(mu_);
      if (refusal_window_) {
        ++refusals_unlogged_;
        return;
      }
      refusal_window_ = true;
    }
    log().warn("page connection refused reason={}", why);
    asio::post(refusal_timer_.get_executor(), [self = shared_from_this()] {
      self->refusal_timer_.expires_after(std::chrono::seconds(10));
      self->refusal_timer_.async_wait([self](boost::system::error_code) { self->end_refusal_window(); });
    });
  }
  void end_refusal_window() {
    std::uint64_t n;
    {
      std::lock_guard lock(mu_);
      n = std::exchange(refusals_unlogged_, 0);
      refusal_window_ = false;
    }
    if (n > 0) log().warn("page connections refused count={} seconds=10", n);
  }

  template <class Body>
  http::response<http::string_body> plain(const http::request<Body>& req, http::status status, std::string_view text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(text);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  // Why a WebSocket handshake is refused, or empty when it may proceed.
  std::string_view refusal(const http::request<http::string_body>& req) {
    if (req.target() != "/bridge") return "not found";
    if (req[http::field::origin] != origin_) return "forbidden origin";
    bool protocol = false, token = false;
    std::string_view list = req[http::field::sec_websocket_protocol];
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (item == kProtocol) protocol = true;
      else if (item.starts_with(kTokenPrefix) && constant_time_equal(item.substr(kTokenPrefix.size()), opt_.token))
        token = true;
    }
    if (!protocol || !token) return "forbidden";
    std::lock_guard lock(mu_);
    if (!active_.expired()) return "another page is connected";
    return {};
  }

  asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Unauthenticated> u) {
    beast::tcp_stream stream(std::move(socket));
    u->stream = &stream;
    struct Untrack {
      BridgeServer* server;
      std::shared_ptr<Unauthenticated> u;
      ~Untrack() {
        u->stream = nullptr;
        server->untrack(u);
      }
    } tracked{this, u};
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        stream.expires_after(opt_.request_timeout);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        auto req = parser.release();
        if (req[http::field::host] != host_) {
          co_await http::async_write(stream, plain(req, http::status::forbidden, "forbidden host"), asio::use_awaitable);
          break;
        }
        if (websocket::is_upgrade(req)) {
          if (auto why = refusal(req); !why.empty()) {
            note_refusal(why);
            co_await http::async_write(stream, plain(req, why == "not found" ? http::status::not_found : http::status::forbidden, why),
                                       asio::use_awaitable);
            break;
          }
          stream.expires_never();
          u->stream = nullptr;
          untrack(u);
          auto conn = std::make_shared<PageConnection>(std::move(stream), shared_from_this(), opt_);
          {
            std::lock_guard lock(mu_);
            if (!active_.expired()) break;
            active_ = conn;
          }
          co_await conn->run_handshake(std::move(req));
          co_return;
        }
        auto res = serve_file(req);
        const bool keep = res.keep_alive();
        co_await http::async_write(stream, std::move(res), asio::use_awaitable);
        if (!keep) break;
      }
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  http::response<http::string_body> serve_file(const http::request<http::string_body>& req) {
    if (req.method() != http::verb::get && req.method() != http::verb::head)
      return plain(req, http::status::method_not_allowed, "method not allowed");
    std::string_view target = req.target();
    target = target.substr(0, target.find_first_of("?#"));
    if (target == "/") target = "/index.html";
    const PageFile* file = find_page_file(target);
    if (!file) return plain(req, http::status::not_found, "not found");
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type_for(file->path));
    res.set("Content-Security-Policy", csp_);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set(http::field::cache_control, file->path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
    if (req.method() == http::verb::get) res.body() = std::string(file->bytes);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(file->bytes.size());
    return res;
  }

  Runtime& rt_;
  CommandDispatcher& dispatcher_;
  BridgeOptions opt_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string host_, origin_, csp_;
  std::mutex mu_;
  std::weak_ptr<PageConnection> active_;
  DialogHandler dialogs_;
  UnauthenticatedList unauthenticated_;
  asio::steady_timer refusal_timer_;  // on a strand of its own
  bool refusal_window_ = false;
  std::uint64_t refusals_unlogged_ = 0;

  friend class PageConnection;
};


asio::awaitable<void> PageConnection::run_handshake(http::request<http::string_body> req) {
  auto self = shared_from_this();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::sec_websocket_protocol, kProtocol);
  }));
  ws_.read_message_max(32u << 20);
  try {
    co_await ws_.async_accept(req, asio::use_awaitable);
    ws_.next_layer().begin_frames();
    log().info("page connected");
    asio::co_spawn(ws_.get_executor(), watch_stall(), asio::detached);
    while (co_await wait_to_read()) {
      FrameBuffer buffer;
      co_await ws_.async_read(buffer, asio::use_awaitable);
      if (!ws_.got_text()) {
        log().warn("page disconnected reason=binary frame");
        close();
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::unknown_data, "text frames only"),
                                 asio::use_awaitable);
        break;
      }
      const auto data = buffer.cdata();
      PageFrame frame = read_page_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
      const CommandSpec* spec = frame.kind == PageFrame::Kind::call ? find_command(frame.name) : nullptr;
      if (spec && spec->mode == RunMode::AtOnce) {
        // Still answered before the page's next call is read, but its database and credential
        // store calls wait on the database's queue of the blocking pool (after the database work
        // of the calls before it), not on the worker every page call and session shares. The
        // handler's stack there is cleared as this one is.
        co_await run_storage([&] {
          handle(frame);
          scrub_stack();
        });
      } else {
        handle(frame);
      }
      security::wipe_memory(buffer.data().data(), buffer.size());
      ws_.next_layer().wipe_read_buffer();
      scrub_stack();
    }
  } catch (const std::exception&) {
  }
  close();
  server_->released(this);
  log().info("page disconnected");
}

void PageConnection::tell_gone() { server_->page_gone(); }

void PageConnection::reply(std::int64_t id, const Outcome& o) {
  std::string frame = fmt::format(R"({{"t":"reply","id":{},"ok":{},"{}":)", id, o.ok ? "true" : "false",
                                  o.ok ? "value" : "error");
  frame.append(o.json);
  frame.push_back('}');
  enqueue(std::move(frame));
}

// A frame that is not a well-formed call or dialog: answered with a coded error when its id can
// be read, so that the page's call settles; otherwise only logged.
void PageConnection::reply_malformed(const PageFrame& frame) {
  const std::string& id = frame.malformed_id;
  log().warn("malformed frame id={} reason={}", id.empty() ? "none" : id, frame.why);
  if (id.empty()) return;
  const auto error = security::AppError::fixed(security::ErrorCode::InvalidArgument, "malformed frame: " + frame.why);
  enqueue(fmt::format(R"({{"t":"reply","id":{},"ok":false,"error":{}}})", id, security::app_error_to_json(error)));
}

void PageConnection::handle(PageFrame& frame) {
  if (frame.kind == PageFrame::Kind::malformed) {
    reply_malformed(frame);
    return;
  }
  const std::int64_t id = frame.id;
  auto refuse = [&](std::string text) {
    std::string quoted;
    json::append_quoted(quoted, text);
    reply(id, Outcome{false, std::move(quoted), "REFUSED"});
  };

  if (frame.kind == PageFrame::Kind::call) {
    const std::string& cmd = frame.name;
    if (!find_command(cmd)) {
      // Only the command table is reachable; the name is not logged (it is the page's text).
      log().info("call id={} result=REFUSED", id);
      refuse(fmt::format("Command {} not allowed by ACL", cmd));
      json::wipe_strings(frame.args);
      return;
    }
    json::Value args = std::move(frame.args);
    if (args.is_null()) args = boost::json::object();
    if (!args.is_object()) {
      log().info("call command={} id={} result=ARGS", cmd, id);
      refuse(fmt::format("invalid args for command `{}`: expected an object", cmd));
      json::wipe_strings(args);
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    std::weak_ptr<PageConnection> weak = weak_from_this();
    auto resolver = [weak](long ch) -> ChannelPtr {
      auto c = weak.lock();
      return c ? c->channel(ch) : nullptr;
    };
    {
      std::lock_guard lock(mu_);
      ++calls_;
    }
    server_->dispatcher().dispatch(cmd, std::move(args), resolver,
                                  [weak, id, cmd, started](Outcome o) {
                                    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::steady_clock::now() - started)
                                                        .count() / 1000.0;
                                    log().info("call command={} id={} duration_ms={:.1f} result={}", cmd, id, ms, o.result);
                                    if (auto c = weak.lock()) c->call_done(id, o);
                                  });
    return;
  }
  if (frame.kind == PageFrame::Kind::dialog) {
    const std::string& op = frame.name;
    if (op != "open" && op != "save") {
      log().info("dialog id={} result=REFUSED", id);
      refuse(fmt::format("Command plugin:dialog|{} not allowed by ACL", op));
      return;
    }
    json::Value options = std::move(frame.args);
    log().info("dialog op={} id={}", op, id);
    auto dialogs = server_->dialogs();
    std::weak_ptr<PageConnection> weak = weak_from_this();
    auto done = [weak, id](std::string answer) {
      if (auto c = weak.lock()) c->reply(id, Outcome{true, std::move(answer), "ok"});
    };
    if (!dialogs) {
      // Page-only mode: there is no window to open a dialog on; the page says so.
      reply(id, Outcome{false, R"({"code":"IO","message":"A file dialog needs the application window (this run has none): type the path where the field takes one."})", "IO"});
    } else {
      dialogs(op, std::move(options), done);
    }
    return;
  }
  refuse(fmt::format("unknown frame type {}", frame.type));
}

// The owner's handle: stopping on destruction; connections and the accept loop keep the
// server itself alive until they have finished.
class BridgeHandle final : public Bridge {
 public:
  explicit BridgeHandle(std::shared_ptr<BridgeServer> s) : s_(std::move(s)) {}
  ~BridgeHandle() override { s_->stop(); }
  std::uint16_t port() const override { return s_->port(); }
  std::string origin() const override { return s_->origin(); }
  std::string page_url() const override { return s_->page_url(); }
  void set_dialogs(DialogHandler d) override { s_->set_dialogs(std::move(d)); }
  void stop() override { s_->stop(); }

 private:
  std::shared_ptr<BridgeServer> s_;
};

}  // namespace

std::unique_ptr<Bridge> start_bridge(Runtime& runtime, CommandDispatcher& dispatcher, BridgeOptions options) {
  auto server = std::make_shared<BridgeServer>(runtime, dispatcher, std::move(options));
  server->start();
  return std::make_unique<BridgeHandle>(std::move(server));
}

std::string new_access_token() {
  unsigned char bytes[32];
  core::random_bytes(bytes, sizeof bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  security::wipe_memory(bytes, sizeof bytes);
  return out;
}

std::string content_security_policy(std::uint16_t port) {
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src ws://127.0.0.1:{}",
      port);
}

}  // namespace mvk::app
