// Runs our ZMODEM engines on standard input and output, for tests and benchmarks against lrzsz:
//   mvk_zmodem_peer recv DIR [--collision rename|overwrite|skip] [--cancel-after BYTES]
//   mvk_zmodem_peer send FILE... [--cancel-after BYTES]
//   mvk_zmodem_peer relay [--flip-in N] [--flip-out N] [--skip BYTES] -- PROGRAM ARGS...
// recv and send run the SSH output pipeline on the input as a session would, run the transfer
// the peer starts and print each event's JSON on standard error; the exit status is 0 only for a
// finished transfer. --cancel-after types Ctrl-C once that many bytes have moved.
// relay starts PROGRAM and copies bytes both ways, flipping one bit in byte BYTES of a direction
// and in every N-th byte after it: "in" is towards PROGRAM, "out" away from it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "zmodem/pipeline.hpp"

using namespace mvk::zmodem;

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 1000);
      continue;
    }
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Drives the SSH output pipeline the way a session task does, with standard input as the
// remote's output and standard output as the channel back to it.
int run_engine(bool receive, const std::string& dir, CollisionPolicy collision,
               const std::vector<std::string>& files, std::uint64_t cancel_after) {
  ::signal(SIGPIPE, SIG_IGN);
  auto requests = std::make_shared<ZmodemRequests>();
  bool finished = false, bad = false, asked = false;
  OutputPipeline pipe(
      {dir, collision, true}, requests,
      [](std::span<const std::uint8_t> b) { std::fprintf(stderr, "terminal %zu bytes\n", b.size()); },
      [&](std::string json) {
        std::fprintf(stderr, "zmodem %s\n", json.c_str());
        if (json.find("\"kind\":\"finished\"") != std::string::npos) finished = true;
        if (json.find("\"kind\":\"failed\"") != std::string::npos ||
            json.find("\"kind\":\"cancelled\"") != std::string::npos)
          bad = true;
        if (json.find("\"kind\":\"uploadRequested\"") != std::string::npos) asked = true;
      });
  ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
  Bytes pend;
  std::size_t pend_off = 0;
  bool was_running = false, eof = false;
  std::uint64_t moved = 0;
  std::vector<std::uint8_t> in(65536);
  auto done_at = std::chrono::steady_clock::time_point::max();
  while (true) {
    if (asked) {
      asked = false;
      requests->push(ZmodemRequest::upload(files));
    }
    pipe.start_uploads();
    if (pipe.transfer_running()) was_running = true;
    if (pend_off == pend.size() && pipe.has_pending()) {
      pend = pipe.take_outgoing();
      pend_off = 0;
      if (pipe.transfer_running() && !receive) moved += pend.size();
    }
    if (was_running && !pipe.transfer_running() && pend_off == pend.size() && !pipe.has_pending()) {
      // Give the peer a moment to say its last words ("OO") and leave.
      if (done_at == std::chrono::steady_clock::time_point::max())
        done_at = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      if (eof || std::chrono::steady_clock::now() > done_at) break;
    }
    pollfd fds[2] = {{eof ? -1 : 0, POLLIN, 0}, {pend_off < pend.size() ? 1 : -1, POLLOUT, 0}};
    bool busy = pend_off < pend.size() || pipe.has_pending();
    ::poll(fds, 2, busy && fds[1].fd < 0 ? 0 : 250);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(0, in.data(), in.size());
      if (n <= 0) {
        eof = true;
        if (pipe.transfer_running()) {
          pipe.connection_lost();
          return 1;
        }
        if (!was_running) return 2;
      } else {
        if (pipe.transfer_running() && receive) moved += static_cast<std::uint64_t>(n);
        pipe.feed_session_output(std::span(in.data(), static_cast<std::size_t>(n)));
      }
    }
    if (pend_off < pend.size() && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(1, pend.data() + pend_off, pend.size() - pend_off);
      if (w > 0) pend_off += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) return 3;
    }
    if (cancel_after && moved > cancel_after && pipe.transfer_running()) {
      // The user presses Ctrl-C in the terminal.
      std::fprintf(stderr, "cancelling after %llu bytes\n", static_cast<unsigned long long>(moved));
      static const std::uint8_t ctrl_c = 0x03;
      pipe.on_input(std::span(&ctrl_c, 1));
      cancel_after = 0;
    }
    pipe.check_timeout();
  }
  if (pend_off < pend.size()) write_all(1, pend.data() + pend_off, pend.size() - pend_off);
  return finished && !bad ? 0 : 1;
}

