// The page bridge from a separate WebSocket client on loopback: access checks before dispatch,
// the allow-list, argument errors, replies, and channel streaming under load with back-pressure.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "app/app_state.hpp"
#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "core/base64.hpp"
#include "core/session_event.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace mvk::app {
namespace {

// The bytes of the large output event number i: 70,000 bytes for every tenth, else 3,000.
std::string large_output(int i) { return std::string(i % 10 == 0 ? 70'000 : 3'000, static_cast<char>('a' + i % 26)); }

struct Harness {
  AppState state{nullptr, DefaultPaths{}, "/tmp"};
  Runtime runtime{2, 2};
  CommandDispatcher dispatcher{state, runtime.io()};
  std::unique_ptr<Bridge> bridge;
  std::atomic<int> calls{0};

  // `large`: the thread's output events are large (every tenth over 64 KiB of text) and fewer.
  // `tune` sets further options.
  explicit Harness(std::size_t queue_limit = 1 << 20, std::chrono::milliseconds stall = std::chrono::seconds(30), bool large = false,
                   const std::function<void(BridgeOptions&)>& tune = {}) {
    dispatcher.task("app_info", [this](Call&) -> Task {
      ++calls;
      co_return Reply(std::string(R"({"version":"1.0.0"})"));
    });
    // Streams `count` messages: half from the coroutine, half from a plain thread. The thread's
    // are output events built with head room, which the bridge frames in place.
    dispatcher.task("transfer_watch", [this, large](Call& call) -> Task {
      ++calls;
      ChannelPtr ch = call.args.channel("onEvent");
      const int kEach = large ? 1'000 : 50'000;
      // Joined by whoever lets go of it last (also when the run time stops first).
      std::shared_ptr<std::thread> t(new std::thread([ch, kEach, large] {
                                       for (int i = 0; i < kEach; ++i)
                                         ch->send_blocking(core::framed_output_event(large ? large_output(i) : std::to_string(i)));
                                     }),
                                     [](std::thread* p) {
                                       if (p->joinable()) p->join();
                                       delete p;
                                     });
      for (int i = 0; i < kEach; ++i) co_await ch->send("{\"task\":" + std::to_string(i) + ",\"pad\":\"" + std::string(40, 'x') + "\"}");
      // Joined off the worker: a task starts on the caller's thread (the page connection's), and
      // the thread may still need that connection to write before it can finish. The handle is
      // captured by reference: GCC 12 destroys a lambda temporary inside a co_await twice, which
      // dropped a by-value copy of it once too often (a use after free under AddressSanitizer).
      co_await run_blocking([&t] { t->join(); });
      ch->end();
      co_return null_reply();
    });
    BridgeOptions o;
    o.token = new_access_token();
    o.queue_limit = queue_limit;
    o.stall_timeout = stall;
    if (tune) tune(o);
    bridge = start_bridge(runtime, dispatcher, o);
    token = o.token;
  }
  ~Harness() {
    bridge->stop();
    runtime.stop();
  }
  std::string token;
};

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  http::status status = http::status::unknown;

  bool connect(std::uint16_t port, const std::string& host, const std::string& origin, const std::string& protocols) {
    tcp::resolver r(io);
    asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
      if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    }));
    websocket::response_type res;
    beast::error_code ec;
    ws.handshake(res, host, "/bridge", ec);
    status = res.result();
    return !ec;
  }
  void send(const std::string& text) { ws.write(asio::buffer(text)); }
  std::string last;  // the text of the frame next() read
  boost::json::object next() {
    beast::flat_buffer b;
    ws.read(b);
    last = beast::buffers_to_string(b.data());
    return boost::json::parse(last).as_object();
  }
  // The reply of call `id`, skipping channel frames.
  boost::json::object reply(std::int64_t id) {
    for (;;) {
      auto f = next();
      if (f["t"] == "reply" && f["id"].as_int64() == id) return f;
    }
  }
};

