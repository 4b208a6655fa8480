// Transfer throughput of the queue (transfer_enqueue through the dispatcher, the real engine)
// against OpenSSH's clients, same sshd, same run, sides alternating, best of several.
//
//   bench/run sftp   1 GiB down and up against `sftp -B 65536 -R 1` (one 64 KiB request in
//                    flight, our pattern) and against plain `sftp`, on loopback and through
//                    tests/tools/latency_relay.py at 20 ms round trip (a smaller file there:
//                    one request per round trip); 10,000 files of 4 KiB both ways.
//   bench/run scp    the same loopback cases against `scp -O`.
//   bench/run sftp "1 GiB download" ...   only the cases whose label holds one of the words.
//
// The server pins one cipher, MAC and key exchange so both clients negotiate the same. Both
// sides' files live on one tmpfs (the remote side too: it is the same machine), so the disk of
// a shared machine does not decide. The core's resident memory is sampled during our 1 GiB
// runs: it must stay flat, whatever the file's size.
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_state.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "app/ssh_session.hpp"
#include "app/test_channel.hpp"
#include "core/json.hpp"
#include "peers/peers.hpp"
#include "storage/storage.hpp"

using namespace mvk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kProtocol = MVK_BENCH_PROTOCOL;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// The page's end of the transfer_watch channel. It notes each job's end as it arrives, so that
// waiting for one never rescans every message under the channel's lock (a 10,000-file run
// announces every file, and the announcing worker would wait for each rescan).
class Watcher : public app::CollectingChannel {
 public:
  // The job's last announcement once it completed or failed; empty when `limit` passed first.
  std::string wait_end(const std::string& id, std::chrono::minutes limit) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return ends_.contains(id); });
    auto it = ends_.find(id);
    return it == ends_.end() ? std::string() : it->second;
  }

 protected:
  bool push(std::string json) override {
    if (json.find("\"state\":\"completed\"") == std::string::npos && json.find("\"state\":\"failed\"") == std::string::npos)
      return true;
    const std::string id(core::json::parse(json)->as_object().at("id").as_string());
    std::lock_guard lock(mu_);
    ends_[id] = std::move(json);
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> ends_;
};

// The core in this process: state, run time, dispatcher, one SSH session on `port`.
struct Core {
  fs::path dir;
  app::Runtime runtime{app::kAppWorkers, app::kAppBlockingThreads};  // as the app runs it
  std::unique_ptr<app::AppState> state;
  std::unique_ptr<app::CommandDispatcher> dispatcher;
  std::shared_ptr<app::SshSession> session;
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();

