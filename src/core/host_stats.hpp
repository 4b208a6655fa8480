#pragma once
// One sample of a remote Linux host for the host monitor: the fixed probe line run through an
// exec request, and the parser of what it prints. The processor counters are cumulative since
// boot; a load in percent is the caller's difference between two samples.
#include <cstdint>
#include <string_view>

namespace mvk::core {

struct HostStats {
  bool supported = false;        // the aggregate "cpu" line had at least 4 numbers
  std::uint64_t cpu_busy = 0;    // cpu_total less idle and iowait
  std::uint64_t cpu_total = 0;   // sum of the first (up to 8) counters
  std::uint32_t cpus = 0;        // what nproc printed
  std::uint64_t mem_total_kb = 0;
  std::uint64_t mem_available_kb = 0;  // MemAvailable, or MemFree + Buffers + Cached without it
  std::uint64_t disk_total_kb = 0;  // 1024-byte blocks of the filesystem holding /
  std::uint64_t disk_used_kb = 0;
  std::uint64_t uptime_secs = 0;
  std::uint64_t response_ms = 0;  // set by the command, 0 from the parser
};

// POSIX shell, one line, read-only: /proc/stat's first line, the memory lines (MemFree, Buffers and
// Cached stand in for MemAvailable on kernels before 3.14 and in containers whose meminfo lacks
// it), then the lines "U <uptime>", "N <nproc>" and "D <df -Pk / last line>".
inline constexpr std::string_view kHostStatsProbe =
    "head -n1 /proc/stat 2>/dev/null; grep -E '^(MemTotal|MemFree|MemAvailable|Buffers|Cached):' /proc/meminfo "
    "2>/dev/null; "
    "echo \"U $(cut -d' ' -f1 /proc/uptime 2>/dev/null)\"; echo \"N $(nproc 2>/dev/null)\"; "
    "echo \"D $(df -Pk / 2>/dev/null | tail -n1)\"";

// Never fails: unknown lines are ignored and values that do not parse read as 0.
HostStats parse_host_stats(std::string_view text);

}  // namespace mvk::core
