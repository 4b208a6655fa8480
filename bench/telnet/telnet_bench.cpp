// Output throughput of a Telnet session through our whole pipeline — the socket, the Telnet
// filter, output event encoding, the page channel and the bridge's send queue, read and decoded
// by a WebSocket client as the page reads it — against `socat - TCP:127.0.0.1:PORT > /dev/null`,
// both running `cat` of the same 256 MiB file in a shell of the same busybox telnetd, in the same
// run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "../common/bridge_client.hpp"
#include "core/base64.hpp"
#include "peers/peers.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace mvk;

namespace {

constexpr std::uint64_t kBytes = 256ull << 20;

std::string command(const fs::path& file) { return "cat '" + file.string() + "'; exit"; }

// socat with its input on a pipe we hold open until it has ended: busybox telnetd ends the
// session when its client half-closes, so the command must not be followed by an end of input.
double peer_seconds(int port, const fs::path& file) {
  int in[2];
  if (::pipe(in) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string target = "TCP:127.0.0.1:" + std::to_string(port);
  const char* argv[] = {"socat", "-", target.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", &fa, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "socat could not start\n");
    std::exit(1);
  }
  ::close(in[0]);
  const std::string line = command(file) + std::string("\r\0", 2);
  if (::write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(in[1]);
  posix_spawn_file_actions_destroy(&fa);
  return seconds;
}

struct Ours {
  double seconds = 0;
  std::uint64_t decoded = 0;
};

Ours ours(int port, const fs::path& file, const fs::path& dir) {
  bench::BridgeClient core(dir, nullptr);
  core.connect();
  auto& ws = core.ws;
  ws.read_message_max(64 << 20);
  int next_id = 1;
  auto call = [&](const std::string& cmd, json::object args) {
    json::object frame{{"t", "call"}, {"id", next_id++}, {"cmd", cmd}, {"args", std::move(args)}};
    ws.write(asio::buffer(json::serialize(frame)));
  };

  Ours r;
  call("telnet_open", {{"target", {{"host", "127.0.0.1"}, {"port", port}}},
                       {"size", {{"cols", 200}, {"rows", 50}}},
                       {"onEvent", 7}});
  std::string session_id;
  bool ready = false, sent = false;
  Clock::time_point start;
  beast::flat_buffer buffer;
  for (;;) {
    if (ready && !sent && !session_id.empty()) {
      start = Clock::now();
      call("session_write", {{"sessionId", session_id}, {"data", core::base64_encode(command(file) + "\r")}});
      sent = true;
    }
    buffer.clear();
    ws.read(buffer);
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.starts_with(R"({"t":"end")")) break;
    json::object frame = json::parse(text).as_object();
    if (frame.at("t").as_string() == "reply") {
      if (!frame.at("ok").as_bool()) {
        std::fprintf(stderr, "call failed: %s\n", json::serialize(frame).c_str());
        std::exit(1);
      }
      if (session_id.empty() && frame.at("value").is_string()) session_id = frame.at("value").as_string();
      continue;
    }
    const json::object& m = frame.at("data").as_object();
    const auto& type = m.at("type").as_string();
    if (type == "output") {
      auto bytes = core::base64_decode(m.at("data").as_string());
      if (!bytes) std::exit(1);
      r.decoded += bytes->size();
    } else if (type == "state" && m.at("state").as_string() == "READY") {
      ready = true;
    } else if (type == "failed") {
      std::fprintf(stderr, "session failed: %s\n", json::serialize(m).c_str());
      std::exit(1);
    } else if (type == "exited") {
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  core.stop();
  return r;
}

}  // namespace

int main() {
  if (std::system(("command -v socat >/dev/null && " + peers::script("telnetd") + " busybox >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "socat or busybox telnetd is not installed\n");
    return 1;
  }
  peers::TempDir tmp;
  const fs::path file = tmp.file("payload.txt");
  // Text, so that the terminal passes every byte: 192 MiB of random bytes in base64 lines.
  if (std::system(("head -c 201326592 /dev/urandom | base64 -w 100 | head -c " + std::to_string(kBytes) + " > '" +
                   file.string() + "'").c_str()) != 0)
    return 1;
  peers::Telnetd telnetd;
  const double t_peer = peer_seconds(telnetd.port, file);
  const Ours o = ours(telnetd.port, file, tmp.file("core"));
  spdlog::shutdown();
  std::fflush(stdout);
  std::printf("ours   %.2f s  (%.0f MB decoded)\nsocat  %.2f s\n", o.seconds, static_cast<double>(o.decoded) / 1e6, t_peer);
  if (o.decoded < kBytes) {
    std::fprintf(stderr, "only %llu of %llu bytes arrived\n", static_cast<unsigned long long>(o.decoded),
                 static_cast<unsigned long long>(kBytes));
    return 1;
  }
  std::printf("ratio=%.2f telnet output throughput, ours/socat\n", t_peer / o.seconds);
  return 0;
}
