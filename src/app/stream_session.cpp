// Serial and Telnet sessions: the Telnet task on the run time and the two serial threads.
#include "app/stream_session.hpp"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "app/app_state.hpp"
#include "app/runtime.hpp"
#include "core/net_tools.hpp"
#include "core/session_event.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "security/redact.hpp"
#include "terminal/named_thread.hpp"
#include "terminal/telnet.hpp"

namespace mvk::app {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

spdlog::logger& stream_log() { return platform::module_logger("maravelkin_desktop_lib::stream_session"); }

void post_event(Channel& events, const core::SessionEvent& e) { (void)events.post(core::serialize_session_event(e)); }

// --- Telnet ----------------------------------------------------------------------------------

constexpr std::size_t kTelnetReadBuffer = 16384;
// Negotiation answers waiting for the writer; past this the reader pauses until they are out.
constexpr std::size_t kMaxPendingReplies = 65536;

// The system's text of a connection or resolution failure.
std::string connect_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category())
    return platform::os_error_text(std::error_code(ec.value(), std::system_category()));
  return ec.message();
}

// One connected Telnet session: a reader (server to page), a writer (everything to the server)
// and a pump (the input queue to the writer), all on one strand, sharing this state without
// locks. The reader never writes and never waits for the writer, so a write that the server is
// slow to take never stops the server's output from being read.
struct TelnetPipes {
  tcp::socket& socket;
  Channel& events;
  std::optional<session_log::SessionLog>& log;
  InputQueue& input;
  terminal::TelnetNegotiator negotiator;
  std::vector<std::uint8_t> opening;        // written before anything else

  std::vector<std::uint8_t> replies;        // answers from the reader, in order
  std::optional<SessionInput> next_input;   // taken from the queue, not yet written
  bool input_closed = false, ended = false;
  bool closing = false, writing = false;
  asio::cancellation_signal write_cancel;
  asio::steady_timer writer_wake, reader_wake, pump_wake;

  TelnetPipes(tcp::socket& s, Channel& e, std::optional<session_log::SessionLog>& l, InputQueue& in,
              core::TerminalSize size)
      : socket(s), events(e), log(l), input(in), negotiator(size),
        opening(terminal::telnet_initial_options(negotiator)), writer_wake(s.get_executor()),
        reader_wake(s.get_executor()), pump_wake(s.get_executor()) {}