// A small frame (a key's echo after the reply to the key's call) must leave at once, not wait
// for the page to acknowledge the frame before it: the page's delayed acknowledgement held every
// echo for about 40 ms. The bridge's end of a page connection, found among this process's
// descriptors by the client's address, sends without delay.
TEST(Bridge, ThePageConnectionSendsEachFrameWithoutWaiting) {
  Harness h;
  const auto port = h.bridge->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  Client c;
  ASSERT_TRUE(c.connect(port, host, "http://" + host, "maravelkin.v1, token." + h.token));
  const auto client = c.ws.next_layer().local_endpoint();
  int found = 0, nodelay = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (fd <= 2 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != client.port() || fd == c.ws.next_layer().native_handle()) continue;
    ++found;
    int on = 0;
    socklen_t n = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &n), 0);
    nodelay += on != 0;
  }
  ::closedir(d);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(nodelay, 1);
}

TEST(Bridge, RefusesHandshakesWithoutTheRightTokenHostOrOrigin) {
  Harness h;
  const auto port = h.bridge->port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://" + host;
  const std::string good = "maravelkin.v1, token." + h.token;
  std::string wrong = h.token;
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    std::string host, origin, protocols;
  } cases[] = {
      {"no token", host, origin, "maravelkin.v1"},
      {"wrong token", host, origin, "maravelkin.v1, token." + wrong},
      {"short token", host, origin, "maravelkin.v1, token." + h.token.substr(0, 63)},
      {"token without protocol", host, origin, "token." + h.token},
      {"foreign origin", host, "http://evil.example", good},
      {"no origin", host, "", good},
      {"other port in origin", host, "http://127.0.0.1:1", good},
      {"wrong host", "localhost:" + std::to_string(port), origin, good},
      {"rebinding host", "evil.example", origin, good},
  };
  for (const auto& c : cases) {
    Client client;
    EXPECT_FALSE(client.connect(port, c.host, c.origin, c.protocols)) << c.what;
    EXPECT_TRUE(client.status == http::status::forbidden) << c.what << " " << static_cast<int>(client.status);
  }
  EXPECT_EQ(h.calls.load(), 0);

  Client ok;
  ASSERT_TRUE(ok.connect(port, host, origin, good));
  ok.send(R"({"t":"call","id":1,"cmd":"app_info","args":{}})");
  auto r = ok.reply(1);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["value"].as_object()["version"], "1.0.0");

  // One page connection at a time.
  Client second;
  EXPECT_FALSE(second.connect(port, host, origin, good));
}

TEST(Bridge, ServesThePageOnlyToItsOwnHostWithThePolicy) {
  Harness h;
  const auto port = h.bridge->port();
  auto get = [&](const std::string& host, const std::string& target) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    http::write(s, req);
    beast::flat_buffer b;
    http::response<http::string_body> res;
    http::read(s, b, res);
    return res;
  };
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto page = get(host, "/");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(std::string(page["Content-Security-Policy"]),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self' data:; connect-src ws://127.0.0.1:" + std::to_string(port));
  EXPECT_NE(page.body().find("id=\"root\""), std::string::npos);
  EXPECT_EQ(get(host, "/favicon.png")[http::field::content_type], "image/png");
  EXPECT_EQ(get(host, "/../etc/passwd").result(), http::status::not_found);
  EXPECT_EQ(get("evil.example", "/").result(), http::status::forbidden);
  EXPECT_EQ(get("localhost:" + std::to_string(port), "/index.html").result(), http::status::forbidden);
}

