// Telnet sessions against busybox telnetd and serial sessions against socat pseudo-terminal
// pairs, driven through the command dispatcher as the page drives them.
#include "app/stream_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_state.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/test_channel.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "storage/storage.hpp"

namespace mvk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page's end of an onEvent channel: control messages kept in order, output decoded as it
// arrives.
class Events final : public CollectingChannel {
 public:
  std::vector<std::string> controls() {
    std::lock_guard lock(mu_);
    return controls_;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  std::size_t output_size() {
    std::lock_guard lock(mu_);
    return output_.size();
  }
  // Waits until a control message contains `text`.
  bool wait_control(const std::string& text, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& m : controls_)
        if (m.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Waits until the output from `from` on contains `text`.
  bool wait_output(const std::string& text, std::size_t from = 0, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return output_.find(text, from) != std::string::npos; });
  }

 private:
  bool push(std::string json) override {
    auto v = *core::json::parse(json);
    std::lock_guard lock(mu_);
    if (v.as_object().at("type") == "output")
      output_ += *core::base64_decode(std::string(v.as_object().at("data").as_string()));
    else
      controls_.push_back(std::move(json));
    cv_.notify_all();
    return true;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> controls_;
  std::string output_;
};

struct StreamFixture : ::testing::Test {
  peers::TempDir tmp;
  std::unique_ptr<AppState> state;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::shared_ptr<Events> events = std::make_shared<Events>();

  void SetUp() override {
    auto storage = storage::open_storage(tmp.file("maravelkin.db"));
    ASSERT_TRUE(storage);
    state = std::make_unique<AppState>(*storage, DefaultPaths{tmp.file("downloads"), tmp.file("session-logs")},
                                       tmp.path, nullptr);
    runtime = std::make_unique<Runtime>(2, 2);
    dispatcher = std::make_unique<CommandDispatcher>(*state, runtime->io());
    register_all_commands(*dispatcher);
  }
  void TearDown() override {
    set_thread_starter(nullptr);
    runtime->stop();
  }

