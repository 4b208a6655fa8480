// Output throughput of an SSH terminal session through our whole pipeline — libssh channel, the
// session task, output event encoding, the page channel and the bridge's send queue, read and
// decoded by a WebSocket client as the page reads it — against OpenSSH's client running the same
// command on a pseudo-terminal into /dev/null, against the same sshd in the same run. Also prints
// the peak resident memory of this process (the core and the client): it must not grow with the
// bytes sent.
//
// The remote terminal caps both sides at about the same wall time, so CPU is what tells them
// apart: CPU seconds per GiB of the core (every thread of this process but the main one, which
// is the page's stand-in reading the WebSocket) against those of `ssh -tt` (its process, from
// the children's usage). The sides alternate, best of three each; the ratio is the worse of
// throughput and CPU. Last, as information: 500 keys typed one at a time through the same path,
// each when the echo of the one before it came back, and the time from key to echo.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "../common/bridge_client.hpp"
#include "core/base64.hpp"
#include "platform/credentials.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace mvk;

namespace {

std::string kCommand = "head -c 256M /dev/urandom";
// With --record FILE: the output frames as the page receives them, one per line.
FILE* g_record = nullptr;

// Key authentication needs no stored secret: a store that holds nothing.
class NoSecrets final : public platform::CredentialStore {
 public:
  platform::CredentialResult<void> set_secret(std::string_view, std::string_view) const override { return {}; }
  platform::CredentialResult<std::optional<security::SecretBuffer>> get_secret(std::string_view) const override {
    return std::optional<security::SecretBuffer>{};
  }
  platform::CredentialResult<void> delete_secret(std::string_view) const override { return {}; }
};

std::string run(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "failed: %s\n%s", line.c_str(), out.c_str());
    std::exit(1);
  }
  return out;
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Peer {
  fs::path dir;
  fs::path key;
  std::string user;
  int port = 0;
  int pid = 0;
};