TEST(Bridge, AnswersRefusalsAndArgumentErrorsAsPlainText) {
  Harness h;
  const std::string host = "127.0.0.1:" + std::to_string(h.bridge->port());
  Client c;
  ASSERT_TRUE(c.connect(h.bridge->port(), host, "http://" + host, "maravelkin.v1, token." + h.token));
  struct Case {
    const char* frame;
    const char* error;  // JSON string expected as the error value
  } cases[] = {
      {R"({"t":"call","id":1,"cmd":"plugin:window|set_title","args":{}})", "Command plugin:window|set_title not allowed by ACL"},
      {R"({"t":"call","id":2,"cmd":"App_info","args":{}})", "Command App_info not allowed by ACL"},
      {R"({"t":"call","id":3,"cmd":"app_info ","args":{}})", "Command app_info  not allowed by ACL"},
      {R"({"t":"call","id":4,"cmd":"profile_delete","args":{}})", "command profile_delete missing required key profileId"},
      {R"({"t":"call","id":5,"cmd":"profile_delete","args":{"profileId":"nope"}})",
       "invalid args `profileId` for command `profile_delete`: invalid value, expected a UUID"},
      {R"({"t":"call","id":6,"cmd":"known_host_forget","args":{"host":"h","port":65536}})",
       "invalid args `port` for command `known_host_forget`: invalid value, expected u16"},
      {R"({"t":"call","id":7,"cmd":"ssh_connect","args":{"size":{}}})", "command ssh_connect missing required key profileId"},
      {R"({"t":"call","id":8,"cmd":"container_shell_command","args":{}})", "command container_shell_command missing required key target"},
      {R"({"t":"dialog","id":9,"op":"message","options":{}})", "Command plugin:dialog|message not allowed by ACL"},
  };
  for (const auto& k : cases) {
    c.send(k.frame);
    auto id = boost::json::parse(k.frame).as_object()["id"].as_int64();
    auto r = c.reply(id);
    EXPECT_EQ(r["ok"], false) << k.frame;
    EXPECT_EQ(r["error"], k.error) << k.frame << " got " << boost::json::serialize(r["error"]);
  }
  // A command whose handler is not built yet answers an AppError.
  c.send(R"({"t":"call","id":20,"cmd":"tunnel_list","args":{"profileId":"9b2f3f1e-8d2c-4f7a-9a39-6f2d1c0e4b11"}})");
  auto r = c.reply(20);
  EXPECT_EQ(boost::json::serialize(r["error"]), R"({"code":"INTERNAL","message":"`tunnel_list` is not available in this build"})");
  // Without a window, a dialog is refused with words for the person.
  c.send(R"({"t":"dialog","id":21,"op":"open","options":{"multiple":true}})");
  r = c.reply(21);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"].at("message"), "A file dialog needs the application window (this run has none): type the path where the field takes one.");
  EXPECT_EQ(h.calls.load(), 0);
}

