// The host monitor's probe output parser: every member's rule and the host kinds it meets.
#include <gtest/gtest.h>

#include "core/host_stats.hpp"

namespace mvk::core {
namespace {

TEST(HostStats, ProcessorLineRules) {
  struct Row {
    const char* text;
    bool supported;
    std::uint64_t total;
    std::uint64_t busy;
  };
  const Row rows[] = {
      {"cpu 10 20 30 40\n", true, 100, 60},
      {"cpu 1 2 3 4 5 6 7 8 9 10\n", true, 36, 27},             // guest counters not counted
      {"cpu 10 20 30\n", false, 0, 0},                          // too few numbers
      {"cpu 1 x 2 3 4\n", true, 10, 6},                         // the x is skipped
      {"cpu0 5 5 5 5\n", false, 0, 0},                          // a per-processor line
      {"cpu +10 20 30 -1 40\n", true, 100, 60},                 // plus reads, minus is skipped
      {"cpu 18446744073709551615 1 0 5\n", true, 5, 0},          // the sum wraps below idle
      {"cpu 18446744073709551616 1 2 3 4\n", true, 10, 6},       // 2^64 does not parse
      {"", false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    const auto s = parse_host_stats(r.text);
    EXPECT_EQ(s.supported, r.supported);
    EXPECT_EQ(s.cpu_total, r.total);
    EXPECT_EQ(s.cpu_busy, r.busy);
    EXPECT_EQ(s.response_ms, 0u);
  }
}

TEST(HostStats, MemoryUptimeProcessorsAndDisk) {
  struct Row {
    const char* text;
    std::uint64_t HostStats::*member;
    std::uint64_t value;
  };
  const Row rows[] = {
      {"MemTotal: 812 kB", &HostStats::mem_total_kb, 812},
      {"MemTotal: lots kB", &HostStats::mem_total_kb, 0},
      {"MemTotal:", &HostStats::mem_total_kb, 0},
      {"MemAvailable:     +100 kB", &HostStats::mem_available_kb, 100},
      {"U 345.99", &HostStats::uptime_secs, 345},
      {"U -3", &HostStats::uptime_secs, 0},
      {"U 1e30", &HostStats::uptime_secs, 18446744073709551615u},
      {"U", &HostStats::uptime_secs, 0},
      {"U abc", &HostStats::uptime_secs, 0},
      {"U nan", &HostStats::uptime_secs, 0},
      {"D /dev/sda1 100 40 60 40% /", &HostStats::disk_total_kb, 100},
      {"D /dev/sda1 100 40 60 40% /", &HostStats::disk_used_kb, 40},
      {"D /dev/sda1 100 40 60", &HostStats::disk_total_kb, 0},
      {"D my root fs 100 40 60 40% /", &HostStats::disk_total_kb, 100},  // a name with blanks
      {"D my root fs 100 40 60 40% /", &HostStats::disk_used_kb, 40},
      {"D", &HostStats::disk_used_kb, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_host_stats(r.text).*r.member, r.value);
  }
  EXPECT_EQ(parse_host_stats("N 8").cpus, 8u);
  EXPECT_EQ(parse_host_stats("N -8").cpus, 0u);
  EXPECT_EQ(parse_host_stats("N 4294967296").cpus, 0u);
  EXPECT_EQ(parse_host_stats("N").cpus, 0u);
}

TEST(HostStats, WithoutMemAvailableFreeMemoryBuffersAndCacheAreAvailable) {
  struct Row {
    const char* text;
    std::uint64_t available;
  };
  const Row rows[] = {
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n", 420},
      {"MemFree: 100 kB\nMemAvailable: 700 kB\nBuffers: 20 kB\nCached: 300 kB\n", 700},  // the kernel's own figure wins
      {"MemFree: 100 kB\nMemAvailable: lots kB\nCached: 300 kB\n", 0},                 // present but unreadable
      {"MemTotal: 1000 kB\nCached: 300 kB\n", 0},                                       // nothing to start from
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(parse_host_stats(r.text).mem_available_kb, r.available);
  }
}

TEST(HostStats, ALinuxProbeOutputWithEitherLineEnd) {
  const std::string lf =
      "cpu  4705 356 584 3699 23 23 0 0 0 0\n"
      "MemTotal:       16303428 kB\n"
      "MemAvailable:    9361004 kB\n"
      "U 12345.67\n"
      "N 8\n"
      "D /dev/nvme0n1p2 479597248 123456789 331722163 28% /\n";
  std::string crlf;
  for (char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const auto& text : {lf, crlf}) {
    const auto s = parse_host_stats(text);
    EXPECT_TRUE(s.supported);
    EXPECT_EQ(s.cpu_total, 4705u + 356 + 584 + 3699 + 23 + 23);
    EXPECT_EQ(s.cpu_busy, s.cpu_total - 3699 - 23);
    EXPECT_EQ(s.mem_total_kb, 16303428u);
    EXPECT_EQ(s.mem_available_kb, 9361004u);
    EXPECT_EQ(s.uptime_secs, 12345u);
    EXPECT_EQ(s.cpus, 8u);
    EXPECT_EQ(s.disk_total_kb, 479597248u);
    EXPECT_EQ(s.disk_used_kb, 123456789u);
  }
}

TEST(HostStats, HostsWithoutProcOrWithAnotherShellAreNotSupported) {
  // No /proc: the echo lines hold their letters alone; df and nproc still work.
  auto s = parse_host_stats("U \nN 2\nD /dev/da0 200 50 150 25% /\n");
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.uptime_secs, 0u);
  EXPECT_EQ(s.cpus, 2u);
  EXPECT_EQ(s.disk_total_kb, 200u);
  // A shell that did not understand the probe.
  s = parse_host_stats("'head' is not recognized as an internal or external command\r\n");
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.mem_total_kb, 0u);
  // An invalid byte spoils only its own field.
  s = parse_host_stats("MemTotal: 8\xff" "1 kB\nN 4\n");
  EXPECT_EQ(s.mem_total_kb, 0u);
  EXPECT_EQ(s.cpus, 4u);
}

}  // namespace
}  // namespace mvk::core
