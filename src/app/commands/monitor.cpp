// host_stats: one sample of the remote host behind an SSH session for the host monitor. One exec
// of the fixed probe on the session's live connection, beside its shell, within 5 seconds. The
// core keeps no earlier sample; the page works out the load from two replies.
#include <chrono>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/commands/remote_exec.hpp"
#include "core/host_stats.hpp"

namespace mvk::app {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kProbeOutputCap = 16'384;
constexpr std::chrono::milliseconds kProbeLimit{5000};

std::string host_stats_json(const core::HostStats& s) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object()
      .field("supported", s.supported)
      .field("cpuBusy", s.cpu_busy)
      .field("cpuTotal", s.cpu_total)
      .field("cpus", s.cpus)
      .field("memTotalKb", s.mem_total_kb)
      .field("memAvailableKb", s.mem_available_kb)
      .field("diskTotalKb", s.disk_total_kb)
      .field("diskUsedKb", s.disk_used_kb)
      .field("uptimeSecs", s.uptime_secs)
      .field("responseMs", s.response_ms)
      .end_object();
  return out;
}

Task host_stats(Call& call) {
  auto connection = require_connected(call.state, call.args.uuid("sessionId"));
  if (!connection) co_return fail(connection.error());

  const auto start = Clock::now();
  auto exec = co_await exec_within(*connection, std::string(core::kHostStatsProbe), kProbeOutputCap, kProbeLimit);
  if (!exec) co_return fail(AppError::fixed(ErrorCode::Timeout, "the host did not answer within 5 s"));
  if (!*exec) co_return fail(AppError(ErrorCode::ChannelFailed, exec->error().message()));
  auto stats = core::parse_host_stats(text_of(exec->value().stdout_data));
  stats.response_ms = whole_ms_since(start);
  co_return Reply(host_stats_json(stats));
}

}  // namespace

void register_monitor_commands(Dispatcher& d) { d.task("host_stats", host_stats); }

}  // namespace mvk::app