Peer start_peer() {
  Peer p;
  p.dir = fs::temp_directory_path() / ("mvk-bench-ssh-out-" + std::to_string(::getpid()));
  fs::create_directories(p.dir / "sshd");
  fs::permissions(p.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string sshd = std::string(std::getenv("MVK_SOURCE_DIR") ? std::getenv("MVK_SOURCE_DIR") : ".") +
                           "/tests/peers/sshd";
  std::istringstream(run(sshd + " user")) >> p.user;
  p.key = p.dir / "client_ed25519";
  run("ssh-keygen -q -t ed25519 -N '' -C bench -f '" + p.key.string() + "'");
  std::istringstream(run(sshd + " start '" + (p.dir / "sshd").string() + "' --keys ed25519 --owner " +
                         std::to_string(::getpid()))) >>
      p.port >> p.pid;
  std::ofstream(p.dir / "sshd" / "authorized_keys", std::ios::app)
      << std::ifstream(p.key.string() + ".pub").rdbuf();
  return p;
}

void stop_peer(const Peer& p) {
  const std::string sshd = std::string(std::getenv("MVK_SOURCE_DIR") ? std::getenv("MVK_SOURCE_DIR") : ".") +
                           "/tests/peers/sshd";
  run(sshd + " stop " + std::to_string(p.pid));
  fs::remove_all(p.dir);
}

struct Run {
  double seconds = 0;
  double cpu = 0;
};

Run peer_run(const Peer& p) {
  std::string line = "ssh -tt -q -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                     "-o UserKnownHostsFile=/dev/null -i '" +
                     p.key.string() + "' -p " + std::to_string(p.port) + " " + p.user + "@127.0.0.1 '" + kCommand +
                     "' > /dev/null";
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto start = Clock::now();
  if (int st = std::system(line.c_str()); st != 0) {
    std::fprintf(stderr, "ssh failed (%d)\n", st);
    std::exit(1);
  }
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  return r;
}

struct Ours {
  double echo_mean_ms = 0, echo_worst_ms = 0;  // with `echo`: a key typed to its echo
  double seconds = 0;
  double cpu = 0;  // the core's threads: the whole process but the main thread
  std::uint64_t decoded = 0;
  std::uint64_t events = 0;  // output events
  long rss_ready_kib = 0;
};

// Connects through the bridge (answering the host-key prompt), runs the command in the shell
// and decodes every output event until the channel ends.
// With `echo`, instead of the output command the session types 500 keys one at a time, each
// once the echo of the one before it has come back (the shell's line editor echoes it).
Ours ours(const Peer& p, int n, bool echo = false) {
  bench::BridgeClient core(p.dir / ("core" + std::to_string(n)), std::make_shared<NoSecrets>());
  core.connect();
  auto& ws = core.ws;
  ws.read_message_max(64 << 20);

  int next_id = 1;
  auto call = [&](const std::string& cmd, json::object args) {
    json::object frame{{"t", "call"}, {"id", next_id++}, {"cmd", cmd}, {"args", std::move(args)}};
    ws.write(asio::buffer(json::serialize(frame)));
  };
  beast::flat_buffer buffer;
  auto read = [&]() -> json::object {
    buffer.clear();
    ws.read(buffer);
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    return json::parse(text).as_object();
  };

  call("profile_save", {{"draft",
                         {{"name", "bench"},
                          {"host", "127.0.0.1"},
                          {"port", p.port},
                          {"username", p.user},
                          {"auth", {{"kind", "publicKey"}, {"keyPath", p.key.string()}}},
                          {"environment", "DEV"}}},
                        {"secret", {{"action", "keep"}}}});
  json::object reply = read();
  if (!reply.at("ok").as_bool()) {
    std::fprintf(stderr, "profile_save failed: %s\n", json::serialize(reply).c_str());
    std::exit(1);
  }
  std::string profile_id(reply.at("value").at("id").as_string());

  Ours r;
  const double self0 = cpu_seconds(RUSAGE_SELF), main0 = cpu_seconds(RUSAGE_THREAD);
  auto start = Clock::now();
  call("ssh_connect", {{"profileId", profile_id},
                       {"size", {{"cols", 200}, {"rows", 50}}},
                       {"secret", nullptr},
                       {"onEvent", 7},
                       {"jumpSecrets", nullptr}});
  std::string session_id;
  constexpr int kKeys = 500;
  std::string seen;  // echo: output since the marker or the last key
  int keys = -1;     // echo: keys typed; -1 until the shell has printed the marker
  Clock::time_point typed;
  double echo_total = 0;
  auto write = [&](const std::string& text) {
    call("session_write", {{"sessionId", session_id}, {"data", core::base64_encode(text)}});
  };
  for (;;) {
    buffer.clear();
    ws.read(buffer);
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.starts_with(R"({"t":"end")")) break;
    if (g_record && text.find(R"("data":{"type":"output")") != std::string_view::npos) {
      std::fwrite(text.data(), 1, text.size(), g_record);
      std::fputc('\n', g_record);
    }
    json::object frame = json::parse(text).as_object();
    const auto& t = frame.at("t").as_string();
    if (t == "reply") {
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
      ++r.events;
      if (echo && keys < kKeys) {
        seen.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (keys < 0 && seen.find("echo-ready") != std::string::npos) {
          keys = 0;
        } else if (keys >= 0 && seen.find('x') != std::string::npos) {
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - typed).count();
          echo_total += ms;
          r.echo_worst_ms = std::max(r.echo_worst_ms, ms);
          if (++keys == kKeys) {
            r.echo_mean_ms = echo_total / kKeys;
            write("\x15" "exit\n");  // the line killed: an interrupt would drop the exit typed with it
            continue;
          }
        } else {
          continue;
        }
        seen.clear();
        typed = Clock::now();
        write("x");
      }
    } else if (type == "hostKeyPrompt") {
      call("hostkey_respond", {{"requestId", m.at("requestId")}, {"accept", true}});
    } else if (type == "state" && m.at("state").as_string() == "READY") {
      r.rss_ready_kib = peak_rss_kib();
      write(echo ? std::string("echo echo-\"ready\"\n") : std::string("exec ") + kCommand + "\n");
    } else if (type == "failed") {
      std::fprintf(stderr, "session failed: %s\n", json::serialize(m).c_str());
      std::exit(1);
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = (cpu_seconds(RUSAGE_SELF) - self0) - (cpu_seconds(RUSAGE_THREAD) - main0);
  core.stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // --record FILE: one session of text output (64-character lines), its frames written to FILE,
  // for bench/page_output to replay.
  if (argc == 3 && std::string(argv[1]) == "--record") {
    g_record = std::fopen(argv[2], "w");
    if (!g_record) return 1;
    kCommand = "sh -c 'head -c 48M /dev/urandom | base64 -w 64'";
    Peer p = start_peer();
    Ours o = ours(p, 0);
    stop_peer(p);
    std::fclose(g_record);
    spdlog::shutdown();
    std::printf("recorded %.1f MB of output\n", static_cast<double>(o.decoded) / 1e6);
    return 0;
  }
  // --ours: our side once, without the peer (to count its system calls under perf stat).
  if (argc == 2 && std::string(argv[1]) == "--ours") {
    Peer p = start_peer();
    Ours o = ours(p, 0);
    stop_peer(p);
    spdlog::shutdown();
    std::printf("ours %.2f s, core CPU %.2f s, %llu output events, process CPU %.2f s (with the page's stand-in)\n", o.seconds, o.cpu, static_cast<unsigned long long>(o.events), cpu_seconds(RUSAGE_SELF));
    return 0;
  }
  if (std::system("command -v ssh >/dev/null && command -v sshd >/dev/null") != 0 &&
      std::system("test -x /usr/sbin/sshd") != 0) {
    std::fprintf(stderr, "OpenSSH (ssh, sshd) is not installed\n");
    return 1;
  }
  Peer p = start_peer();
  Run best_peer{1e9, 1e9};
  Ours best_ours;
  best_ours.seconds = best_ours.cpu = 1e9;
  for (int i = 0; i < 3; ++i) {
    Run t = peer_run(p);
    best_peer.seconds = std::min(best_peer.seconds, t.seconds);
    best_peer.cpu = std::min(best_peer.cpu, t.cpu);
    Ours o = ours(p, i);
    best_ours.seconds = std::min(best_ours.seconds, o.seconds);
    best_ours.cpu = std::min(best_ours.cpu, o.cpu);
    best_ours.decoded = o.decoded;
    best_ours.events = o.events;
    best_ours.rss_ready_kib = o.rss_ready_kib;
  }
  const long peak = peak_rss_kib();
  Ours echo = ours(p, 3, true);
  stop_peer(p);
  spdlog::shutdown();  // the core's log lines go out before the result lines
  std::fflush(stdout);
  const double mb = 256.0 * 1024 * 1024 / 1e6, gib = 0.25;
  const double r_time = best_peer.seconds / best_ours.seconds, r_cpu = best_peer.cpu / best_ours.cpu;
  std::printf("ours    %.2f s  %.1f MB/s  (%.1f MB decoded)  core CPU %.2f s/GiB\n", best_ours.seconds,
              mb / best_ours.seconds, static_cast<double>(best_ours.decoded) / 1e6, best_ours.cpu / gib);
  std::printf("openssh %.2f s  %.1f MB/s  ssh -tt CPU %.2f s/GiB\n", best_peer.seconds, mb / best_peer.seconds,
              best_peer.cpu / gib);
  std::printf("output events %llu (%.1f KiB each)\n", static_cast<unsigned long long>(best_ours.events),
              best_ours.events ? static_cast<double>(best_ours.decoded) / 1024.0 / static_cast<double>(best_ours.events) : 0.0);
  std::printf("peak RSS %.1f MiB (%.1f MiB when the session was ready)\n", peak / 1024.0, best_ours.rss_ready_kib / 1024.0);
  std::printf("key echo: 500 keys typed one at a time, each to its echo: mean %.2f ms, worst %.2f ms\n",
              echo.echo_mean_ms, echo.echo_worst_ms);
  std::printf("throughput ratio %.2f, CPU ratio %.2f\n", r_time, r_cpu);
  std::printf("ratio=%.2f SSH terminal output, worse of throughput and CPU per GiB, ours/ssh -tt\n", std::min(r_time, r_cpu));
  return 0;
}
