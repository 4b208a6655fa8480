#include "app/bridge.hpp"
#include "app/bridge_frame.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
#include "app/runtime.hpp"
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

class PageConnection;

class ChannelImpl final : public Channel {
 public:
  ChannelImpl(std::weak_ptr<PageConnection> conn, long id) : conn_(std::move(conn)), id_(id) {}
  ~ChannelImpl() override { end(); }

  asio::awaitable<bool> send(std::string json) override;
  bool send_blocking(std::string json) override;
  bool post(std::string json) override;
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
  PageConnection(beast::tcp_stream&& stream, std::shared_ptr<BridgeServer> server, std::size_t limit)
      : ws_(std::move(stream)), server_(std::move(server)), limit_(limit) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }
  asio::awaitable<void> run_handshake(http::request<http::string_body> req);

  // Queues one frame without waiting for room. False once closed.
  bool enqueue(std::string frame) {
    std::lock_guard lock(mu_);
    return enqueue_locked(Frame{std::move(frame), 0});
  }
  bool push_message(ChannelImpl& ch, std::string&& data) {
    std::lock_guard lock(mu_);
    if (closed_ || ch.ended) return false;
    return enqueue_locked(frame_message(std::move(data), ch.id(), ch.next_seq++));
  }
  void end_channel(ChannelImpl& ch) {
    std::lock_guard lock(mu_);
    if (ch.ended) return;
    ch.ended = true;
    if (!closed_) enqueue_locked(Frame{fmt::format(R"({{"t":"end","ch":{},"count":{}}})", ch.id(), ch.next_seq), 0});
    auto it = channels_.find(ch.id());
    if (it != channels_.end() && it->second.lock().get() == &ch) channels_.erase(it);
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

  ChannelPtr channel(long id) {
    std::lock_guard lock(mu_);
    auto& slot = channels_[id];
    if (auto existing = slot.lock()) return existing;
    auto ch = std::make_shared<ChannelImpl>(weak_from_this(), id);
    slot = ch;
    return ch;
  }

  void close() {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      channels_.clear();
      waiters.swap(waiters_);
    }
    room_.notify_all();
    for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
  }

 private:
  bool enqueue_locked(Frame frame) {
    if (closed_) return false;
    queued_ += frame.size();
    queue_.push_back(std::move(frame));
    if (!writing_) {
      writing_ = true;
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
    }
    return true;
  }

  void write_next() {
    {
      std::lock_guard lock(mu_);
      if (closed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(current_.text.data() + current_.start, current_.size()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_written(ec);
    });
  }

  void on_written(beast::error_code ec) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
      std::lock_guard lock(mu_);
      queued_ -= std::min(queued_, current_.size());
      if (queued_ < limit_) waiters.swap(waiters_);
    }
    current_ = Frame{};
    room_.notify_all();
    for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
    if (ec) {
      close();
      return;
    }
    write_next();
  }

  void handle(std::string& text);
  void reply(std::int64_t id, const Outcome& outcome);

  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<BridgeServer> server_;
  std::size_t limit_;

  std::mutex mu_;
  std::condition_variable room_;
  std::deque<Frame> queue_;
  std::size_t queued_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  Frame current_;
  std::map<long, std::weak_ptr<ChannelImpl>> channels_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