  // Calls a command with `onEvent` bound to `events`; waits for its outcome.
  Outcome call(std::string_view name, const std::string& args) {
    std::promise<Outcome> done;
    auto outcome = done.get_future();
    auto ch = events;
    EXPECT_TRUE(dispatcher->dispatch(name, *core::json::parse(args), [ch](long) -> ChannelPtr { return ch; },
                                     [&](Outcome o) { done.set_value(std::move(o)); }));
    return outcome.get();
  }
  static std::string id_of(const Outcome& o) { return std::string(core::json::parse(o.json)->as_string()); }
  Outcome write(const std::string& id, std::string_view bytes) {
    return call("session_write", R"({"sessionId":")" + id + R"(","data":")" + core::base64_encode(bytes) + R"("})");
  }
  Outcome close(const std::string& id) { return call("session_close", R"({"sessionId":")" + id + R"("})"); }
  Outcome resize(const std::string& id, int cols, int rows) {
    return call("session_resize", R"({"sessionId":")" + id + R"(","size":{"cols":)" + std::to_string(cols) +
                                      R"(,"rows":)" + std::to_string(rows) + "}}");
  }
  void capture_all() {
    auto s = settings_snapshot(*state);
    s.logging.log_all_sessions = true;
    state->settings.replace(s);
  }
};

// --- Telnet ----------------------------------------------------------------------------------

int listen_on_loopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// With `wait` false the connect is only started: a filler for a full accept queue must not block
// the test when the kernel drops its SYN.
int connect_loopback(int port, bool wait = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && (wait || errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A loopback relay between our session and a Telnet server: it keeps the first bytes the client
// sends, can slip bytes of its own to the client before the server's first data, and holds back
// the client's answer to them (`swallow`) so that the server never sees it.
struct Relay {
  int listener = -1, port = 0;
  std::string inject, swallow;
  std::mutex mu;
  std::condition_variable cv;
  std::string from_client;
  std::thread thread;

  Relay(int upstream, std::string to_client, std::string held_back)
      : inject(std::move(to_client)), swallow(std::move(held_back)) {
    listener = listen_on_loopback(4, &port);
    thread = std::thread([this, upstream] { run(upstream); });
  }
  ~Relay() {
    ::shutdown(listener, SHUT_RDWR);
    thread.join();
    ::close(listener);
  }
  bool wait_client_bytes(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return from_client.size() >= n; });
  }
  std::string client_bytes() {
    std::lock_guard lock(mu);
    return from_client;
  }
  void run(int upstream) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = connect_loopback(upstream);
    if (!inject.empty()) (void)!::write(client, inject.data(), inject.size());
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {listener, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      if (::poll(p, 3, -1) < 0) break;
      if (p[2].revents) break;  // the test is over
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!p[i].revents) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        if (i == 0) {
          std::lock_guard lock(mu);
          if (from_client.size() < 4096) from_client.append(buf, static_cast<std::size_t>(n));
          cv.notify_all();
          std::string_view got(buf, static_cast<std::size_t>(n));
          if (auto at = got.find(swallow); !swallow.empty() && at != std::string_view::npos) {
            std::memmove(buf + at, buf + at + swallow.size(), static_cast<std::size_t>(n) - at - swallow.size());
            n -= static_cast<ssize_t>(swallow.size());
            swallow.clear();
          }
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(client);
    ::close(server);
  }
};

std::string open_args(int port, int cols = 80, int rows = 24, const std::string& host = "127.0.0.1") {
  return R"({"target":{"host":")" + host + R"(","port":)" + std::to_string(port) + R"(},"size":{"cols":)" +
         std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + R"(},"onEvent":7})";
}

using B = std::string;
const B kOpening{"\xff\xfb\x1f\xff\xfb\x18\xff\xfd\x01\xff\xfd\x03", 12};
const B kTtypeSend{"\xff\xfd\x18\xff\xfa\x18\x01\xff\xf0", 9};
const B kTtypeIs = B("\xff\xfa\x18\x00", 4) + "XTERM-256COLOR" + "\xff\xf0";

TEST_F(StreamFixture, TelnetOpensWithItsNegotiationAnswersTheTerminalTypeAndFollowsResizes) {
  peers::Telnetd telnetd;
  // busybox telnetd never asks for the terminal type, so the relay asks for it in its place.
  Relay relay(telnetd.port, kTtypeSend, kTtypeIs);
  auto opened = call("telnet_open", open_args(relay.port, 100, 40));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string id = id_of(opened);
  ASSERT_TRUE(relay.wait_client_bytes(12));
  EXPECT_EQ(relay.client_bytes().substr(0, 12), kOpening);
  ASSERT_TRUE(events->wait_control("Telnet is not encrypted"));
  const std::string endpoint = "127.0.0.1:" + std::to_string(relay.port);
  auto controls = events->controls();
  ASSERT_GE(controls.size(), 3u);
  EXPECT_EQ(controls[0], R"({"type":"state","state":"CONNECTING"})");
  EXPECT_EQ(controls[1], R"({"type":"state","state":"READY"})");
  EXPECT_EQ(controls[2], R"({"type":"notice","message":"Connected to )" + endpoint + R"( over Telnet. Telnet is not encrypted."})");
  ASSERT_TRUE(relay.wait_client_bytes(12 + kTtypeIs.size()));
  EXPECT_NE(relay.client_bytes().find(kTtypeIs), std::string::npos);

  // The server asks for the window size before its shell starts: once the shell has answered a
  // first line, our answer to that request is on its way ahead of anything typed after it.
  EXPECT_EQ(write(id, "echo R$((1+1))\r").json, "null");
  ASSERT_TRUE(events->wait_output("R2\r\n")) << events->output();
  EXPECT_EQ(write(id, "stty size; echo A$((6*7))\r").json, "null");
  ASSERT_TRUE(events->wait_output("A42\r\n")) << events->output();
  EXPECT_NE(events->output().find("40 100"), std::string::npos) << events->output();
  EXPECT_EQ(resize(id, 132, 43).json, "null");
  const std::size_t mark = events->output_size();
  EXPECT_EQ(write(id, "stty size; echo B$((6*7))\r").json, "null");
  ASSERT_TRUE(events->wait_output("B42\r\n", mark)) << events->output();
  EXPECT_NE(events->output().find("43 132", mark), std::string::npos) << events->output();
  // No Telnet command reaches the terminal.
  EXPECT_EQ(events->output().find('\xff'), std::string::npos);

  EXPECT_EQ(close(id).json, "null");
  ASSERT_TRUE(events->wait_control(R"({"type":"exited","exitCode":null})"));
  EXPECT_EQ(write(id, "x").json, R"({"code":"NOT_FOUND","message":"session not found"})");
  EXPECT_EQ(state->sessions.size(), 0u);
}

TEST_F(StreamFixture, TelnetPasteOfEightMiBToAnEchoingCatCompletes) {
  peers::Telnetd telnetd;
  auto opened = call("telnet_open", open_args(telnetd.port));
  ASSERT_TRUE(opened.ok);
  const std::string id = id_of(opened);
  ASSERT_TRUE(events->wait_control("READY"));
  // The terminal echoes every line and cat prints it again: the server sends back twice what it
  // is given, and stops reading while nobody reads what it sends.
  ASSERT_EQ(write(id, "cat; echo PASTE-$((4*4))\r").json, "null");
  const std::string line = std::string(63, 'p') + "\n";
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  block.resize(1u << 20);  // 1 MiB, a whole number of lines
  for (int i = 0; i < 8; ++i) ASSERT_EQ(write(id, block).json, "null") << i;
  ASSERT_EQ(write(id, "\x04").json, "null");
  ASSERT_TRUE(events->wait_output("PASTE-16", 0, 120s)) << events->output_size();
  EXPECT_GE(events->output_size(), 2u * 8 * (1u << 20));

  ASSERT_EQ(write(id, "exit\r").json, "null");
  ASSERT_TRUE(events->wait_control(R"({"type":"exited","exitCode":null})"));
  for (int i = 0; i < 6000 && state->sessions.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->sessions.size(), 0u);
}

// A server that never reads: input piles up on the connection, and a close still ends the
// session.
TEST_F(StreamFixture, TelnetCloseEndsASessionWhoseServerStoppedReading) {
  int port = 0;
  const int listener = listen_on_loopback(4, &port);  // the kernel completes the connection
  auto opened = call("telnet_open", open_args(port));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string id = id_of(opened);
  ASSERT_TRUE(events->wait_control("READY"));
  const std::string block(1u << 20, 'x');
  for (int i = 0; i < 32; ++i) ASSERT_EQ(write(id, block).json, "null") << i;
  EXPECT_EQ(close(id).json, "null");
  EXPECT_TRUE(events->wait_control(R"({"type":"exited","exitCode":null})"));
  EXPECT_EQ(state->sessions.size(), 0u);
  ::close(listener);
}

TEST_F(StreamFixture, TelnetCaptureLogsTheCleanedOutput) {
  capture_all();
  peers::Telnetd telnetd;
  auto opened = call("telnet_open", open_args(telnetd.port, 90, 30, "  127.0.0.1 "));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string id = id_of(opened);
  ASSERT_TRUE(events->wait_control("READY"));
  auto first = *core::json::parse(events->controls().at(0));
  ASSERT_EQ(first.as_object().at("type"), "logging");
  fs::path log_path(std::string(first.as_object().at("path").as_string()));
  EXPECT_EQ(log_path.parent_path(), fs::path(tmp.file("session-logs")));
  EXPECT_TRUE(log_path.filename().string().starts_with("telnet-127.0.0.1-")) << log_path;
  ASSERT_EQ(write(id, "echo LOGGED$((6*7)); exit\r").json, "null");
  ASSERT_TRUE(events->wait_control("exited"));
  std::string text;
  for (int i = 0; i < 3000 && text.find("LOGGED42") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    text = peers::read_file(log_path.string());
  }
  EXPECT_TRUE(text.starts_with("# Maravelkin Telnet session | 127.0.0.1:" + std::to_string(telnetd.port) + "\n")) << text;
  EXPECT_NE(text.find("LOGGED42"), std::string::npos);
  EXPECT_EQ(text.find('\xff'), std::string::npos);
}

TEST_F(StreamFixture, TelnetClosedPortFailsAsConnectFailedAndLeavesNoEntry) {
  int port = 0;
  ::close(listen_on_loopback(1, &port));
  auto opened = call("telnet_open", open_args(port));
  ASSERT_TRUE(opened.ok);
  ASSERT_TRUE(events->wait_control("failed"));
  auto controls = events->controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0], R"({"type":"state","state":"CONNECTING"})");
  EXPECT_EQ(controls[1], R"({"type":"failed","code":"CONNECT_FAILED","message":"127.0.0.1:)" + std::to_string(port) +
                             R"x(: Connection refused (os error 111)","retryable":true})x");
  for (int i = 0; i < 6000 && state->sessions.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->sessions.size(), 0u);
  EXPECT_EQ(write(id_of(opened), "x").json, R"({"code":"NOT_FOUND","message":"session not found"})");
}

