// Connect time (direct and through two jump hosts) and exec throughput of our SSH client against
// OpenSSH's client, same servers, in the same run. Each server pins the key exchange
// (curve25519-sha256), the host key (ssh-ed25519), the MAC (hmac-sha2-256-etm, used by the CTR
// cipher) and one cipher, and OpenSSH is given the same key exchange and that one cipher, so
// both clients negotiate exactly the same algorithms. OpenSSH runs as a process through `sh -c`;
// its start-up (`sh -c 'ssh -V'`, best of the same runs) is subtracted once per ssh process it
// starts (three through two jumps, one per hop). The two sides alternate, best of several each.
//
// Exec throughput is measured for every cipher we offer that OpenSSH does too, as the bytes over
// the time the transfer itself took: each side's best time for the bulk command less its best
// time for `true` over the same server in the same rounds (connection set-up, authentication,
// the peer's process start-up and tear-down are the same in both and cancel out). Through
// tests/tools/latency_relay.py, connect time and throughput at 20 ms and 100 ms round trip.
// Each throughput figure also shows the client CPU per GiB on both sides. Our client runs on one
// worker thread, as the application's run time does.
//
// The direct exec throughput has a third side, "libssh alone" (bench/common/libssh_alone.hpp): a
// bare blocking client on the same library, same server, user, key and algorithms, measured the
// same way in the same rounds. `ours/libssh-alone=` after each cipher's figures says how near our
// client comes to the library's own ceiling; the `ratio=` line stays ours against OpenSSH.
//
//   bench/run ssh              everything above
//   bench/run ssh CIPHER...    only the exec throughput for those ciphers (to profile one path)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "../common/libssh_alone.hpp"
#include "peers/peers.hpp"
#include "ssh/test_support.hpp"

using namespace mvk;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kKex = "curve25519-sha256";
constexpr const char* kMac = "hmac-sha2-256-etm@openssh.com";
constexpr const char* kConnectCipher = "aes256-gcm@openssh.com";
const std::vector<std::string> kCiphers = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-ctr"};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class F>
double timed(F f) {
  auto t = Clock::now();
  f();
  return seconds_since(t);
}

// Best of n for each side, the sides alternating.
template <class A, class B>
std::pair<double, double> alternate(int n, A a, B b) {
  double best_a = 1e9, best_b = 1e9;
  for (int i = 0; i < n; ++i) {
    best_a = std::min(best_a, timed(a));
    best_b = std::min(best_b, timed(b));
  }
  return {best_a, best_b};
}

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall time and CPU of one run; the best of several keeps each figure's least.
struct Cost {
  double wall = 1e9, cpu = 1e9;
  void keep_best(const Cost& c) {
    wall = std::min(wall, c.wall);
    cpu = std::min(cpu, c.cpu);
  }
};

template <class F>
Cost costed(int who, F f) {
  const double cpu = cpu_seconds(who);
  const double wall = timed(f);
  return {wall, cpu_seconds(who) - cpu};
}