asio::awaitable<bool> ChannelImpl::send(std::string json) {
  auto c = conn_.lock();
  if (!c) co_return false;
  if (!co_await c->wait_room()) co_return false;
  co_return c->push_message(*this, std::move(json));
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
      : rt_(rt), dispatcher_(d), opt_(std::move(opt)), acceptor_(rt.io()) {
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
    std::shared_ptr<PageConnection> c;
    {
      std::lock_guard lock(mu_);
      c = active_.lock();
    }
    if (c) c->close();
  }

  CommandDispatcher& dispatcher() { return dispatcher_; }
  DialogHandler dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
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

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor_.async_accept(asio::make_strand(rt_.io()),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor_.is_open()) co_return;
        continue;
      }
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
    }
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

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
      for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(16 * 1024);
        parser.body_limit(64 * 1024);
        stream.expires_after(std::chrono::seconds(30));
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        auto req = parser.release();
        stream.expires_never();
        if (req[http::field::host] != host_) {
          co_await http::async_write(stream, plain(req, http::status::forbidden, "forbidden host"), asio::use_awaitable);
          break;
        }
        if (websocket::is_upgrade(req)) {
          if (auto why = refusal(req); !why.empty()) {
            log().warn("page connection refused reason={}", why);
            co_await http::async_write(stream, plain(req, why == "not found" ? http::status::not_found : http::status::forbidden, why),
                                       asio::use_awaitable);
            break;
          }
          auto conn = std::make_shared<PageConnection>(std::move(stream), shared_from_this(), opt_.queue_limit);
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
    log().info("page connected");
    for (;;) {
      beast::flat_buffer buffer;
      co_await ws_.async_read(buffer, asio::use_awaitable);
      std::string text = beast::buffers_to_string(buffer.data());
      for (auto b : beast::buffers_range(buffer.data())) security::wipe_memory(b.data(), b.size());
      handle(text);
      security::wipe_string(text);
    }
  } catch (const std::exception&) {
  }
  close();
  server_->released(this);
  log().info("page disconnected");
}

void PageConnection::reply(std::int64_t id, const Outcome& o) {
  std::string frame = fmt::format(R"({{"t":"reply","id":{},"ok":{},"{}":)", id, o.ok ? "true" : "false",
                                  o.ok ? "value" : "error");
  frame.append(o.json);
  frame.push_back('}');
  enqueue(std::move(frame));
}

void PageConnection::handle(std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) {
    log().warn("malformed frame");
    return;
  }
  auto& frame = parsed->as_object();
  const auto* id_v = frame.if_contains("id");
  const auto* t_v = frame.if_contains("t");
  if (!id_v || !id_v->is_int64() || !t_v || !t_v->is_string()) {
    log().warn("malformed frame");
    json::wipe_strings(*parsed);
    return;
  }
  const std::int64_t id = id_v->get_int64();
  const std::string type(t_v->get_string());
  auto refuse = [&](std::string text) {
    std::string quoted;
    json::append_quoted(quoted, text);
    reply(id, Outcome{false, std::move(quoted), "REFUSED"});
  };

  if (type == "call") {
    const auto* cmd_v = frame.if_contains("cmd");
    std::string cmd = cmd_v && cmd_v->is_string() ? std::string(cmd_v->get_string()) : std::string();
    if (!find_command(cmd)) {
      // Only the command table is reachable; the name is not logged (it is the page's text).
      log().info("call id={} result=REFUSED", id);
      refuse(fmt::format("Command {} not allowed by ACL", cmd));
      json::wipe_strings(*parsed);
      return;
    }
    json::Value args;
    if (auto* a = frame.if_contains("args")) args = std::move(*a);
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
    server_->dispatcher().dispatch(cmd, std::move(args), resolver,
                                  [weak, id, cmd, started](Outcome o) {
                                    const auto ms = std::chrono::duration_cast<std::chrono::microseconds>(
                                                        std::chrono::steady_clock::now() - started)
                                                        .count() / 1000.0;
                                    log().info("call command={} id={} duration_ms={:.1f} result={}", cmd, id, ms, o.result);
                                    if (auto c = weak.lock()) c->reply(id, o);
                                  });
    json::wipe_strings(*parsed);
    return;
  }
  if (type == "dialog") {
    const auto* op_v = frame.if_contains("op");
    std::string op = op_v && op_v->is_string() ? std::string(op_v->get_string()) : std::string();
    if (op != "open" && op != "save") {
      log().info("dialog id={} result=REFUSED", id);
      refuse(fmt::format("Command plugin:dialog|{} not allowed by ACL", op));
      return;
    }
    json::Value options;
    if (auto* o = frame.if_contains("options")) options = std::move(*o);
    log().info("dialog op={} id={}", op, id);
    auto dialogs = server_->dialogs();
    std::weak_ptr<PageConnection> weak = weak_from_this();
    auto done = [weak, id](std::string answer) {
      if (auto c = weak.lock()) c->reply(id, Outcome{true, std::move(answer), "ok"});
    };
    if (!dialogs) done("null");
    else dialogs(op, std::move(options), done);
    return;
  }
  refuse(fmt::format("unknown frame type {}", type));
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
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the system random source failed");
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
