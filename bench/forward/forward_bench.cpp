// Forwarding against OpenSSH's own forwards, same sshd, same run, sides alternating:
//
//   - iperf3 through a local forward (tunnel_save + tunnel_start through the dispatcher) against
//     `ssh -N -L`, client to server and back (-R), best of three 5-second runs per side, with
//     each client's CPU seconds per GiB moved (least of the three);
//   - 100 concurrent HTTP fetches (one `curl --parallel --socks5-hostname`, 100 URLs of a 64 KiB
//     file served by tests/tools/http_server.py) through a dynamic forward against `ssh -N -D`, best of five.
//
// The server pins the key exchange (curve25519-sha256), the host key (ssh-ed25519) and one cipher
// (aes256-gcm@openssh.com), so both clients negotiate the same; OpenSSH is told to re-key after
// 1 GiB as our client does. Prints each ratio (ours/OpenSSH for throughput, OpenSSH/ours for
// time) and ends with the worst.
//
// The receive direction has a third side, "libssh alone" (bench/common/libssh_alone.hpp): a bare
// blocking client on the same library and server that opens a direct-tcpip channel to a source
// of zeros (socat) and reads 1 GiB of it into a buffer, in the same rounds. It relays nothing to
// a local socket, so it is the library's ceiling for this path: `ours/libssh-alone=` says how
// near our forward's iperf3 -R rate comes to it.
//
//   bench/run forward [upload|receive|socks]   (one part only, for profiling one path)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/libssh_alone.hpp"
#include "app/app_state.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/test_channel.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "ssh/library_log.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage.hpp"
#include "storage/storage_error.hpp"

using namespace mvk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kCipher = "aes256-gcm@openssh.com";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

class Events : public app::RecordingChannel {};

// The core in this process: a profile, a session connected through ssh_connect, its tunnels.
struct Core {
  app::Runtime runtime{app::kAppWorkers, app::kAppBlockingThreads, &ssh::use_library_log_here};  // as the app runs it
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<app::CommandDispatcher> dispatcher;
  core::Uuid profile_id = core::Uuid::new_v4();
  std::string session;

  Core(const fs::path& dir, const peers::TestUser& user, const std::string& key, int port) {
    fs::create_directories(dir);
    state = std::make_unique<app::AppState>(*storage::open_storage(dir / "m.db"), app::DefaultPaths{dir / "dl", dir / "logs"},
                                            dir, nullptr);
    dispatcher = std::make_unique<app::CommandDispatcher>(*state, runtime.io());
    app::register_all_commands(*dispatcher);
    core::ProfileDraft d;
    d.name = "bench";
    d.host = "127.0.0.1";
    d.port = static_cast<std::uint16_t>(port);
    d.username = user.name;
    d.auth = core::AuthConfig{core::AuthKind::PublicKey, key};
    d.environment = "DEV";
    if (auto saved = storage::save_profile(*state->storage, profile_id, d, std::nullopt, false); !saved)
      throw std::runtime_error("profile: " + storage::fmt_storage_error(saved.error()));
    auto events = std::make_shared<Events>();
    auto o = call("ssh_connect", R"({"profileId":")" + profile_id.to_string() + R"(","size":{"cols":80,"rows":24},"onEvent":1})",
                  events);
    if (!o.ok) throw std::runtime_error("ssh_connect: " + o.json);
    session = std::string(core::json::parse(o.json)->as_string());
    auto seen = [](const std::vector<std::string>& m) {
      for (const auto& e : m)
        if (e.find(R"("type":"hostKeyPrompt")") != std::string::npos || e.find(R"("state":"READY")") != std::string::npos) return true;
      return false;
    };
    if (!events->wait(seen)) throw std::runtime_error("no host key prompt");
    if (auto prompt = events->find(R"("type":"hostKeyPrompt")"); !prompt.empty()) {
      const std::string request(core::json::parse(prompt)->as_object().at("requestId").as_string());
      call("hostkey_respond", R"({"requestId":")" + request + R"(","accept":true})");
    }
    if (!events->wait_message(R"("state":"READY")")) throw std::runtime_error("the session did not become ready");
  }
  ~Core() {
    (void)call("session_close", R"({"sessionId":")" + session + R"("})");
    dispatcher.reset();
    state.reset();
  }
  app::Outcome call(std::string_view name, const std::string& args, std::shared_ptr<Events> events = nullptr) {
    std::promise<app::Outcome> done;
    auto outcome = done.get_future();
    dispatcher->dispatch(name, *core::json::parse(args), [events](long) -> app::ChannelPtr { return events; },
                         [&](app::Outcome o) { done.set_value(std::move(o)); });
    return outcome.get();
  }
  // Saves and starts a tunnel on the session.
  void forward(const std::string& name, const std::string& kind, int bind_port, int target_port) {
    const std::string target = target_port ? R"("127.0.0.1","targetPort":)" + std::to_string(target_port) : "null";
    auto saved = call("tunnel_save", R"({"draft":{"profileId":")" + profile_id.to_string() + R"(","name":")" + name +
                                         R"(","kind":")" + kind + R"(","bindHost":"127.0.0.1","bindPort":)" +
                                         std::to_string(bind_port) + R"(,"targetHost":)" + target + "}}");
    if (!saved.ok) throw std::runtime_error("tunnel_save: " + saved.json);
    const std::string id(core::json::parse(saved.json)->as_object().at("id").as_string());
    auto started = call("tunnel_start", R"({"sessionId":")" + session + R"(","tunnelId":")" + id + R"("})");
    if (!started.ok) throw std::runtime_error("tunnel_start: " + started.json);
  }
};

