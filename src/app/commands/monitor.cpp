// host_stats: one sample of the remote host behind an SSH session for the host monitor. One exec
// of the fixed probe on the session's live connection, beside its shell, within 5 seconds. The
// core keeps no earlier sample; the page works out the load from two replies.
#include <chrono>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/ssh_session.hpp"
#include "core/host_stats.hpp"

namespace mvk::app {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kProbeOutputCap = 16'384;
constexpr auto kProbeLimit = std::chrono::seconds(5);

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

std::uint64_t whole_ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Task host_stats(Call& call) {
  std::optional<ssh::Connection> connection;
  {
    auto session = call.state.sessions.find_as<SshSession>(call.args.uuid("sessionId"));
    if (!session) co_return fail(session_lookup_error(session.error()));
    connection = (*session)->live_connection();
  }  // the session record is released here; only the connection is held until the reply
  if (!connection) co_return fail(AppError::fixed(ErrorCode::SessionClosed, "the session is not connected"));

  const auto start = Clock::now();
  asio::steady_timer deadline(co_await asio::this_coro::executor, kProbeLimit);
  auto raced = co_await (ssh::exec_command(*connection, std::string(core::kHostStatsProbe), kProbeOutputCap) ||
                         deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return fail(AppError::fixed(ErrorCode::Timeout, "the host did not answer within 5 s"));
  auto& exec = std::get<0>(raced);
  if (!exec) co_return fail(AppError(ErrorCode::ChannelFailed, exec.error().message()));
  const auto& out = exec.value().stdout_data;
  auto stats = core::parse_host_stats(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  stats.response_ms = whole_ms_since(start);
  co_return Reply(host_stats_json(stats));
}

}  // namespace

void register_monitor_commands(Dispatcher& d) { d.task("host_stats", host_stats); }

}  // namespace mvk::app