  Core(const fs::path& d, const peers::TestUser& user, const std::string& key, int port) : dir(d) {
    fs::create_directories(dir);
    state = std::make_unique<app::AppState>(*storage::open_storage(dir / "m.db"), app::DefaultPaths{dir / "dl", dir / "logs"},
                                            dir, nullptr);
    dispatcher = std::make_unique<app::CommandDispatcher>(*state, runtime.io());
    app::register_all_commands(*dispatcher);
    session = std::make_shared<app::SshSession>(core::Uuid::new_v4(), nullptr);
    state->sessions.register_session(session->id, session);
    ssh::Hop hop{"target", "127.0.0.1", static_cast<std::uint16_t>(port), user.name, ssh::KeyFileAuth{key, std::nullopt}};
    ssh::Runtime rt{runtime.io().get_executor(), runtime.blocking().get_executor()};
    auto accept = [](const std::string&, std::uint16_t, const ssh::ServerKey&) -> ssh::Awaitable<std::optional<ssh::HostKeyRejection>> {
      co_return std::nullopt;
    };
    auto c = boost::asio::co_spawn(runtime.io(), ssh::connect_ssh(rt, {}, hop, accept, [](ssh::ConnectStep) {}),
                                   boost::asio::use_future)
                 .get();
    if (!c.ok()) throw std::runtime_error("connect: " + c.error().message());
    session->set_live_connection(c.value());
    call("transfer_watch", R"({"onEvent":1})");
  }
  ~Core() {
    session->set_live_connection(std::nullopt);
    dispatcher.reset();
    state.reset();
  }
  app::Outcome call(std::string_view name, const std::string& args) {
    std::promise<app::Outcome> done;
    auto outcome = done.get_future();
    app::ChannelPtr w = watcher;
    dispatcher->dispatch(name, *core::json::parse(args), [w](long) { return w; }, [&](app::Outcome o) { done.set_value(std::move(o)); });
    return outcome.get();
  }
  // One job from enqueue to its end; throws unless it completed.
  void transfer(const std::string& direction, const fs::path& local, const std::string& remote) {
    std::string args;
    core::json::Writer w(args);
    w.begin_object().key("request").begin_object();
    w.field("sessionId", session->id.to_string()).field("protocol", kProtocol).field("direction", direction);
    w.field("localPath", local.string()).field("remotePath", remote).field("collision", std::string("overwrite"));
    w.end_object().end_object();
    auto o = call("transfer_enqueue", args);
    if (!o.ok) throw std::runtime_error("enqueue: " + o.json);
    const std::string id(core::json::parse(o.json)->as_object().at("id").as_string());
    const std::string end = watcher->wait_end(id, std::chrono::minutes(30));
    if (end.find("\"state\":\"completed\"") == std::string::npos) throw std::runtime_error("transfer did not complete: " + end);
  }
};

// Processor time (user and system) of this process, or of its reaped children (the peer's
// clients), in seconds.
double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One side's best time, and the processor time of that best run (the client's own work: on a
// loaded machine it shows what the wall clock may hide).
struct Run {
  double seconds = 1e9, cpu = 0;
  void take(double s, double c) {
    if (s < seconds) seconds = s, cpu = c;
  }
};