// An IPv6 address connects written bare or in brackets, both forms the target check accepts.
TEST_F(StreamFixture, TelnetReachesAnIpv6AddressInEitherForm) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel completes the connections
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin6_port));
  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    events = std::make_shared<Events>();
    auto opened = call("telnet_open", open_args(ntohs(a.sin6_port), 80, 24, host));
    ASSERT_TRUE(opened.ok) << opened.json;
    ASSERT_TRUE(events->wait_control("notice")) << events->controls().back();
    EXPECT_EQ(events->controls().back(),
              R"({"type":"notice","message":"Connected to )" + host + ":" + port + R"( over Telnet. Telnet is not encrypted."})");
    EXPECT_EQ(close(id_of(opened)).json, "null");
    ASSERT_TRUE(events->wait_control("exited"));
  }
  ::close(fd);
}

TEST_F(StreamFixture, TelnetListenerThatNeverAcceptsTimesOutAfterFifteenSeconds) {
  int port = 0;
  int listener = listen_on_loopback(0, &port);
  // Fill the accept queue: from then on the kernel drops our SYNs and the connect hangs. Which
  // filler gets through depends on how the handshakes interleave, so neither is waited for.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) fillers.push_back(connect_loopback(port, false));
  pollfd first{fillers[0], POLLOUT, 0};
  ASSERT_EQ(::poll(&first, 1, 5000), 1);  // the queue holds one connection now
  const auto start = Clock::now();
  auto opened = call("telnet_open", open_args(port));
  ASSERT_TRUE(opened.ok);
  ASSERT_TRUE(events->wait_control("failed", 40s));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 15s);
  EXPECT_LT(waited, 25s);
  EXPECT_EQ(events->controls().back(), R"({"type":"failed","code":"CONNECT_TIMEOUT","message":"127.0.0.1:)" +
                                           std::to_string(port) + R"(: no answer within 15 s","retryable":true})");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(StreamFixture, TelnetOpenRefusesBadSizesAndTargetsInOrder) {
  struct Case {
    std::string args;
    const char* reply;
  };
  const Case cases[] = {
      {open_args(23, 0, 24, ""), R"({"code":"VALIDATION","message":"cols: must be between 1 and 1000","field":"cols"})"},
      {open_args(23, 1000, 501), R"({"code":"VALIDATION","message":"rows: must be between 1 and 500","field":"rows"})"},
      {open_args(23, 80, 24, "  "), R"({"code":"VALIDATION","message":"host: is required","field":"host"})"},
      {open_args(0, 80, 24), R"({"code":"VALIDATION","message":"port: must be between 1 and 65535","field":"port"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("telnet_open", c.args).json, c.reply) << c.args;
  EXPECT_TRUE(events->controls().empty());
  EXPECT_EQ(state->sessions.size(), 0u);
}

// --- serial ----------------------------------------------------------------------------------

std::string serial_args(const std::string& port, const std::string& rest = R"("baudRate":19200,"dataBits":7,"parity":"even","stopBits":2,"flowControl":"hardware")") {
  return R"({"config":{"port":")" + port + R"(",)" + rest + R"(},"onEvent":7})";
}

// The far end of the line, read and written by the test.
struct FarEnd {
  int fd;
  explicit FarEnd(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~FarEnd() { ::close(fd); }
  std::string read_until(const std::string& text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

TEST_F(StreamFixture, SerialEchoesBothWaysWithTheLineSettingsAsked) {
  peers::PtyPair line(tmp.file("line"));
  FarEnd far(line.device);
  ASSERT_GE(far.fd, 0);
  auto opened = call("serial_open", serial_args("  " + line.port + " "));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string id = id_of(opened);
  auto controls = events->controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0], R"({"type":"state","state":"READY"})");
  EXPECT_EQ(controls[1], R"({"type":"notice","message":"Opened )" + line.port + " \xC2\xB7 19200 7E2\"}");

  // A pseudo-terminal keeps speed, stop bits and flow control as asked; the kernel forces its
  // frame to 8 data bits without parity whatever is asked (real ports keep them).
  const std::string settings = peers::run({"stty", "-F", line.port, "-a"});
  for (const char* want : {"speed 19200 baud", " cstopb", " crtscts", " -ixon", " -ixoff", " -icanon", " -echo "})
    EXPECT_NE(settings.find(want), std::string::npos) << want << " in " << settings;

  EXPECT_EQ(write(id, "to the device\r\n").json, "null");
  EXPECT_NE(far.read_until("to the device\r\n").find("to the device\r\n"), std::string::npos);
  ASSERT_EQ(::write(far.fd, "from the device", 15), 15);
  EXPECT_TRUE(events->wait_output("from the device"));
  EXPECT_EQ(resize(id, 132, 43).json, "null");  // a serial line has no size; the session goes on
  EXPECT_EQ(write(id, "still here").json, "null");
  EXPECT_NE(far.read_until("still here").find("still here"), std::string::npos);

  EXPECT_EQ(close(id).json, "null");
  ASSERT_TRUE(events->wait_control(R"({"type":"exited","exitCode":null})"));
  EXPECT_EQ(events->controls().size(), 3u);  // no notice on a close
  EXPECT_EQ(state->sessions.size(), 0u);
  // Both handles are closed: the port opens again.
  auto again = call("serial_open", serial_args(line.port));
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(close(id_of(again)).json, "null");
}

// The rate the kernel holds for the line, read with its own request (stty of Debian 12 prints
// "speed 0 baud" for a rate outside the classic table).
std::string kernel_rate(const std::string& port) {
  return peers::run({"/usr/bin/python3", "-c",
                     "import fcntl,os,struct,sys\n"
                     "fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)\n"
                     "k = fcntl.ioctl(fd, 0x802C542A, bytes(44))  # TCGETS2\n"
                     "print(*struct.unpack('IIIIB19sII', k)[-2:], end='')\n",
                     port});
}

// 3D printers, the ESP8266's boot output and MIDI run at rates outside the classic table; a
// pseudo-terminal keeps any rate, as a UART driver that can make it does.
TEST_F(StreamFixture, SerialLinesRunAtAnyRateTheKernelTakes) {
  peers::PtyPair line(tmp.file("line"));
  FarEnd far(line.device);
  ASSERT_GE(far.fd, 0);
  const std::string frame = R"(,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"none")";
  for (const std::uint32_t rate : {250000u, 74880u, 31250u, 256000u}) {
    const std::string baud = std::to_string(rate);
    auto opened = call("serial_open", serial_args(line.port, R"("baudRate":)" + baud + frame));
    ASSERT_TRUE(opened.ok) << baud << ": " << opened.json;
    EXPECT_EQ(events->controls().back(), R"({"type":"notice","message":"Opened )" + line.port + " \xC2\xB7 " + baud + " 8N1\"}");
    EXPECT_EQ(kernel_rate(line.port), baud + " " + baud);
    const std::string text = "at " + baud + "\r\n";
    EXPECT_EQ(write(id_of(opened), text).json, "null");
    EXPECT_NE(far.read_until(text).find(text), std::string::npos) << baud;
    EXPECT_EQ(close(id_of(opened)).json, "null");
    ASSERT_TRUE(events->wait_control(R"({"type":"exited","exitCode":null})"));
    events = std::make_shared<Events>();
  }
  // A classic rate keeps its classic code, so that every older reader of the line sees it.
  auto opened = call("serial_open", serial_args(line.port, R"("baudRate":230400)" + frame));
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_NE(peers::run({"stty", "-F", line.port}).find("speed 230400 baud"), std::string::npos);
  EXPECT_EQ(close(id_of(opened)).json, "null");
  ASSERT_TRUE(events->wait_control("exited"));
}