std::vector<std::string> pinned(const std::string& cipher) {
  return {std::string("KexAlgorithms ") + kKex, "HostKeyAlgorithms ssh-ed25519", "Ciphers " + cipher,
          std::string("MACs ") + kMac};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> only(argv + 1, argv + argc);
    peers::TempDir tmp;
    auto user = peers::test_user();
    auto key = peers::make_key(tmp.file("id"), "ed25519");
    auto sshd = [&](const std::string& name, const std::string& cipher) {
      auto d = std::make_unique<peers::Sshd>(tmp.file(name), peers::Sshd::Options{.keys = "ed25519", .config = pinned(cipher)});
      d->authorize(peers::read_file(key + ".pub"));
      return d;
    };
    auto j1 = sshd("j1", kConnectCipher), j2 = sshd("j2", kConnectCipher), target = sshd("t", kConnectCipher);
    std::vector<std::unique_ptr<peers::Sshd>> by_cipher;
    for (const auto& c : kCiphers) by_cipher.push_back(sshd("c" + std::to_string(by_cipher.size()), c));
    // OpenSSH offers every algorithm; the server's single choice decides, as for our client.
    std::ofstream(tmp.file("cfg")) << "Host *\n StrictHostKeyChecking no\n UserKnownHostsFile /dev/null\n LogLevel ERROR\n BatchMode yes\n"
                                   << " IdentityFile " << key << "\n IdentitiesOnly yes\n KexAlgorithms " << kKex
                                   << "\n HostKeyAlgorithms ssh-ed25519\n Ciphers " << kCiphers[0] << "," << kCiphers[1] << ","
                                   << kCiphers[2] << "\n MACs " << kMac << "\n";
    auto hop = [&](int port, const std::string& name) {
      return ssh::Hop{name, "127.0.0.1", static_cast<std::uint16_t>(port), user.name, ssh::KeyFileAuth{key, std::nullopt}};
    };
    std::string pinned_cipher = kConnectCipher;  // the one cipher OpenSSH offers
    auto dest = [&](int port) { return std::vector<std::string>{"-p", std::to_string(port), user.name + "@127.0.0.1"}; };
    auto openssh = [&](std::vector<std::string> extra, const std::string& cmd) {
      std::string line = "ssh -F '" + tmp.file("cfg") + "'";
      line += " -c '" + pinned_cipher + "'";
      for (auto& e : extra) line += " '" + e + "'";
      line += " '" + cmd + "' > /dev/null";
      peers::run({"sh", "-c", line});
    };
    ssh::testing::TestRuntime rt(1);  // one worker, as the application runs
    ssh::testing::Recorder rec;
    auto ours = [&](const std::vector<ssh::Hop>& jumps, int port, const std::string& cmd) {
      auto c = rt.run(ssh::connect_ssh(rt.rt, jumps, hop(port, "target"), rec.verifier(), {}));
      if (!c.ok()) throw std::runtime_error(c.error().message());
      auto out = rt.run(ssh::exec_command(c.value(), cmd, 0));
      if (!out.ok()) throw std::runtime_error(out.error().message());
      rt.run(c->disconnect());
      return out.value();
    };

    double worst = 1e9;
    auto report = [&](const char* what, double ours_s, double peer_s, bool throughput_mib = false, double mib = 0) {
      const double r = peer_s / ours_s;
      worst = std::min(worst, r);
      if (throughput_mib)
        std::printf("%-44s ours %6.0f MiB/s, OpenSSH %6.0f MiB/s, ratio %.2f\n", what, mib / ours_s, mib / peer_s, r);
      else
        std::printf("%-44s ours %6.1f ms,    OpenSSH %6.1f ms,    ratio %.2f\n", what, ours_s * 1e3, peer_s * 1e3, r);
      std::fflush(stdout);
    };

    const int n = 7;
    double start_up = 1e9;
    auto peer_start = [&] { start_up = std::min(start_up, timed([&] { peers::run({"sh", "-c", "ssh -V 2>/dev/null"}); })); };
    std::printf("key exchange %s, host key ssh-ed25519, MAC %s (CTR only)\n", kKex, kMac);

    // Connect + `true`, direct and through two jump hosts.
    if (only.empty()) {
      auto [ours_direct, ssh_direct] = alternate(n, [&] { ours({}, target->port, "true"); }, [&] {
        peer_start();
        openssh(dest(target->port), "true");
      });
      const std::string chain = user.name + "@127.0.0.1:" + std::to_string(j1->port) + "," + user.name + "@127.0.0.1:" +
                                std::to_string(j2->port);
      auto jd = dest(target->port);
      jd.insert(jd.begin(), {"-J", chain});
      auto [ours_jump, ssh_jump] = alternate(n, [&] { ours({hop(j1->port, "j1"), hop(j2->port, "j2")}, target->port, "true"); },
                                             [&] { openssh(jd, "true"); });
      std::printf("OpenSSH process start-up (sh -c 'ssh -V'): %.1f ms, subtracted once per ssh process\n", start_up * 1e3);
      std::printf("(unadjusted: OpenSSH direct %.1f ms, via two jumps %.1f ms)\n", ssh_direct * 1e3, ssh_jump * 1e3);
      report(("connect+exec direct (" + std::string(kConnectCipher) + ")").c_str(), ours_direct, ssh_direct - start_up);
      report("connect+exec via 2 jumps", ours_jump, ssh_jump - 3 * start_up);
    }

    // Exec throughput per cipher: the transfer's own time, set-up subtracted on both sides.
    const std::string bulk = "head -c 512M /dev/zero";
    // The client's CPU (user and system) is taken the same way: ours is this process, OpenSSH's
    // the `sh` and `ssh` it waited for.
    auto alone = [&](int port, const std::string& cmd) {
      bench::LibsshAlone c({user.name, key, port, kKex, "ssh-ed25519", pinned_cipher, kMac});
      c.exec(cmd);
    };
    auto net_throughput = [&](const std::string& what, int port, const std::string& cmd, double mib, int rounds,
                              bool with_alone = false) {
      Cost ours_bulk, peer_bulk, ours_true, peer_true, alone_bulk, alone_true;
      for (int i = 0; i < rounds; ++i) {
        ours_bulk.keep_best(costed(RUSAGE_SELF, [&] { ours({}, port, cmd); }));
        peer_bulk.keep_best(costed(RUSAGE_CHILDREN, [&] { openssh(dest(port), cmd); }));
        if (with_alone) alone_bulk.keep_best(costed(RUSAGE_SELF, [&] { alone(port, cmd); }));
        ours_true.keep_best(costed(RUSAGE_SELF, [&] { ours({}, port, "true"); }));
        peer_true.keep_best(costed(RUSAGE_CHILDREN, [&] { openssh(dest(port), "true"); }));
        if (with_alone) alone_true.keep_best(costed(RUSAGE_SELF, [&] { alone(port, "true"); }));
      }
      std::printf("%-44s (ours %.0f ms less %.0f ms set-up, OpenSSH %.0f ms less %.0f ms", what.c_str(), ours_bulk.wall * 1e3,
                  ours_true.wall * 1e3, peer_bulk.wall * 1e3, peer_true.wall * 1e3);
      if (with_alone) std::printf(", libssh alone %.0f ms less %.0f ms", alone_bulk.wall * 1e3, alone_true.wall * 1e3);
      const double gib = mib / 1024;
      std::printf(")\n%-44s (client CPU per GiB: ours %.2f s, OpenSSH %.2f s", what.c_str(), (ours_bulk.cpu - ours_true.cpu) / gib,
                  (peer_bulk.cpu - peer_true.cpu) / gib);
      if (with_alone) std::printf(", libssh alone %.2f s", (alone_bulk.cpu - alone_true.cpu) / gib);
      std::printf(")\n");
      const double ours_s = ours_bulk.wall - ours_true.wall;
      report(what.c_str(), ours_s, peer_bulk.wall - peer_true.wall, true, mib);
      if (with_alone) {
        const double alone_s = alone_bulk.wall - alone_true.wall;
        std::printf("%-44s libssh alone %6.0f MiB/s: ours/libssh-alone=%.2f\n", what.c_str(), mib / alone_s, alone_s / ours_s);
        std::fflush(stdout);
      }
    };
    for (std::size_t i = 0; i < kCiphers.size(); ++i) {
      if (!only.empty() && std::find(only.begin(), only.end(), kCiphers[i]) == only.end()) continue;
      pinned_cipher = kCiphers[i];
      net_throughput("exec throughput " + kCiphers[i], by_cipher[i]->port, bulk, 512.0, 5, true);
    }
    pinned_cipher = kConnectCipher;

    // Through the latency relay: connect and throughput at 20 ms and 100 ms round trip.
    const std::string relay_bulk = "head -c 64M /dev/zero";
    for (double rtt : {20.0, 100.0}) {
      if (!only.empty()) break;
      peers::LatencyRelay relay(target->port, rtt / 2);
      auto [oc, pc] = alternate(3, [&] { ours({}, relay.port, "true"); }, [&] { openssh(dest(relay.port), "true"); });
      report(("connect+exec at " + std::to_string(static_cast<int>(rtt)) + " ms round trip").c_str(), oc, pc - start_up);
      net_throughput("exec throughput at " + std::to_string(static_cast<int>(rtt)) + " ms round trip", relay.port, relay_bulk,
                     64.0, 2);
    }
    std::printf("ratio=%.2f worst of connect (direct, two jumps, 20/100 ms round trip) and exec throughput (per cipher, "
                "20/100 ms), ours against OpenSSH\n",
                worst);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench ssh: %s\n", e.what());
    return 1;
  }
}