  static asio::awaitable<void> sleep(asio::steady_timer& t) {
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  static asio::awaitable<bool> cancelled() {
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() != asio::cancellation_type::none;
  }

  asio::awaitable<bool> write_all(const std::vector<std::uint8_t>& bytes) {
    // Once the session is closed, what the server does not take at once is not waited for.
    if (closing) asio::post(socket.get_executor(), [this] { give_up_write(); });
    writing = true;
    auto [ec, n] = co_await asio::async_write(
        socket, asio::buffer(bytes), asio::bind_cancellation_slot(write_cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    writing = false;
    co_return !ec && n == bytes.size();
  }
  void give_up_write() {
    if (writing) write_cancel.emit(asio::cancellation_type::terminal);
  }
  // session_close: InputClose waits in the queue behind the input before it, which a server
  // that stopped reading would never take.
  void on_close() {
    closing = true;
    give_up_write();
  }

  asio::awaitable<void> reader() {
    std::vector<std::uint8_t> buffer(kTelnetReadBuffer);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec || n == 0 || ended) break;
      auto out = terminal::telnet_negotiate(negotiator, {buffer.data(), n});
      if (!out.data.empty()) {
        std::string_view text(reinterpret_cast<const char*>(out.data.data()), out.data.size());
        (void)co_await events.send(core::serialize_output_event(text));
        if (log) log->send(std::move(out.data));
      }
      if (!out.reply.empty()) {
        replies.insert(replies.end(), out.reply.begin(), out.reply.end());
        writer_wake.cancel();
        while (replies.size() > kMaxPendingReplies && !ended) {
          co_await sleep(reader_wake);
          if (co_await cancelled()) co_return;
        }
      }
    }
    ended = true;
    writer_wake.cancel();
  }

  asio::awaitable<void> pump() {
    while (!ended) {
      while (next_input && !ended) {
        co_await sleep(pump_wake);
        if (co_await cancelled()) co_return;
      }
      if (ended) break;
      auto msg = co_await input.receive();
      if (!msg) {
        input_closed = true;
        writer_wake.cancel();
        co_return;
      }
      next_input = std::move(*msg);
      writer_wake.cancel();
    }
  }

  // Writes one input message; false ends the session.
  asio::awaitable<bool> write_input(SessionInput msg) {
    if (auto* bytes = std::get_if<InputBytes>(&msg)) {
      std::vector<std::uint8_t> wire;
      terminal::append_escaped_output(
          wire, {reinterpret_cast<const std::uint8_t*>(bytes->bytes.data()), bytes->bytes.size()});
      std::string().swap(bytes->bytes);
      co_return co_await write_all(wire);
    }
    if (auto* resize = std::get_if<InputResize>(&msg)) {
      negotiator.window_size = {resize->cols, resize->rows};
      if (negotiator.local(terminal::kOptNaws)) co_return co_await write_all(terminal::telnet_naws(resize->cols, resize->rows));
      co_return true;
    }
    co_return false;  // InputClose
  }

  asio::awaitable<void> writer() {
    if (co_await write_all(opening)) {
      for (;;) {
        if (ended) break;
        if (!replies.empty()) {
          auto out = std::exchange(replies, {});
          reader_wake.cancel();
          if (!co_await write_all(out)) break;
          continue;
        }
        if (next_input) {
          SessionInput msg = std::move(*next_input);
          next_input.reset();
          pump_wake.cancel();
          if (!co_await write_input(std::move(msg))) break;
          continue;
        }
        if (input_closed) break;
        co_await sleep(writer_wake);
        if (co_await cancelled()) break;
      }
    }
    ended = true;
    reader_wake.cancel();
    pump_wake.cancel();
  }
};

struct TelnetTask {
  AppState& state;
  TelnetStart s;
  std::string endpoint;
  std::shared_ptr<void> hold;  // keeps quit waiting while the task runs

