// MultiExec against parallel-ssh: one command on 200 hosts (ports of a fleet of 13 sshd, 16
// ports each), 50 at a time, every host printing 70,000 random bytes. Ours runs in this process
// through the dispatcher on a run time of the application's own shape (kAppWorkers io workers,
// kAppBlockingThreads blocking threads); parallel-ssh -p 50 runs as a child. Both use the same key and the same servers, which pin the
// key exchange, host key, cipher and MAC so both clients negotiate the same algorithms. The two
// sides alternate, best of three each. Reported: wall time, client CPU (ours: this process;
// theirs: parallel-ssh and every ssh it started) and peak memory (ours: this process's high-water
// resident size; theirs: the largest single process, as time(1) reports it).
//
//   bench/run multiexec

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/multiexec.hpp"
#include "app/runtime.hpp"
#include "app/test_channel.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "platform/credentials.hpp"
#include "ssh/library_log.hpp"
#include "storage/known_host_repository.hpp"
#include "storage/profile_repository.hpp"
#include "storage/storage.hpp"

extern char** environ;

using namespace mvk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kHosts = 200;
constexpr int kPortsPerServer = 16;  // sshd listens on at most 16 sockets
constexpr int kServers = (kHosts + kPortsPerServer - 1) / kPortsPerServer;
constexpr const char* kCommand = "head -c 70000 /dev/urandom";

struct Usage {
  double wall = 0, cpu = 0;
  long peak_kb = 0;
};

double cpu_seconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

long self_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Free loopback ports, all bound at once so none repeats.
std::vector<int> free_ports(int n) {
  std::vector<int> fds, ports;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return ports;
}

// The page's end of the run's channel: counts the messages, keeps only the final one.
class Events final : public app::CollectingChannel {
 public:
  bool wait_finished(std::chrono::minutes limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !finished_.empty(); });
  }
  std::string finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 protected:
  bool push(std::string json) override {
    std::lock_guard lock(mu_);
    if (json.find(R"("type":"finished")") != std::string::npos) {
      finished_ = std::move(json);
      cv_.notify_all();
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string finished_;
};

}  // namespace