int run_relay(std::uint64_t flip_in, std::uint64_t flip_out, std::uint64_t skip, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 4;
  // Small pipes keep little data on the way, as on a slow line: what a receiver must skip after
  // an error then depends less on how busy the machine is.
  for (int fd : {to_child[1], from_child[1], 1}) ::fcntl(fd, F_SETPIPE_SZ, 4096);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execv(argv[0], argv);
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  int child_in = to_child[1], child_out = from_child[0];
  std::uint64_t count_in = 0, count_out = 0;
  std::vector<std::uint8_t> buf(4096);
  auto flip = [&](std::uint8_t* p, std::size_t n, std::uint64_t& count, std::uint64_t every) {
    for (std::size_t i = 0; i < n; ++i, ++count)
      if (every && count >= skip && (count - skip) % every == 0)
        p[i] ^= static_cast<std::uint8_t>(1u << (count % 7));
  };
  bool in_open = true;
  while (true) {
    pollfd fds[2] = {{in_open ? 0 : -1, POLLIN, 0}, {child_out, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      if (n <= 0) {
        in_open = false;
        ::close(child_in);
      } else {
        flip(buf.data(), static_cast<std::size_t>(n), count_in, flip_in);
        write_all(child_in, buf.data(), static_cast<std::size_t>(n));
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(child_out, buf.data(), buf.size());
      if (n <= 0) break;
      flip(buf.data(), static_cast<std::size_t>(n), count_out, flip_out);
      if (!write_all(1, buf.data(), static_cast<std::size_t>(n))) break;
    }
  }
  if (in_open) ::close(child_in);
  std::fprintf(stderr, "relay flipped %llu bytes\n",
               static_cast<unsigned long long>((flip_in && count_in > skip ? (count_in - skip - 1) / flip_in + 1 : 0) +
                                               (flip_out && count_out > skip ? (count_out - skip - 1) / flip_out + 1 : 0)));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int usage() {
  std::fprintf(stderr, "usage: mvk_zmodem_peer recv DIR | send FILE... | relay ... -- PROGRAM ARGS\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Standard output carries the protocol: log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_st("mvk_zmodem_peer"));
  std::string mode = argv[1];
  if (mode == "relay") {
    std::uint64_t fin = 0, fout = 0, skip = 0;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
      if (i + 1 >= argc) return usage();
      std::uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
      if (!std::strcmp(argv[i], "--flip-in")) fin = v;
      else if (!std::strcmp(argv[i], "--flip-out")) fout = v;
      else if (!std::strcmp(argv[i], "--skip")) skip = v;
      else return usage();
    }
    if (i + 1 >= argc) return usage();
    return run_relay(fin, fout, skip, argv + i + 1);
  }
  if (mode != "recv" && mode != "send") return usage();
  std::vector<std::string> rest;
  CollisionPolicy collision = CollisionPolicy::rename;
  std::uint64_t cancel_after = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--collision" && i + 1 < argc) {
      std::string p = argv[++i];
      collision = p == "skip" ? CollisionPolicy::skip
                  : p == "overwrite" ? CollisionPolicy::overwrite : CollisionPolicy::rename;
    } else if (a == "--cancel-after" && i + 1 < argc) {
      cancel_after = std::strtoull(argv[++i], nullptr, 10);
    } else {
      rest.push_back(a);
    }
  }
  if (mode == "recv") {
    if (rest.size() != 1) return usage();
    return run_engine(true, rest[0], collision, {}, cancel_after);
  }
  return run_engine(false, "", collision, rest, cancel_after);
}
