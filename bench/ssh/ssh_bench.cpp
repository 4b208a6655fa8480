// Connect time (direct and through two jump hosts) and exec throughput of our SSH client against
// OpenSSH's client, same servers, same cipher, in the same run.
//
//   bench/run ssh [CIPHER]    (default aes256-gcm@openssh.com)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "peers/peers.hpp"
#include "ssh/test_support.hpp"

using namespace mvk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class F>
double best_of(int n, F f) {
  double best = 1e9;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cipher = argc > 1 ? argv[1] : "aes256-gcm@openssh.com";
  try {
    peers::TempDir tmp;
    auto user = peers::test_user();
    auto key = peers::make_key(tmp.file("id"), "ed25519");
    peers::Sshd::Options o{.keys = "ed25519", .config = {"Ciphers " + cipher}};
    peers::Sshd j1(tmp.file("j1"), o), j2(tmp.file("j2"), o), target(tmp.file("t"), o);
    for (auto* d : {&j1, &j2, &target}) d->authorize(peers::read_file(key + ".pub"));
    std::ofstream(tmp.file("cfg")) << "Host *\n StrictHostKeyChecking no\n UserKnownHostsFile /dev/null\n LogLevel ERROR\n BatchMode yes\n"
                                   << " IdentityFile " << key << "\n IdentitiesOnly yes\n Ciphers " << cipher << "\n";
    auto hop = [&](const peers::Sshd& d, const std::string& name) {
      return ssh::Hop{name, "127.0.0.1", static_cast<std::uint16_t>(d.port), user.name, ssh::KeyFileAuth{key, std::nullopt}};
    };
    auto dest = [&](const peers::Sshd& d) { return std::vector<std::string>{"-p", std::to_string(d.port), user.name + "@127.0.0.1"}; };
    auto openssh = [&](std::vector<std::string> extra, const std::string& cmd) {
      std::string line = "ssh -F '" + tmp.file("cfg") + "'";
      for (auto& e : extra) line += " '" + e + "'";
      line += " '" + cmd + "' > /dev/null";
      peers::run({"sh", "-c", line});
    };
    ssh::testing::TestRuntime rt;
    ssh::testing::Recorder rec;
    auto ours = [&](const std::vector<ssh::Hop>& jumps, const std::string& cmd) {
      auto c = rt.run(ssh::connect_ssh(rt.rt, jumps, hop(target, "target"), rec.verifier(), {}));
      if (!c.ok()) throw std::runtime_error(c.error().message());
      auto out = rt.run(ssh::exec_command(c.value(), cmd, 0));
      if (!out.ok()) throw std::runtime_error(out.error().message());
      rt.run(c->disconnect());
      return out.value();
    };
    const std::string chain = user.name + "@127.0.0.1:" + std::to_string(j1.port) + "," + user.name + "@127.0.0.1:" + std::to_string(j2.port);
    const int n = 5;
    double ours_direct = best_of(n, [&] { ours({}, "true"); });
    double ssh_direct = best_of(n, [&] { openssh(dest(target), "true"); });
    double ours_jump = best_of(n, [&] { ours({hop(j1, "j1"), hop(j2, "j2")}, "true"); });
    auto jd = dest(target);
    jd.insert(jd.begin(), {"-J", chain});
    double ssh_jump = best_of(n, [&] { openssh(jd, "true"); });
    const std::string bulk = "head -c 512M /dev/zero";
    double ours_bulk = best_of(2, [&] { ours({}, bulk); });
    double ssh_bulk = best_of(2, [&] { openssh(dest(target), bulk); });
    const double mib = 512.0;
    const double r_direct = ssh_direct / ours_direct, r_jump = ssh_jump / ours_jump, r_bulk = ssh_bulk / ours_bulk;
    std::printf("cipher: %s\n", cipher.c_str());
    std::printf("connect+exec direct:      ours %.1f ms, OpenSSH %.1f ms, ratio %.2f\n", ours_direct * 1e3, ssh_direct * 1e3, r_direct);
    std::printf("connect+exec via 2 jumps: ours %.1f ms, OpenSSH %.1f ms, ratio %.2f\n", ours_jump * 1e3, ssh_jump * 1e3, r_jump);
    std::printf("exec throughput:          ours %.0f MiB/s, OpenSSH %.0f MiB/s, ratio %.2f\n", mib / ours_bulk, mib / ssh_bulk, r_bulk);
    std::printf("ratio=%.2f worst of connect direct, connect via two jumps and exec throughput, ours against OpenSSH\n",
                std::min({r_direct, r_jump, r_bulk}));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench ssh: %s\n", e.what());
    return 1;
  }
}