int main() {
  if (access("/usr/bin/parallel-ssh", X_OK) != 0 || access("/usr/bin/time", X_OK) != 0) {
    std::fprintf(stderr, "multiexec bench: parallel-ssh or time is not installed (apt-get install pssh time)\n");
    return 1;
  }
  peers::TempDir tmp;
  const std::string key = peers::make_key(tmp.file("id"), "ed25519");
  const std::vector<std::string> pinned = {"KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519",
                                           "Ciphers chacha20-poly1305@openssh.com",
                                           "MACs hmac-sha2-256-etm@openssh.com", "MaxStartups 400"};
  std::vector<std::unique_ptr<peers::Sshd>> fleet;
  std::vector<std::pair<int, const peers::Sshd*>> hosts;
  for (int s = 0; s < kServers; ++s) {
    auto extra = free_ports(std::min(kPortsPerServer, kHosts - s * kPortsPerServer) - 1);
    auto options = pinned;
    for (int p : extra) options.push_back("ListenAddress 127.0.0.1:" + std::to_string(p));
    fleet.push_back(std::make_unique<peers::Sshd>(tmp.file("s" + std::to_string(s)), peers::Sshd::Options{.keys = "ed25519", .config = options}));
    fleet.back()->authorize(peers::read_file(key + ".pub"));
    hosts.emplace_back(fleet.back()->port, fleet.back().get());
    for (int p : extra) hosts.emplace_back(p, fleet.back().get());
  }

  app::Runtime runtime(app::kAppWorkers, app::kAppBlockingThreads, &ssh::use_library_log_here);
  auto db = *storage::open_storage(tmp.file("m.db"));
  app::AppState state(db, app::DefaultPaths{tmp.file("dl"), tmp.file("logs")}, tmp.path, platform::open_credential_store());
  app::CommandDispatcher dispatcher(state, runtime.io());
  app::register_all_commands(dispatcher);
  boost::json::array ids;
  std::string host_list;
  for (auto [port, server] : hosts) {
    core::ProfileDraft d;
    d.name = "h" + std::to_string(port);
    d.host = "127.0.0.1";
    d.port = static_cast<std::uint16_t>(port);
    d.username = peers::test_user().name;
    d.auth = core::AuthConfig{core::AuthKind::PublicKey, key};
    d.environment = "DEV";
    const auto id = core::Uuid::new_v4();
    (void)storage::save_profile(*db, id, d, std::nullopt, false);
    auto line = peers::run({"ssh-keygen", "-l", "-E", "sha256", "-f", server->dir + "/host_ed25519.pub"});
    const auto a = line.find(' ') + 1;
    (void)storage::trust_known_host(*db, "127.0.0.1", d.port, {"ssh-ed25519", line.substr(a, line.find(' ', a) - a)});
    ids.emplace_back(id.to_string());
    host_list += d.username + "@127.0.0.1:" + std::to_string(port) + "\n";
  }
  std::ofstream(tmp.file("hosts")) << host_list;
  const std::string request = core::json::to_text(boost::json::value(boost::json::object{
      {"profileIds", ids}, {"command", kCommand}, {"mode", "parallel"}, {"batchSize", 50}, {"stopOnFailure", false}, {"timeoutSecs", 300}}));

  const auto ours = [&]() -> Usage {
    auto events = std::make_shared<Events>();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto t = Clock::now();
    std::promise<app::Outcome> done;
    dispatcher.dispatch("multiexec_run", *core::json::parse(R"({"request":)" + request + R"(,"onEvent":1})"),
                        [events](long) { return events; }, [&](app::Outcome o) { done.set_value(std::move(o)); });
    auto reply = done.get_future().get();
    if (!reply.ok || !events->wait_finished(std::chrono::minutes(10))) {
      std::fprintf(stderr, "multiexec bench: our run did not finish: %s\n", reply.json.c_str());
      std::exit(1);
    }
    Usage u;
    u.wall = std::chrono::duration<double>(Clock::now() - t).count();
    getrusage(RUSAGE_SELF, &after);
    u.cpu = cpu_seconds(after) - cpu_seconds(before);
    u.peak_kb = self_hwm_kb();
    const auto fin = events->finished();
    if (fin.find(R"("succeeded":200)") == std::string::npos) {
      std::fprintf(stderr, "multiexec bench: not every host succeeded: %s\n", fin.c_str());
      std::exit(1);
    }
    return u;
  };
  const auto theirs = [&]() -> Usage {
    // A child of posix_spawn runs in this process's memory until it execs, and the kernel keeps
    // that peak as the child's own: parallel-ssh is started by time(1), a small process, and
    // its peak (and that of its ssh, each forked from it) comes from time's report.
    const std::string rss_file = tmp.file("parallel-ssh.rss");
    std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", rss_file, "/usr/bin/parallel-ssh", "-p", "50", "-t", "300", "-h", tmp.file("hosts"), "-i", "-x",
                                     "-i " + key + " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                                     "-o IdentitiesOnly=yes -o BatchMode=yes -o LogLevel=ERROR",
                                     kCommand};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const auto t = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    rusage r{};
    wait4(pid, &status, 0, &r);
    Usage u;
    u.wall = std::chrono::duration<double>(Clock::now() - t).count();
    u.cpu = cpu_seconds(r);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "multiexec bench: parallel-ssh failed (status %d)\n", status);
      std::exit(1);
    }
    u.peak_kb = std::stol(peers::read_file(rss_file));
    return u;
  };

  Usage best_ours{1e9, 1e9, 0}, best_theirs{1e9, 1e9, 0};
  for (int round = 0; round < 3; ++round) {
    const Usage a = ours(), b = theirs();
    std::printf("round %d: ours %.2f s (cpu %.2f s), parallel-ssh %.2f s (cpu %.2f s)\n", round + 1, a.wall, a.cpu, b.wall, b.cpu);
    if (a.wall < best_ours.wall) best_ours = a;
    if (b.wall < best_theirs.wall) best_theirs = b;
  }
  std::printf("200 hosts, 50 at a time, %s\n", kCommand);
  std::printf("wall:   ours %.2f s, parallel-ssh %.2f s\n", best_ours.wall, best_theirs.wall);
  std::printf("cpu:    ours %.2f s, parallel-ssh and its ssh %.2f s\n", best_ours.cpu, best_theirs.cpu);
  std::printf("memory: ours %ld KiB (whole process), parallel-ssh %ld KiB (largest single process)\n", best_ours.peak_kb,
              best_theirs.peak_kb);
  std::printf("ratio=%.2f multiexec wall time, parallel-ssh -p 50 / ours (200 hosts, 70000 bytes each)\n",
              best_theirs.wall / best_ours.wall);
  return 0;
}
