// Output events over 256 MiB of random bytes: serialize_session_event of "output" messages in
// 32 KiB chunks (one new message text per chunk, as a session sends them) against coreutils'
// `base64 -w0` of the same bytes read from a file and written to /dev/null. Best of three runs
// each; ratio = our MB/s / base64's MB/s.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/session_event.hpp"

extern char** environ;

namespace {

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 32u << 10;
constexpr int kRuns = 3;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs `base64 -w0` with stdin from `path` and stdout to /dev/null; returns seconds or -1.
double time_coreutils(const std::string& path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char prog[] = "base64", flag[] = "-w0";
  char* argv[] = {prog, flag, nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  const int rc = posix_spawnp(&pid, "base64", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double t = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

}  // namespace

int main() {
  std::string bytes(kTotal, '\0');
  std::mt19937_64 rng(2026);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(bytes.data() + i, &r, 8);
  }
  const auto path = std::filesystem::temp_directory_path() / ("mvk-bench-events-" + std::to_string(getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }

  double ours = 1e9, theirs = 1e9;
  std::size_t check = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
      const std::string msg = mvk::core::serialize_session_event(
          mvk::core::session_event::Output{bytes.substr(off, std::min(kChunk, bytes.size() - off))});
      check += msg.size() + static_cast<unsigned char>(msg[msg.size() / 2]);
    }
    ours = std::min(ours, seconds_since(start));

    const double t = time_coreutils(path.string());
    if (t < 0) {
      std::filesystem::remove(path);
      std::fprintf(stderr, "base64 -w0 could not run\n");
      return 1;
    }
    theirs = std::min(theirs, t);
  }
  std::filesystem::remove(path);

  const double mb = static_cast<double>(kTotal) / 1e6;
  std::printf("ours (serialize_session_event output, %zu KiB chunks): %.0f MB/s (check %zu)\n", kChunk >> 10, mb / ours,
              check % 1000);
  std::printf("base64 -w0: %.0f MB/s\n", mb / theirs);
  std::printf("ratio=%.2f output-event serialisation MB/s vs coreutils base64 -w0\n", theirs / ours);
  return 0;
}
