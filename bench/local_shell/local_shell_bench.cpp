// Output throughput of a local shell through our pipeline (pseudo-terminal, "pty-reader", output
// event encoding, a send queue drained by another thread as the bridge's is) against
// `script -qfc` running the same command into /dev/null, in the same run.
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/session_event.hpp"
#include "terminal/local_shell.hpp"

using namespace mvk;
using Clock = std::chrono::steady_clock;

namespace {

const char* kCommand = "head -c 512M /dev/zero | base64";

// A bounded queue of encoded messages, drained by a consumer thread; the reader waits for room.
struct SendQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> messages;
  std::size_t queued_bytes = 0;
  bool done = false;
  std::uint64_t delivered = 0;
  static constexpr std::size_t kLimit = 8 << 20;

  void push(std::string m) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queued_bytes < kLimit; });
    queued_bytes += m.size();
    messages.push_back(std::move(m));
    changed.notify_all();
  }
  void drain() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !messages.empty() || done; });
      if (messages.empty()) return;
      queued_bytes -= messages.front().size();
      delivered += messages.front().size();
      messages.pop_front();
      changed.notify_all();
    }
  }
};

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  bool reader_done = false, exited = false;
  std::uint64_t bytes = 0;
};

struct Sink : terminal::OutputSink {
  Sink(Seen& s, SendQueue& q) : seen(s), queue(q) {}
  ~Sink() override {
    std::lock_guard lock(seen.mutex);
    seen.reader_done = true;
    seen.changed.notify_all();
  }
  void on_output(std::span<const std::uint8_t> chunk) override {
    seen.bytes += chunk.size();
    queue.push(core::serialize_output_event(
        std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size())));
  }
  Seen& seen;
  SendQueue& queue;
};

struct Exit : terminal::ExitSink {
  explicit Exit(Seen& s) : seen(s) {}
  void on_exit(std::optional<std::uint32_t>) override {
    std::lock_guard lock(seen.mutex);
    seen.exited = true;
    seen.changed.notify_all();
  }
  Seen& seen;
};

double ours(std::uint64_t* bytes) {
  Seen seen;
  SendQueue queue;
  std::thread consumer([&] { queue.drain(); });
  auto start = Clock::now();
  auto t = terminal::start_local_shell({"/bin/sh", {"-c", kCommand}, std::nullopt, 200, 50,
                                        std::make_unique<Sink>(seen, queue),
                                        std::make_unique<Exit>(seen)});
  if (!t) {
    std::fprintf(stderr, "%s\n", t.error().text().c_str());
    std::exit(1);
  }
  {
    std::unique_lock lock(seen.mutex);
    seen.changed.wait(lock, [&] { return seen.exited; });
  }
  t->reset();  // as the exit watcher's removal does
  {
    std::unique_lock lock(seen.mutex);
    seen.changed.wait(lock, [&] { return seen.reader_done; });
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.done = true;
    queue.changed.notify_all();
  }
  consumer.join();
  *bytes = seen.bytes;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peer() {
  auto start = Clock::now();
  std::string line = std::string("script -qfc '") + kCommand + "' /dev/null > /dev/null";
  int st = std::system(line.c_str());
  if (st != 0) {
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
  std::uint64_t bytes = 0;
  double t_peer = peer();
  double t_ours = ours(&bytes);
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("output %.0f MB\nours   %.2f s  %.0f MB/s\nscript %.2f s  %.0f MB/s\n", mb, t_ours,
              mb / t_ours, t_peer, mb / t_peer);
  std::printf("ratio=%.2f local shell output throughput, ours/script -qfc\n", t_peer / t_ours);
  return 0;
}