// The machine's own first UART, as the kernel lists it today, is built in.
TEST_F(StreamFixture, TheMachinesBuiltInSerialPortIsListedAsBuiltIn) {
  const auto type = peers::read_file("/sys/class/tty/ttyS0/type");
  if (type.empty() || type == "0\n") GTEST_SKIP() << "this machine has no UART at ttyS0";
  auto list = call("serial_list", "{}");
  ASSERT_TRUE(list.ok) << list.json;
  EXPECT_NE(list.json.find(R"({"name":"/dev/ttyS0","description":"Built-in"})"), std::string::npos) << list.json;
}

TEST_F(StreamFixture, SerialPortIsTakenExclusivelyAndOnlyTerminalDevicesOpen) {
  peers::PtyPair line(tmp.file("line"));
  auto opened = call("serial_open", serial_args(line.port));
  ASSERT_TRUE(opened.ok) << opened.json;
  std::ofstream(tmp.file("plain")) << "not a port";
  struct Case {
    std::string port;
    std::string message;
  };
  const Case cases[] = {
      {line.port, line.port + ": Device or resource busy (os error 16)"},
      {tmp.file("plain"), tmp.file("plain") + ": not a serial port"},
      {"/dev/null", "/dev/null: not a serial port"},
      {tmp.file("missing"), tmp.file("missing") + ": No such file or directory (os error 2)"},
      {"sub/ttyS0", "sub/ttyS0: not a device path"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("serial_open", serial_args(c.port)).json,
              R"({"code":"CONNECT_FAILED","message":"failed to start shell: )" + c.message + R"("})");
  EXPECT_EQ(state->sessions.size(), 1u);
  EXPECT_EQ(events->controls().size(), 2u);  // the refused opens sent nothing
  EXPECT_EQ(close(id_of(opened)).json, "null");
  ASSERT_TRUE(events->wait_control("exited"));
}

TEST_F(StreamFixture, SerialLineThatHangsUpEndsWithItsNotice) {
  capture_all();
  auto line = std::make_unique<peers::PtyPair>(tmp.file("line"));
  auto opened = call("serial_open", serial_args(line->port, R"("baudRate":115200,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"software")"));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string id = id_of(opened);
  const std::string settings = peers::run({"stty", "-F", line->port, "-a"});
  for (const char* want : {"speed 115200 baud", " -cstopb", " -crtscts", " ixon", " ixoff", " cs8", "-parenb"})
    EXPECT_NE(settings.find(want), std::string::npos) << want << " in " << settings;
  auto controls = events->controls();
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_TRUE(controls[0].starts_with(R"({"type":"logging","path":")")) << controls[0];
  EXPECT_NE(controls[0].find("/session-logs/serial-"), std::string::npos) << controls[0];
  line->stop();
  ASSERT_TRUE(events->wait_control("exited"));
  controls = events->controls();
  ASSERT_EQ(controls.size(), 5u);
  EXPECT_TRUE(controls[3].starts_with(R"({"type":"notice","message":"Serial port error: )")) << controls[3];
  EXPECT_EQ(controls[4], R"({"type":"exited","exitCode":null})");
  EXPECT_EQ(state->sessions.size(), 0u);
  EXPECT_EQ(write(id, "x").json, R"({"code":"NOT_FOUND","message":"session not found"})");
}

// The device stops the line with XOFF and never resumes: input waits, but a close still ends the
// session and lets go of the port.
TEST_F(StreamFixture, SerialCloseEndsASessionWhoseLineIsHeldBack) {
  peers::PtyPair line(tmp.file("line"));
  FarEnd far(line.device);
  ASSERT_GE(far.fd, 0);
  auto opened = call("serial_open", serial_args(line.port, R"("baudRate":9600,"dataBits":8,"parity":"none","stopBits":1,"flowControl":"software")"));
  ASSERT_TRUE(opened.ok) << opened.json;
  const std::string id = id_of(opened);
  EXPECT_EQ(write(id, "before").json, "null");
  EXPECT_NE(far.read_until("before").find("before"), std::string::npos);
  ASSERT_EQ(::write(far.fd, "\x13", 1), 1);
  // Once the device's XOFF is in, what the session writes stays on our side of the line.
  ASSERT_EQ(::write(far.fd, "stopped", 7), 7);
  ASSERT_TRUE(events->wait_output("stopped"));
  EXPECT_EQ(write(id, "held").json, "null");
  EXPECT_EQ(close(id).json, "null");
  ASSERT_TRUE(events->wait_control(R"({"type":"exited","exitCode":null})")) << events->output();
  EXPECT_EQ(state->sessions.size(), 0u);
  auto again = call("serial_open", serial_args(line.port));
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(close(id_of(again)).json, "null");
  ASSERT_TRUE(events->wait_control("exited"));
}

TEST_F(StreamFixture, SerialWriterThatCannotStartStopsTheReaderBeforeTheReply) {
  peers::PtyPair line(tmp.file("line"));
  FarEnd far(line.device);
  set_thread_starter([](const char* name, std::function<void()> body) -> std::optional<std::string> {
    if (std::string(name) == "serial-writer") return "Resource temporarily unavailable (os error 11)";
    std::thread(std::move(body)).detach();
    return std::nullopt;
  });
  auto opened = call("serial_open", serial_args(line.port));
  EXPECT_EQ(opened.json, R"x({"code":"SPAWN_FAILED","message":"Resource temporarily unavailable (os error 11)"})x");
  EXPECT_EQ(state->sessions.size(), 0u);
  // The reader has let go of the port already: it opens again at once, and bytes from the far
  // end reach no output event of the failed session.
  set_thread_starter(nullptr);
  ASSERT_EQ(::write(far.fd, "late", 4), 4);
  auto again = call("serial_open", serial_args(line.port));
  ASSERT_TRUE(again.ok) << again.json;
  auto controls = events->controls();
  ASSERT_EQ(controls.size(), 4u);  // READY and notice of each open, nothing else
  EXPECT_EQ(close(id_of(again)).json, "null");
  ASSERT_TRUE(events->wait_control("exited"));
}

TEST_F(StreamFixture, SerialOpenRefusesBadSettingsBeforeTouchingAPort) {
  struct Case {
    std::string args;
    const char* reply;
  };
  const std::string good = R"("dataBits":8,"parity":"none","stopBits":1,"flowControl":"none")";
  const Case cases[] = {
      {serial_args("   ", R"("baudRate":9600,)" + good), R"({"code":"VALIDATION","message":"port: choose a serial port","field":"port"})"},
      {serial_args(std::string(65, 'p'), R"("baudRate":9600,)" + good), R"({"code":"VALIDATION","message":"port: choose a serial port","field":"port"})"},
      {serial_args("/dev/x", R"("baudRate":49,)" + good), R"({"code":"VALIDATION","message":"baudRate: must be between 50 and 4000000","field":"baudRate"})"},
      {serial_args("/dev/x", R"("baudRate":9600,"dataBits":9,"parity":"none","stopBits":1,"flowControl":"none")"),
       R"({"code":"VALIDATION","message":"dataBits: must be 5, 6, 7 or 8","field":"dataBits"})"},
      {serial_args("/dev/x", R"("baudRate":9600,"dataBits":8,"parity":"none","stopBits":3,"flowControl":"none")"),
       R"({"code":"VALIDATION","message":"stopBits: must be 1 or 2","field":"stopBits"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("serial_open", c.args).json, c.reply) << c.args;
  EXPECT_TRUE(events->controls().empty());

  core::SerialConfig c{"COM1", 115200, 8, core::Parity::Even, 1, core::FlowControl::None};
  EXPECT_EQ(serial_line_summary(c), "COM1 \xC2\xB7 115200 8E1");
  auto list = call("serial_list", "{}");
  ASSERT_TRUE(list.ok);
  EXPECT_TRUE(core::json::parse(list.json)->is_array()) << list.json;
}

}  // namespace
}  // namespace mvk::app