// CPU seconds (user and system) this process has used, and those of another process so far.
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// From the scheduler's nanosecond count of each of its threads (the tick counts of /proc/PID/stat
// are too coarse for one round of fetches).
double process_cpu_seconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1e9;
}

struct IperfRun {
  double mib_per_s = 0;
  double bytes = 0;
};

// iperf3's received rate in MiB/s through 127.0.0.1:port (reverse: the server sends); 0 for a
// run that failed or stalled (20 s without progress), said on standard output.
IperfRun iperf(int port, bool reverse) {
  std::vector<std::string> argv = {"iperf3", "-c", "127.0.0.1", "-p", std::to_string(port), "-t", "5", "-O", "1", "-J",
                                   "--connect-timeout", "20000"};
  if (reverse) argv.insert(argv.end(), {"-R", "--rcv-timeout", "20000"});
  else argv.insert(argv.end(), {"--snd-timeout", "20000"});
  try {
    auto doc = core::json::parse(peers::run(argv));
    if (!doc) throw std::runtime_error("iperf3 printed no JSON");
    if (const auto* error = doc->as_object().if_contains("error"); error && error->is_string())
      throw std::runtime_error(std::string(error->as_string()));
    const auto& received = doc->as_object().at("end").as_object().at("sum_received").as_object();
    return {received.at("bits_per_second").to_number<double>() / 8 / (1 << 20), received.at("bytes").to_number<double>()};
  } catch (const std::exception& e) {
    std::printf("  an iperf3%s run through 127.0.0.1:%d failed or stalled (%s)\n", reverse ? " -R" : "", port, e.what());
    return {};
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  try {
    if (!only.empty() && only != "upload" && only != "receive" && only != "socks") {
      std::fprintf(stderr, "usage: bench/run forward [upload|receive|socks]\n");
      return 2;
    }
    for (const char* tool : {"iperf3", "curl", "python3", "ssh", "socat"})
      if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "bench forward: %s is not installed\n", tool);
        return 1;
      }
    peers::TempDir tmp;
    auto user = peers::test_user();
    auto key = peers::make_key(tmp.file("id"), "ed25519");
    peers::Sshd sshd(tmp.file("d"), {.keys = "ed25519",
                                     .config = {"KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519",
                                                std::string("Ciphers ") + kCipher}});
    sshd.authorize(peers::read_file(key + ".pub"));
    std::ofstream(tmp.file("cfg")) << "Host *\n StrictHostKeyChecking no\n UserKnownHostsFile /dev/null\n LogLevel ERROR\n"
                                   << " BatchMode yes\n IdentityFile " << key << "\n IdentitiesOnly yes\n ExitOnForwardFailure yes\n"
                                   << " RekeyLimit 1G 3600\n";

    // The targets: iperf3 servers, an HTTP server with one 64 KiB file.
    // One iperf3 server per side: a server runs one test at a time and refuses the next while it
    // is still closing the last one ("busy"), so the sides, taking turns, never meet a server
    // that has just been used.
    const int iperf_port = peers::free_port(), peer_iperf_port = peers::free_port();
    // A stalled test would leave it busy for good: it gives up on one after 30 s idle.
    peers::Child iperf_server({"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(iperf_port), "--idle-timeout", "30"}, true);
    peers::Child peer_iperf_server(
        {"iperf3", "-s", "-B", "127.0.0.1", "-p", std::to_string(peer_iperf_port), "--idle-timeout", "30"}, true);
    if (!peers::wait_bound(iperf_port) || !peers::wait_bound(peer_iperf_port)) throw std::runtime_error("iperf3 -s did not start");
    fs::create_directories(tmp.file("www"));
    { std::ofstream(tmp.file("www/page.bin"), std::ios::binary) << std::string(64 * 1024, 'p'); }
    const int http_port = peers::free_port();
    // Not busybox httpd: its listen backlog of 9 drops SYNs of a burst of 100 connects, and SYN
    // retransmission then stalls a fetch for seconds, on either side.
    peers::Child httpd({peers::tool("http_server.py"), std::to_string(http_port), tmp.file("www")}, true);
    if (!peers::wait_bound(http_port)) throw std::runtime_error("the HTTP server did not start");
    // The source libssh alone reads from: zeros for as long as the channel is open.
    const int zero_port = peers::free_port();
    peers::Child zeros({"socat", "-U", "-b", "131072", "TCP-LISTEN:" + std::to_string(zero_port) + ",bind=127.0.0.1,reuseaddr,fork",
                        "OPEN:/dev/zero"});  // quiet: each round's close breaks its pipe
    if (!peers::wait_bound(zero_port)) throw std::runtime_error("socat did not start");

    // Ours: one session, a local forward to iperf3 and a dynamic forward.
    Core core(fs::path(tmp.path) / "core", user, key, sshd.port);
    const int our_local = peers::free_port(), our_socks = peers::free_port();
    core.forward("iperf", "local", our_local, iperf_port);
    core.forward("socks", "dynamic", our_socks, 0);
    // OpenSSH: one client holding both forwards.
    const int peer_local = peers::free_port(), peer_socks = peers::free_port();
    peers::Child ssh({"ssh", "-F", tmp.file("cfg"), "-N", "-p", std::to_string(sshd.port), "-L",
               "127.0.0.1:" + std::to_string(peer_local) + ":127.0.0.1:" + std::to_string(peer_iperf_port), "-D",
               "127.0.0.1:" + std::to_string(peer_socks), user.name + "@127.0.0.1"}, true);
    if (!peers::wait_bound(peer_local) || !peers::wait_bound(peer_socks)) throw std::runtime_error("ssh -N -L -D did not start");
    std::printf("key exchange curve25519-sha256, host key ssh-ed25519, cipher %s (ours on %d, ssh -L on %d)\n", kCipher, our_local, peer_local);

    double worst = 1e9;
    auto report = [&](const std::string& what, double ratio, const std::string& figures) {
      worst = std::min(worst, ratio);
      std::printf("%-44s %s, ratio %.2f\n", what.c_str(), figures.c_str(), ratio);
      std::fflush(stdout);
    };
    char text[160];

    // Also the CPU each client spent per GiB it moved (this process holds only our side; ssh's
    // from its /proc entry): the two share the same cores, so CPU is what tells them apart
    // when the pace is the same.
    for (const bool reverse : {false, true}) {
      if (!only.empty() && only != (reverse ? "receive" : "upload")) continue;
      double ours = 0, peer = 0, ours_cpu = 1e9, peer_cpu = 1e9, alone = 0, alone_cpu = 1e9;
      const double gib = 1024.0 * 1024 * 1024;
      std::unique_ptr<bench::LibsshAlone> bare;
      if (reverse)
        bare = std::make_unique<bench::LibsshAlone>(
            bench::LibsshAloneTarget{user.name, key, sshd.port, "curve25519-sha256", "ssh-ed25519", kCipher, "hmac-sha2-256-etm@openssh.com"});
      for (int i = 0; i < 3; ++i) {
        const double own0 = own_cpu_seconds();
        const IperfRun o = iperf(our_local, reverse);
        if (o.bytes > 0) ours_cpu = std::min(ours_cpu, (own_cpu_seconds() - own0) / (o.bytes / gib));
        ours = std::max(ours, o.mib_per_s);
        const double ssh0 = process_cpu_seconds(ssh.pid);
        const IperfRun p = iperf(peer_local, reverse);
        if (p.bytes > 0) peer_cpu = std::min(peer_cpu, (process_cpu_seconds(ssh.pid) - ssh0) / (p.bytes / gib));
        peer = std::max(peer, p.mib_per_s);
        if (bare) {
          const double own1 = own_cpu_seconds();
          const auto t = Clock::now();
          const double bytes = static_cast<double>(bare->forward(zero_port, 1ull << 30));
          alone = std::max(alone, bytes / (1 << 20) / seconds_since(t));
          alone_cpu = std::min(alone_cpu, (own_cpu_seconds() - own1) / (bytes / gib));
        }
      }
      std::snprintf(text, sizeof text, "ours %7.1f MiB/s, ssh -L %7.1f MiB/s", ours, peer);
      report(reverse ? "iperf3 -R (server to client) local forward" : "iperf3 (client to server) local forward", ours / peer, text);
      std::printf("  client CPU per GiB: ours %.2f s, ssh -L %.2f s\n", ours_cpu, peer_cpu);
      if (bare)
        std::printf("  libssh alone (direct-tcpip from zeros into a buffer) %7.1f MiB/s, CPU per GiB %.2f s: ours/libssh-alone=%.2f\n",
                    alone, alone_cpu, ours / alone);
    }

    // 100 fetches at once, each over its own SOCKS connection and channel.
    std::vector<std::string> fetch = {"curl", "-sS", "--no-progress-meter", "--fail", "--max-time", "60", "--parallel", "--parallel-immediate",
                                      "--parallel-max", "100", "--socks5-hostname", ""};
    const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/page.bin";
    for (int i = 0; i < 100; ++i) {
      fetch.push_back("-o");
      fetch.push_back("/dev/null");
      fetch.push_back(url + "?" + std::to_string(i));
    }
    // A round that does not finish within curl's limit counts as infinitely slow.
    auto fetch_all = [&](int proxy) {
      fetch[11] = "127.0.0.1:" + std::to_string(proxy);  // the value of --socks5-hostname
      const auto t = Clock::now();
      try {
        peers::run(fetch);
      } catch (const std::exception&) {
        std::printf("  a round through 127.0.0.1:%d did not finish all 100 fetches within 60 s\n", proxy);
        return 1e9;
      }
      return seconds_since(t);
    };
    double ours = 1e9, peer = 1e9, ours_cpu = 1e9, peer_cpu = 1e9;
    for (int i = 0; i < (only.empty() || only == "socks" ? 5 : 0); ++i) {
      const double own0 = own_cpu_seconds();
      ours = std::min(ours, fetch_all(our_socks));
      ours_cpu = std::min(ours_cpu, own_cpu_seconds() - own0);
      const double ssh0 = process_cpu_seconds(ssh.pid);
      peer = std::min(peer, fetch_all(peer_socks));
      peer_cpu = std::min(peer_cpu, process_cpu_seconds(ssh.pid) - ssh0);
    }
    std::snprintf(text, sizeof text, "ours %7.1f ms,    ssh -D %7.1f ms   ", ours * 1e3, peer * 1e3);
    if (only.empty() || only == "socks") {
      report("100 concurrent SOCKS5 fetches of 64 KiB", peer >= 1e9 ? 0.0 : peer / ours, text);
      std::printf("  client CPU per round: ours %.1f ms, ssh -D %.1f ms\n", ours_cpu * 1e3, peer_cpu * 1e3);
    }

    if (!only.empty()) std::printf("ratio=%.2f of the %s part alone\n", worst, only.c_str());
    else
      std::printf("ratio=%.2f worst of iperf3 both ways through a local forward (vs ssh -L) and 100 concurrent SOCKS fetches (vs ssh -D)\n",
                  worst);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench forward: %s\n", e.what());
    return 1;
  }
}