struct Figures {
  double worst = 1e9;
  void report(const std::string& what, const Run& ours, const Run& peer, double mib, bool counts = true) {
    const double r = peer.seconds / ours.seconds;
    if (counts) worst = std::min(worst, r);
    std::printf("%-58s ours %7.1f MiB/s (%6.2f s, cpu %5.2f s), peer %7.1f MiB/s (%6.2f s, cpu %5.2f s), ratio %.2f%s\n",
                what.c_str(), mib / ours.seconds, ours.seconds, ours.cpu, mib / peer.seconds, peer.seconds, peer.cpu, r,
                counts ? "" : " (reported)");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> only(argv + 1, argv + argc);
    auto wanted = [&](const std::string& label) {
      return only.empty() || std::ranges::any_of(only, [&](const std::string& w) { return label.find(w) != std::string::npos; });
    };
    peers::TempDir tmp;
    auto user = peers::test_user();
    const fs::path area = fs::path(tmp.path) / "area";
    fs::create_directories(area);
    if (::mount("tmpfs", area.c_str(), "tmpfs", 0, "size=2600m,mode=0755") != 0)
      throw std::runtime_error("cannot mount a tmpfs for the files (run as root)");
    struct Unmount {
      fs::path p;
      ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{area};
    const fs::path local = area / "local", remote = area / "remote";
    fs::create_directories(local);
    peers::run({"install", "-d", "-o", user.name, "-m", "0755", remote.string()});

    auto key = peers::make_key(tmp.file("id"), "ed25519");
    // Both clients are held to the same algorithms, ones our client offers (aes128-gcm is not
    // among them): the server allows only these, and OpenSSH's client asks only for these.
    const std::vector<std::string> pinned = {"KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519",
                                             "Ciphers aes256-gcm@openssh.com", "MACs hmac-sha2-256-etm@openssh.com"};
    peers::Sshd sshd(tmp.file("d"), {.keys = "ed25519", .config = pinned});
    sshd.authorize(peers::read_file(key + ".pub"));
    {
      std::ofstream cfg(tmp.file("cfg"));
      cfg << "Host *\n StrictHostKeyChecking no\n UserKnownHostsFile /dev/null\n LogLevel ERROR\n"
          << " BatchMode yes\n IdentityFile " << key << "\n IdentitiesOnly yes\n";
      for (const auto& line : pinned) cfg << " " << line << "\n";
    }
    const std::string cfg = tmp.file("cfg");
    auto peer_sh = [&](const std::string& line) { peers::run({"sh", "-c", line}); };
    auto clean = [&](const fs::path& p) { peers::run({"rm", "-rf", p.string()}); };

    // The files: 1 GiB (sparse on the sending side), 10,000 x 4 KiB in one folder.
    const std::uint64_t gib = 1ull << 30;
    peers::run({"truncate", "-s", std::to_string(gib), (remote / "big.bin").string()});
    peers::run({"truncate", "-s", std::to_string(gib), (local / "big.bin").string()});
    const std::uint64_t small_size = 32ull << 20;  // through the relay: one request per round trip
    peers::run({"truncate", "-s", std::to_string(small_size), (remote / "mid.bin").string()});
    peers::run({"truncate", "-s", std::to_string(small_size), (local / "mid.bin").string()});
    fs::create_directories(local / "many");
    const std::string block(4096, 'x');
    for (int i = 0; i < 10000; ++i) std::ofstream(local / "many" / ("f" + std::to_string(i))) << block;
    peers::run({"cp", "-r", (local / "many").string(), (remote / "many").string()});
    peers::run({"chown", "-R", user.name, remote.string()});
    const fs::path in = local / "in";
    const fs::path up = remote / "up";

    Figures f;
    long rss_base = 0, rss_peak = 0;
    auto ours_timed = [&](Core& core, const std::string& direction, const fs::path& l, const std::string& r, bool sample) {
      std::atomic<bool> stop{false};
      std::thread sampler;
      if (sample)
        sampler = std::thread([&] {
          while (!stop) {
            rss_peak = std::max(rss_peak, rss_kib());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
      const auto t = Clock::now();
      core.transfer(direction, l, r);
      const double s = seconds_since(t);
      stop = true;
      if (sampler.joinable()) sampler.join();
      return s;
    };
    auto prepare = [&] {
      clean(in);
      clean(up);
      fs::create_directories(in);
      peers::run({"install", "-d", "-o", user.name, up.string()});
    };
    // Best of n for each side, the sides alternating; the destination is emptied before each run.
    auto alternate = [&](int n, auto ours, auto peer) {
      Run a, b;
      for (int i = 0; i < n; ++i) {
        prepare();
        double c = cpu_seconds(RUSAGE_SELF);
        const double s = ours();
        a.take(s, cpu_seconds(RUSAGE_SELF) - c);
        prepare();
        c = cpu_seconds(RUSAGE_CHILDREN);
        const auto t = Clock::now();
        peer();
        b.take(seconds_since(t), cpu_seconds(RUSAGE_CHILDREN) - c);
      }
      return std::pair{a, b};
    };
    // Runs and reports one case when it is wanted.
    auto bench_case = [&](const std::string& label, int n, auto ours, auto peer, double mib, bool counts = true) -> std::pair<Run, Run> {
      if (!wanted(label)) return {};
      auto [o, p] = alternate(n, ours, peer);
      f.report(label, o, p, mib, counts);
      return {o, p};
    };

    auto dest = [&](int port) { return "-P " + std::to_string(port) + " " + user.name + "@127.0.0.1"; };
    auto batch = [&](const std::string& name, const std::string& text) {
      std::ofstream(tmp.file(name)) << text << "\n";
      return tmp.file(name);
    };
    const std::string b_get = batch("get", "get " + (remote / "big.bin").string() + " " + in.string() + "/");
    const std::string b_put = batch("put", "put " + (local / "big.bin").string() + " " + up.string() + "/");
    const std::string b_get_mid = batch("getm", "get " + (remote / "mid.bin").string() + " " + in.string() + "/");
    const std::string b_put_mid = batch("putm", "put " + (local / "mid.bin").string() + " " + up.string() + "/");
    const std::string b_get_many = batch("getn", "get -r " + (remote / "many").string() + " " + in.string() + "/");
    const std::string b_put_many = batch("putn", "put -r " + (local / "many").string() + " " + up.string() + "/");

    {
      Core core(fs::path(tmp.path) / "core", user, key, sshd.port);
      rss_base = rss_kib();
      const int n = 3;
      if (kProtocol == "sftp") {
        for (const std::string pattern : {"-B 65536 -R 1", ""}) {
          const bool same = !pattern.empty();
          const std::string label = same ? "sftp -B 65536 -R 1" : "sftp (default)";
          auto sftp = [&](const std::string& b, int port) {
            return [&, b, port] { peer_sh("sftp -q -F '" + cfg + "' " + pattern + " -b '" + b + "' " + dest(port) + " > /dev/null"); };
          };
          bench_case("1 GiB download vs " + label, n,
                     [&] { return ours_timed(core, "download", in, (remote / "big.bin").string(), same); }, sftp(b_get, sshd.port),
                     1024, same);
          bench_case("1 GiB upload vs " + label, n, [&] { return ours_timed(core, "upload", local / "big.bin", up.string(), same); },
                     sftp(b_put, sshd.port), 1024, same);
          bench_case("10,000 x 4 KiB download vs " + label, 2,
                     [&] { return ours_timed(core, "download", in, (remote / "many").string(), false); }, sftp(b_get_many, sshd.port),
                     10000 * 4 / 1024.0, same);
          bench_case("10,000 x 4 KiB upload vs " + label, 2,
                     [&] { return ours_timed(core, "upload", local / "many", up.string(), false); }, sftp(b_put_many, sshd.port),
                     10000 * 4 / 1024.0, same);
        }
      } else {
        auto scp = [&](const std::string& args) { return [&, args] { peer_sh("scp -q -O -F '" + cfg + "' " + args); }; };
        const std::string at = user.name + "@127.0.0.1:";
        const std::string port = "-P " + std::to_string(sshd.port) + " ";
        bench_case("1 GiB download vs scp -O", n, [&] { return ours_timed(core, "download", in, (remote / "big.bin").string(), true); },
                   scp(port + at + (remote / "big.bin").string() + " " + in.string() + "/"), 1024);
        bench_case("1 GiB upload vs scp -O", n, [&] { return ours_timed(core, "upload", local / "big.bin", up.string(), true); },
                   scp(port + (local / "big.bin").string() + " " + at + up.string() + "/"), 1024);
        bench_case("10,000 x 4 KiB download vs scp -O", 2,
                   [&] { return ours_timed(core, "download", in, (remote / "many").string(), false); },
                   scp("-r " + port + at + (remote / "many").string() + " " + in.string() + "/"), 10000 * 4 / 1024.0);
        bench_case("10,000 x 4 KiB upload vs scp -O", 2, [&] { return ours_timed(core, "upload", local / "many", up.string(), false); },
                   scp("-r " + port + (local / "many").string() + " " + at + up.string() + "/"), 10000 * 4 / 1024.0);
      }
    }
    if (rss_peak > 0)  // sampled only when a 1 GiB case ran
      std::printf("core resident memory during the 1 GiB runs: %ld KiB at start, %ld KiB at peak (+%ld KiB)\n", rss_base, rss_peak,
                  rss_peak - rss_base);

    // One request in flight allows 64 KiB per round trip. Through the relay at 20 and 100 ms
    // each side's copy of a file is timed less its set-up (the same job with an empty file: the
    // look-ups, the open and the close), so that what is left counts only the requests that
    // carry data: bytes per round trip over 64 KiB, 1.0 at best.
    double one_request = 1e9;
    if (kProtocol == "sftp") {
      struct Link {
        double one_way_ms;
        const char* name;
        const char* file;
        std::uint64_t size;
      };
      for (const Link link : {Link{10.0, "20 ms", "mid.bin", small_size}, Link{50.0, "100 ms", "far.bin", 8ull << 20}}) {
        peers::run({"truncate", "-s", std::to_string(link.size), (remote / link.file).string()});
        peers::run({"truncate", "-s", std::to_string(link.size), (local / link.file).string()});
        peers::run({"truncate", "-s", "0", (remote / "empty.bin").string()});
        peers::run({"truncate", "-s", "0", (local / "empty.bin").string()});
        peers::run({"chown", "-R", user.name, remote.string()});
        peers::LatencyRelay relay(sshd.port, link.one_way_ms);
        Core core(fs::path(tmp.path) / ("core-relay-" + std::to_string(static_cast<int>(link.one_way_ms))), user, key, relay.port);
        const double mib = static_cast<double>(link.size) / (1 << 20);
        const double trips = static_cast<double>(link.size) / 65536, rtt = 2 * link.one_way_ms / 1000;
        const int n = 3;
        for (const std::string pattern : {"-B 65536 -R 1", ""}) {
          const bool same = !pattern.empty();
          if (!same && link.one_way_ms != 10.0) continue;  // the default pattern: at 20 ms only, as information
          const std::string label = same ? "sftp -B 65536 -R 1" : "sftp (default)";
          auto sftp = [&](const std::string& b) {
            return [&, b] { peer_sh("sftp -q -F '" + cfg + "' " + pattern + " -b '" + b + "' " + dest(relay.port) + " > /dev/null"); };
          };
          for (const std::string direction : {"download", "upload"}) {
            const bool down = direction == "download";
            const fs::path from = down ? remote : local;
            const std::string put_or_get = down ? "get " : "put ";
            const fs::path to = down ? in : up;
            const std::string b_file = batch("r" + direction, put_or_get + (from / link.file).string() + " " + to.string() + "/");
            const std::string b_empty = batch("e" + direction, put_or_get + (from / "empty.bin").string() + " " + to.string() + "/");
            auto ours = [&](const char* file) {
              return [&, file] {
                return down ? ours_timed(core, "download", in, (remote / file).string(), false)
                            : ours_timed(core, "upload", local / file, up.string(), false);
              };
            };
            const std::string what = mib < 32 ? std::to_string(static_cast<int>(mib)) + " MiB " : "32 MiB ";
            const auto [o, p] = bench_case(what + direction + " at " + link.name + " round trip vs " + label, n, ours(link.file),
                                           sftp(b_file), mib, same && link.one_way_ms == 10.0);
            if (!same || o.seconds >= 1e9) continue;
            const auto [oe, pe] = alternate(n, ours("empty.bin"), sftp(b_empty));
            auto per_trip = [&](double file, double empty) { return trips / (std::max(file - empty, 1e-3) / rtt); };
            const double ours_trip = per_trip(o.seconds, oe.seconds), peer_trip = per_trip(p.seconds, pe.seconds);
            one_request = std::min(one_request, ours_trip);
            std::printf("  %-56s ours %.2f, peer %.2f (set-up %.2f s and %.2f s taken off)\n",
                        ("bytes per round trip over 64 KiB, " + direction + " at " + link.name + ":").c_str(), ours_trip, peer_trip,
                        oe.seconds, pe.seconds);
          }
        }
      }
      if (one_request < 1e9)
        std::printf("ratio=%.2f one request in flight: worst bytes per round trip over 64 KiB, down and up at 20 and 100 ms\n",
                    one_request);
    }
    if (kProtocol == "sftp")
      std::printf("ratio=%.2f worst of 1 GiB and 10,000-file transfers both ways, on loopback and at 20 ms, against sftp -B 65536 -R 1\n",
                  f.worst);
    else
      std::printf("ratio=%.2f worst of 1 GiB and 10,000-file transfers both ways against scp -O\n", f.worst);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench %s: %s\n", kProtocol.c_str(), e.what());
    return 1;
  }
}
