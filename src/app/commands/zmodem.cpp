// zmodem_upload, zmodem_cancel: queue a request for an SSH session's ZMODEM stage and wake its
// task. The transfer itself reports to the page as zmodem events of the session's channel.
#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/commands/local_path.hpp"
#include "app/ssh_session.hpp"

namespace mvk::app {
namespace {

constexpr std::size_t kMaxUploadFiles = 256;

Reply queue_request(AppState& state, const core::Uuid& id, zmodem::ZmodemRequest request) {
  auto session = state.sessions.find_as<SshSession>(id);
  if (!session) return fail(session_lookup_error(session.error()));
  (*session)->zmodem_requests->push(std::move(request));  // pushing wakes the task
  return null_reply();
}

Reply zmodem_upload(Call& call) {
  auto raw = call.args.texts("paths");
  if (raw.size() > kMaxUploadFiles) return fail(AppError(ErrorCode::InvalidArgument, "too many files for one upload"));
  std::vector<std::string> paths;
  paths.reserve(raw.size());
  for (const auto& p : raw) {
    auto checked = validate_local_path(p);
    if (!checked) return fail(std::move(checked).error());
    paths.push_back(std::move(*checked));
  }
  return queue_request(call.state, call.args.uuid("sessionId"), zmodem::ZmodemRequest::upload(std::move(paths)));
}

}  // namespace

void register_zmodem_commands(Dispatcher& d) {
  d.task("zmodem_upload", [](Call& call) -> Task { co_return zmodem_upload(call); });
  d.task("zmodem_cancel", [](Call& call) -> Task {
    co_return queue_request(call.state, call.args.uuid("sessionId"), zmodem::ZmodemRequest::cancel_transfer());
  });
}

}  // namespace mvk::app