TEST(Bridge, ChannelMessagesArriveCompleteAndInOrderUnderLoad) {
  // A small queue, so senders wait for room most of the time. The page reads all the while: no
  // stall time-out may cut it, however slowly a loaded machine lets it read (the time-out has a
  // test of its own).
  Harness h(64 * 1024, std::chrono::minutes(10));
  const std::string host = "127.0.0.1:" + std::to_string(h.bridge->port());
  Client c;
  ASSERT_TRUE(c.connect(h.bridge->port(), host, "http://" + host, "maravelkin.v1, token." + h.token));
  c.send(R"({"t":"call","id":1,"cmd":"transfer_watch","args":{"onEvent":7}})");
  std::int64_t expected_seq = 0, next_task = 0, next_thread = 0;
  bool replied = false, ended = false;
  while (!ended || !replied) {
    auto f = c.next();
    if (f["t"] == "msg") {
      ASSERT_EQ(f["ch"].as_int64(), 7);
      ASSERT_EQ(f["seq"].as_int64(), expected_seq++);
      auto& d = f["data"].as_object();
      if (auto* t = d.if_contains("task")) {
        ASSERT_EQ(t->as_int64(), next_task++);
      } else {
        // Framed in place: exactly the frame, none of the head room left in front.
        ASSERT_EQ(c.last, R"({"t":"msg","ch":7,"seq":)" + std::to_string(expected_seq - 1) +
                              R"(,"data":{"type":"output","data":")" + core::base64_encode(std::to_string(next_thread++)) +
                              R"("}})");
      }
    } else if (f["t"] == "end") {
      EXPECT_EQ(f["count"].as_int64(), 100'000);
      ended = true;
    } else if (f["t"] == "reply") {
      EXPECT_EQ(f["ok"], true);
      replied = true;
    }
  }
  EXPECT_EQ(expected_seq, 100'000);
  EXPECT_EQ(next_task, 50'000);
  EXPECT_EQ(next_thread, 50'000);
}

TEST(Bridge, APageThatStopsReadingIsHeldBackThenDisconnected) {
  Harness h(64 * 1024, std::chrono::milliseconds(300));
  const std::string host = "127.0.0.1:" + std::to_string(h.bridge->port());
  Client c;
  ASSERT_TRUE(c.connect(h.bridge->port(), host, "http://" + host, "maravelkin.v1, token." + h.token));
  c.send(R"({"t":"call","id":1,"cmd":"transfer_watch","args":{"onEvent":7}})");
  // Never read: the output fills the socket and the queue, no frame leaves for the stall
  // time-out, and the core hangs up (seen as the peer's end of the stream).
  pollfd p{c.ws.next_layer().native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the stuck page was not disconnected";
  EXPECT_TRUE(p.revents & (POLLRDHUP | POLLHUP));
  // The next page is served.
  bool connected = false;
  for (int i = 0; i < 3000 && !connected; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // until the old page is released
    Client attempt;
    connected = attempt.connect(h.bridge->port(), host, "http://" + host, "maravelkin.v1, token." + h.token);
    if (connected) {
      attempt.send(R"({"t":"call","id":2,"cmd":"app_info","args":{}})");
      EXPECT_EQ(attempt.reply(2)["ok"], true);
    }
  }
  EXPECT_TRUE(connected);
}

// Queues `frames` progress messages of 64 KiB on channel 3 for the page (more than the sockets
// between it and the bridge hold) and returns once they are queued.
void queue_progress(Harness& h, Client& c, int frames) {
  auto queued = std::make_shared<std::promise<void>>();
  h.dispatcher.task("update_install", [queued, frames](Call& call) -> Task {
    ChannelPtr ch = call.args.channel("onProgress");
    for (int i = 0; i < frames; ++i) co_await ch->send("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(64 * 1024, 'p') + "\"}");
    queued->set_value();
    co_return null_reply();
  });
  const std::string host = "127.0.0.1:" + std::to_string(h.bridge->port());
  ASSERT_TRUE(c.connect(h.bridge->port(), host, "http://" + host, "maravelkin.v1, token." + h.token));
  c.send(R"({"t":"call","id":1,"cmd":"update_install","args":{"onProgress":3}})");
  queued->get_future().wait();
}

// Options under which stopping waits `idle` for the next frame to leave, ten minutes in all.
std::function<void(BridgeOptions&)> stop_waits(std::chrono::milliseconds idle) {
  return [idle](BridgeOptions& o) {
    o.stop_idle = idle;
    o.stop_limit = std::chrono::minutes(10);
  };
}

// Reads the progress messages until the connection ends; how many came (in order).
int read_progress_to_end(Client& c) {
  int seen = 0;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer b;
    c.ws.read(b, ec);
    if (ec) return seen;
    auto f = boost::json::parse(beast::buffers_to_string(b.data())).as_object();
    if (f["t"] == "msg") {
      EXPECT_EQ(f["data"].as_object()["n"].as_int64(), seen++);
    }
  }
}

// What is queued for the page when the application quits still reaches it (an update's last
// progress before the installer takes over): stopping the bridge waits for the queue to leave
// while the page reads, however slowly (the waits here are longer than any loaded machine takes).
TEST(Bridge, FramesQueuedWhenItStopsReachThePageFirst) {
  Harness h(64 << 20, std::chrono::seconds(30), false, stop_waits(std::chrono::minutes(10)));
  constexpr int kFrames = 100;
  Client c;
  ASSERT_NO_FATAL_FAILURE(queue_progress(h, c, kFrames));
  // Not read yet: more than the socket holds is still queued when the bridge is told to stop.
  std::thread stopping([&] { h.bridge->stop(); });
  // A page that is never told the core went away would read for ever: a bound, then a failure.
  std::atomic<bool> finished{false}, gave_up{false};
  std::thread bound([&, fd = c.ws.next_layer().native_handle()] {
    for (int i = 0; i < 12'000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!finished) {
      gave_up = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  });
  const int seen = read_progress_to_end(c);
  finished = true;
  bound.join();
  stopping.join();
  EXPECT_EQ(seen, kFrames);
  EXPECT_FALSE(gave_up) << "the page was not told that the bridge stopped";
}

// The application quits also when its page does not read: once no frame has left for the idle
// time, stopping gives up what is queued and tells the page.
TEST(Bridge, StoppingGivesUpOnAPageThatDoesNotRead) {
  Harness h(64 << 20, std::chrono::seconds(30), false, stop_waits(std::chrono::milliseconds(300)));
  constexpr int kFrames = 200;
  Client c;
  ASSERT_NO_FATAL_FAILURE(queue_progress(h, c, kFrames));
  auto stopped = std::async(std::launch::async, [&] { h.bridge->stop(); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "stopping waited for a page that does not read";
  // The page then finds the end after what had reached its socket, which is not all.
  EXPECT_LT(read_progress_to_end(c), kFrames);
}

// The bridge writes many queued frames in one gathered write, and the WebSocket's own control
// frames (here the pongs to the page's pings) take turns with them. Read below the WebSocket:
// every message must be one whole, unfragmented text frame, every pong whole between them.
TEST(Bridge, QueuedFramesLeaveWholeAndUnfragmentedWithPongsBetweenThem) {
  Harness h(256 * 1024, std::chrono::seconds(30), true);
  const std::string host = "127.0.0.1:" + std::to_string(h.bridge->port());
  Client c;
  ASSERT_TRUE(c.connect(h.bridge->port(), host, "http://" + host, "maravelkin.v1, token." + h.token));
  c.send(R"({"t":"call","id":1,"cmd":"transfer_watch","args":{"onEvent":7}})");
  auto& sock = c.ws.next_layer();
  std::string in;
  auto need = [&](std::size_t n) {
    while (in.size() < n) {
      char b[65536];
      const std::size_t k = sock.read_some(asio::buffer(b));
      in.append(b, k);
    }
  };
  std::int64_t seq = 0, next_task = 0, next_thread = 0;
  int pings = 0, pongs = 0;
  bool replied = false, ended = false;
  while (!ended || !replied || pongs < pings) {
    need(2);
    const auto b0 = static_cast<unsigned char>(in[0]), b1 = static_cast<unsigned char>(in[1]);
    ASSERT_EQ(b1 & 0x80, 0) << "a server frame is never masked";
    std::size_t len = b1 & 0x7f, head = 2;
    if (len >= 126) {
      head += len == 126 ? 2 : 8;
      need(head);
      std::size_t l = 0;
      for (std::size_t i = 2; i < head; ++i) l = (l << 8) | static_cast<unsigned char>(in[i]);
      len = l;
    }
    need(head + len);
    const std::string payload = in.substr(head, len);
    in.erase(0, head + len);
    if (b0 == 0x8A) {  // a pong, whole
      ++pongs;
      continue;
    }
    ASSERT_EQ(b0, 0x81) << "every message is one final text frame";
    auto f = boost::json::parse(payload).as_object();
    if (f["t"] == "reply") {
      EXPECT_EQ(f["ok"], true);
      replied = true;
      continue;
    }
    if (f["t"] == "end") {
      EXPECT_EQ(f["count"].as_int64(), seq);
      ended = true;
      continue;
    }
    ASSERT_EQ(f["seq"].as_int64(), seq++);
    auto& d = f["data"].as_object();
    if (auto* t = d.if_contains("task")) ASSERT_EQ(t->as_int64(), next_task++);
    else ASSERT_EQ(d["data"].as_string(), core::base64_encode(large_output(static_cast<int>(next_thread++))));
    if (!ended && seq % 50 == 0) {
      c.ws.ping({});
      ++pings;
    }
  }
  EXPECT_EQ(next_thread, 1'000);
  EXPECT_EQ(next_task, 1'000);
  EXPECT_GT(pings, 10);
}

}  // namespace
}  // namespace mvk::app