  // Resolves and connects; the error text, or none once the socket stands.
  asio::awaitable<std::optional<std::string>> connect(tcp::socket& socket) {
    tcp::resolver resolver(socket.get_executor());
    boost::system::error_code ec;
    // The target check takes an IPv6 address in brackets as well; the lookup takes it without.
    const std::string name(core::strip_host_brackets(s.host));
    auto results = co_await resolver.async_resolve(name, std::to_string(s.port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return connect_error_text(ec);
    if (results.empty()) co_return std::string("could not resolve to any address");
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return connect_error_text(ec);
    co_return std::nullopt;
  }

  asio::awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    post_event(*s.events, core::session_event::State{core::ConnectionState::Connecting});
    tcp::socket socket(ex);
    asio::steady_timer deadline(ex);
    deadline.expires_after(s.connect_limit);
    auto raced = co_await (connect(socket) || deadline.async_wait(asio::use_awaitable));
    std::optional<core::session_event::Failed> failed;
    if (raced.index() == 1) {
      failed = core::session_event::Failed{core::SessionErrorCode::ConnectTimeout,
                                           endpoint + ": no answer within " + limit_text()};
    } else if (auto& err = std::get<0>(raced)) {
      failed = core::session_event::Failed{core::SessionErrorCode::ConnectFailed, endpoint + ": " + *err};
    }
    if (failed) {
      failed->message = security::redact_secrets(failed->message);
      post_event(*s.events, *failed);
      finish();
      co_return;
    }

    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    stream_log().info("telnet connected endpoint={}", endpoint);
    post_event(*s.events, core::session_event::State{core::ConnectionState::Ready});
    post_event(*s.events, core::session_event::Notice{"Connected to " + endpoint + " over Telnet. Telnet is not encrypted."});

    TelnetPipes pipes(socket, *s.events, s.log, *s.input, s.size);
    auto alive = std::make_shared<TelnetPipes*>(&pipes);
    s.ending->listen([weak = std::weak_ptr<TelnetPipes*>(alive), ex] {
      asio::post(ex, [weak] {
        if (auto p = weak.lock()) (*p)->on_close();
      });
    });
    co_await (pipes.reader() || pipes.writer() || pipes.pump());
    s.ending->listen(nullptr);
    alive.reset();

    socket.shutdown(tcp::socket::shutdown_send, ignored);
    stream_log().info("telnet closed endpoint={}", endpoint);
    post_event(*s.events, core::session_event::Exited{std::nullopt});
    socket.close(ignored);
    finish();
  }

  std::string limit_text() const {
    auto ms = s.connect_limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  }

  // The input queue closes (writers waiting for room fail), the log ends, the entry goes.
  void finish() {
    s.input->close();
    s.log.reset();
    if (auto entry = state.sessions.remove_session(s.id)) (void)entry;
  }
};

// --- serial ----------------------------------------------------------------------------------

constexpr std::size_t kSerialReadBuffer = 4096;

ThreadStarter& thread_starter() {
  static ThreadStarter starter = terminal::start_named_thread;
  return starter;
}

// What the two serial threads share besides the port.
struct SerialControl {
  std::atomic<bool> stop{false};
  std::atomic<bool> abandoned{false};  // the session never opened: the reader reports nothing
  std::promise<void> reader_done;
};

struct SerialReader {
  AppState& state;
  core::Uuid id;
  std::string summary;
  ChannelPtr events;
  std::optional<session_log::SessionLog> log;
  platform::SerialPort port;
  std::shared_ptr<SerialControl> control;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<void> hold;

  void run() {
    std::vector<std::uint8_t> buffer(kSerialReadBuffer);
    while (!control->stop.load()) {
      auto r = port.read(buffer);
      using S = platform::SerialPort::ReadStatus;
      if (r.status == S::Timeout || r.status == S::Interrupted) continue;
      if (r.status == S::Failed) {
        post_event(*events, core::session_event::Notice{"Serial port error: " + r.error});
        break;
      }
      if (r.count == 0) continue;
      (void)events->send_blocking(
          core::serialize_output_event({reinterpret_cast<const char*>(buffer.data()), r.count}));
      if (log) log->send(std::span<const std::uint8_t>(buffer.data(), r.count));
    }
    control->stop.store(true);
    port = {};
    if (control->abandoned.load()) {
      log.reset();
      control->reader_done.set_value();
      return;
    }
    stream_log().info("serial session ended port={}", summary);
    // The entry goes before the page hears of the end; the queue closes so the writer ends and
    // no write waits for room any more.
    state.sessions.remove_session(id);
    input->close();
    post_event(*events, core::session_event::Exited{std::nullopt});
    log.reset();
    control->reader_done.set_value();
  }
};

struct SerialWriter {
  platform::SerialPort port;
  std::shared_ptr<SerialControl> control;
  std::shared_ptr<InputQueue> input;
  std::shared_ptr<StreamEnding> ending;
  std::shared_ptr<void> hold;

  // The next message, waited for on this thread; none once the queue is closed.
  std::optional<SessionInput> receive() {
    auto q = input;
    auto next = asio::co_spawn(Runtime::current()->io(), [q]() { return q->receive(); }, asio::use_future);
    try {
      return next.get();
    } catch (...) {
      return std::nullopt;
    }
  }

