// Output throughput of a local shell through our whole pipeline — pseudo-terminal, "pty-reader",
// output event encoding, the page channel and the bridge's send queue, read by a WebSocket
// client as the page reads it — against `script -qfc` running the same command into /dev/null,
// in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <spdlog/spdlog.h>

#include "../common/bridge_client.hpp"
#include "platform/shells.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace mvk;

namespace {

const char* kCommand = "head -c 512M /dev/zero | base64";

class BenchShells final : public platform::ShellProvider {
 public:
  std::vector<platform::LocalShell> discover_local_shells() const override {
    return {{"bench", "bench", platform::ShellKind::posix, "/bin/sh", {"-c", kCommand}}};
  }
};

// Opens the shell through the bridge and reads every frame until the session has exited and
// the reader's last output is in; returns the seconds taken and the frame bytes read.
double ours(std::uint64_t* frame_bytes) {
  fs::path dir = fs::temp_directory_path() / ("mvk-bench-local-" + std::to_string(::getpid()));
  bench::BridgeClient core(dir, nullptr);
  core.state.shells = std::make_shared<BenchShells>();
  core.connect();
  auto& ws = core.ws;

  auto start = Clock::now();
  ws.write(asio::buffer(std::string(
      R"({"t":"call","id":1,"cmd":"local_open","args":{"shellId":"bench","size":{"cols":200,"rows":50},"onEvent":7}})")));
  // The channel ends once the exit watcher and the reader have both let go of it: after the
  // exited event and the last output.
  std::uint64_t bytes = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    bytes += buffer.size();
    std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (frame.starts_with(R"({"t":"end")")) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  core.stop();
  fs::remove_all(dir);
  *frame_bytes = bytes;
  return seconds;
}

double peer() {
  auto start = Clock::now();
  std::string line = std::string("script -qfc '") + kCommand + "' /dev/null > /dev/null";
  if (int st = std::system(line.c_str()); st != 0) {
    std::fprintf(stderr, "script failed (%d)\n", st);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  if (std::system("command -v script >/dev/null") != 0) {
    std::fprintf(stderr, "script (util-linux) is not installed\n");
    return 1;
  }
  std::uint64_t frame_bytes = 0;
  const double t_peer = peer();
  const double t_ours = ours(&frame_bytes);
  spdlog::shutdown();  // the core's log lines go out before the result lines
  std::fflush(stdout);
  std::printf("ours   %.2f s  (%.0f MB of bridge frames)\nscript %.2f s\n", t_ours,
              static_cast<double>(frame_bytes) / 1e6, t_peer);
  std::printf("ratio=%.2f local shell output throughput, ours/script -qfc\n", t_peer / t_ours);
  return 0;
}