  void run() {
    bool closed_by_reader = false;
    for (;;) {
      auto msg = receive();
      if (!msg) {
        closed_by_reader = true;  // the queue was closed (the reader ended, or the entry went)
        break;
      }
      if (auto* bytes = std::get_if<InputBytes>(&*msg)) {
        std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes->bytes.data()),
                                           bytes->bytes.size());
        // A line held back gives up once either side has ended or the user has closed the session.
        auto give_up = [this] { return control->stop.load() || ending->fired(); };
        if (!port.write_all(data, give_up) || !port.flush()) break;
      } else if (std::holds_alternative<InputClose>(*msg)) {
        break;
      }
      if (control->stop.load()) break;
    }
    control->stop.store(true);
    port = {};
    // Writes that wait for room fail from now on; the reader ends within one read time-out.
    if (!closed_by_reader) input->close();
  }
};

}  // namespace

void StreamEnding::fire() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (fired_.exchange(true)) return;
    fn = fn_;
  }
  if (fn) fn();
}

void StreamEnding::listen(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    fn_ = fn;
    if (!fired_.load()) return;
  }
  if (fn) fn();
}

std::string telnet_endpoint(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

std::optional<session_log::SessionLog> open_stream_session_log(const AppState& state, const std::string& stem,
                                                               const std::string& title, std::uint16_t width,
                                                               std::uint16_t height) {
  const auto settings = settings_snapshot(state);
  if (!settings.logging.log_all_sessions) return std::nullopt;
  std::filesystem::path folder = settings.logging.session_log_dir ? std::filesystem::path(*settings.logging.session_log_dir)
                                                                  : state.paths.session_log_dir;
  auto started = session_log::start_session_log(folder, stem, title, width, height);
  if (!started) {
    stream_log().warn("session log unavailable error={}", platform::os_error_text(started.error()));
    return std::nullopt;
  }
  return std::move(*started);
}

void emit_logging_event(Channel& events, const std::optional<session_log::SessionLog>& log) {
  if (!log) return;
  post_event(events, core::session_event::Logging{log->log_path().string()});
}

void start_telnet_session(AppState& state, TelnetStart start) {
  auto task = std::make_shared<TelnetTask>(TelnetTask{state, std::move(start), {}, state.sessions.hold()});
  task->endpoint = telnet_endpoint(task->s.host, task->s.port);
  auto strand = asio::make_strand(Runtime::current()->io().get_executor());
  asio::co_spawn(
      strand,
      [task]() -> asio::awaitable<void> {
        try {
          co_await task->run();
        } catch (const std::exception& e) {
          stream_log().error("telnet session failed endpoint={} error={}", task->endpoint, e.what());
          post_event(*task->s.events, core::session_event::Exited{std::nullopt});
          task->finish();
        }
      },
      asio::detached);
}

void set_thread_starter(ThreadStarter starter) {
  thread_starter() = starter ? std::move(starter) : ThreadStarter(terminal::start_named_thread);
}

std::optional<std::string> start_serial_threads(AppState& state, SerialStart start) {
  auto control = std::make_shared<SerialControl>();
  auto reader_done = control->reader_done.get_future();
  auto reader = std::make_shared<SerialReader>(SerialReader{state, start.id, start.summary, start.events,
                                                            std::move(start.log), std::move(start.reader_port),
                                                            control, start.input, state.sessions.hold()});
  if (auto err = thread_starter()("serial-reader", [reader] { reader->run(); })) return err;
  auto writer = std::make_shared<SerialWriter>(
      SerialWriter{std::move(start.writer_port), control, start.input, start.ending, state.sessions.hold()});
  if (auto err = thread_starter()("serial-writer", [writer] { writer->run(); })) {
    // The reader is stopped, and has let go of the port and the log, before the caller reports
    // the failure: nothing of the session reads the line or talks to the page afterwards.
    control->abandoned.store(true);
    control->stop.store(true);
    reader.reset();
    reader_done.wait();
    return err;
  }
  return std::nullopt;
}

std::string serial_line_summary(const core::SerialConfig& c) {
  static constexpr char kParity[] = "NOE";
  return c.port + " \xC2\xB7 " + std::to_string(c.baud_rate) + " " + std::to_string(c.data_bits) +
         kParity[static_cast<int>(c.parity)] + std::to_string(c.stop_bits);
}

}  // namespace mvk::app
