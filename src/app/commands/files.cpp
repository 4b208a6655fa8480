// The transfer queue (transfer_enqueue, _list, _cancel, _retry, _clear, _watch), remote
// browsing (sftp_home, sftp_list, sftp_mkdir, sftp_remove, sftp_rename) and local browsing
// (local_list, local_roots). The queue commands never answer TRANSFER: a job's failure
// is recorded in the job and reaches the page through its watcher channels.
#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/commands/local_path.hpp"
#include "app/logging.hpp"
#include "core/text.hpp"
#include "app/ssh_session.hpp"
#include "platform/shells.hpp"
#include "app/transfer_transport.hpp"
#include "ssh/sftp.hpp"
#include "transfer/local.hpp"
#include "transfer/sftp.hpp"
#include "transfer/manager.hpp"
#include "transfer/watchers.hpp"

namespace mvk::app {
namespace {

// Answers the page's file commands: it queues and controls transfers, browses the remote side over
// SFTP and lists local folders. Remote commands that take a path follow one route: the path is
// validated, browsing_client supplies the session's client, and the error of the transfer call
// becomes an AppError. The queue commands leave the work to state.transfers and reply with its
// immediate answer, while later changes of a job go out through the channels added to
// state.transfer_watchers.
std::string job_json(const core::TransferJob& job) {
  std::string out;
  core::json::Writer w(out);
  core::write_transfer_job(w, job);
  return out;
}

// The first failing check is the reply, in the order local path, remote path, session. The session
// only has to exist as an SSH session; whether it is connected is not asked here.
Reply transfer_enqueue(Call& call) {
  auto request = call.args.record<core::TransferRequest>("request");
  auto local = validate_local_path(request.local_path);
  if (!local) return fail(std::move(local).error());
  // Only the local path is replaced by its checked form below. The remote text enters the job as
  // received, so a trailing space in a remote name survives.
  auto remote = validate_remote_path(request.remote_path);
  if (!remote) return fail(std::move(remote).error());
  if (auto ssh = call.state.sessions.find_as<SshSession>(request.session_id); !ssh)
    return fail(session_lookup_error(ssh.error()));
  request.local_path = std::move(*local);  // the job works on the path that was checked
  return Reply(job_json(call.state.transfers->enqueue_transfer(std::move(request))));
}

Reply transfer_list(Call& call) {
  std::string out = "[";
  bool first = true;
  for (const auto& job : call.state.transfers->list_transfers()) {
    if (!first) out += ',';
    first = false;
    out += job_json(job);
  }
  out += ']';
  return Reply(std::move(out));
}

// The reply of cancel and retry. False is an ordinary answer, not an error: an unknown transfer id
// gives it too.
Reply boolean(bool b) { return Reply(std::string(b ? "true" : "false")); }

Task local_list(Call& call) {
  std::filesystem::path folder;
  // A missing or null path means the home folder. An empty string counts as given, so it goes to
  // validation and is refused there.
  if (auto given = call.args.optional_text("path")) {
    auto checked = validate_local_path(*given);
    if (!checked) co_return fail(std::move(checked).error());
    folder = std::move(*checked);
  } else {
    auto home = call.state.folders->user_profile_dir();
    if (!home) co_return fail(security::not_found_error("home folder"));
    folder = std::move(*home);
  }
  // The optional is filled inside the blocking work, so if it is still empty afterwards the
  // listing never ran to its end. A listing that ran and failed holds a TransferError instead.
  std::optional<core::Result<transfer::LocalListing, transfer::TransferError>> listing;
  // An exception from the blocking work becomes an Internal reply here instead of leaving the
  // coroutine.
  try {
    co_await run_blocking([&] { listing.emplace(transfer::list_local_dir(folder)); });
  } catch (const std::exception& e) {
    co_return fail(AppError(ErrorCode::Internal, e.what()));
  }
  if (!listing) co_return fail(AppError::fixed(ErrorCode::Internal, "background task failed"));
  if (!*listing) co_return fail(app_error_from_transfer(listing->error()));
  co_return Reply(transfer::local_listing_json(listing->value()));
}

Reply local_roots(Call& call) {
  std::string out;
  core::json::Writer w(out);
  w.begin_array();
  for (const auto& root : call.state.folders->list_drive_roots()) w.string(transfer::display_local_path(root.native()));
  w.end_array();
  return Reply(std::move(out));
}

// The session's kept SFTP client for a browsing command, or the command's error.
boost::asio::awaitable<core::Result<std::shared_ptr<ssh::SftpClient>, AppError>> browsing_client(Call& call) {
  // An unknown id and the id of another kind of session both fail at this lookup, before any SFTP
  // work starts.
  auto ssh = call.state.sessions.find_as<SshSession>(call.args.uuid("sessionId"));
  if (!ssh) co_return fail(session_lookup_error(ssh.error()));
  auto client = co_await open_sftp_session(**ssh);
  if (!client) co_return fail(app_error_from_transfer(client.error()));
  co_return std::move(*client);
}

Task sftp_home(Call& call) {
  auto client = co_await browsing_client(call);
  if (!client) co_return fail(std::move(client).error());
  // Resolving "." makes the server name the folder the SFTP session starts in, which is usually
  // the user's home.
  auto home = co_await (*client)->realpath(".");
  // This call goes straight to the client, so its error is an SFTP one and needs two conversions:
  // to a TransferError, then to an AppError.
  if (!home) co_return fail(app_error_from_transfer(transfer::transfer_error_from_sftp(home.error())));
  co_return Reply(core::json::to_text(*home));
}

Task sftp_list(Call& call) {
  // Checked before the client is requested, so a bad path costs no session lookup and opens no
  // SFTP session.
  auto path = validate_remote_path(call.args.text("path"));
  if (!path) co_return fail(std::move(path).error());
  auto client = co_await browsing_client(call);
  if (!client) co_return fail(std::move(client).error());
  auto listing = co_await transfer::list_remote_dir(**client, std::move(*path));
  if (!listing) co_return fail(app_error_from_transfer(listing.error()));
  co_return Reply(transfer::remote_listing_json(*listing));
}

// Serves the operations that have no data to return: success is JSON null.
Reply done_or(const transfer::Outcome& o) {
  if (!o) return fail(app_error_from_transfer(o.error()));
  return null_reply();
}

Task sftp_mkdir(Call& call) {
  auto path = validate_remote_path(call.args.text("path"));
  if (!path) co_return fail(std::move(path).error());
  auto client = co_await browsing_client(call);
  if (!client) co_return fail(std::move(client).error());
  co_return done_or(co_await transfer::make_remote_dir(**client, std::move(*path)));
}

Task sftp_remove(Call& call) {
  auto path = validate_remote_path(call.args.text("path"));
  if (!path) co_return fail(std::move(path).error());
  // Passed on as the page sent it, so the caller decides whether the path is removed as a folder
  // or as a file.
  const bool is_dir = call.args.boolean("isDir");
  auto client = co_await browsing_client(call);
  if (!client) co_return fail(std::move(client).error());
  // The path is not moved here, unlike in the neighbouring commands, because the log line below
  // still needs it.
  auto removed = co_await transfer::remove_remote_entry(**client, *path, is_dir);
  if (removed)
    module_logger("maravelkin_desktop_lib::commands::files")
        .info("remote entry removed session={} path={}", call.args.uuid("sessionId").to_string(), core::escape_controls(*path));
  co_return done_or(removed);
}

Task sftp_rename(Call& call) {
  // Both paths are checked before the client is requested; when both are bad, the error for "from"
  // is the reply.
  auto from = validate_remote_path(call.args.text("from"));
  if (!from) co_return fail(std::move(from).error());
  auto to = validate_remote_path(call.args.text("to"));
  if (!to) co_return fail(std::move(to).error());
  auto client = co_await browsing_client(call);
  if (!client) co_return fail(std::move(client).error());
  co_return done_or(co_await transfer::rename_remote_entry(**client, std::move(*from), std::move(*to)));
}

}  // namespace

// Handlers that return a plain Reply are wrapped in lambdas that co_return it as a Task. Only the
// enqueue request has a record check; the other commands read their arguments in the handler.
void register_file_commands(Dispatcher& d) {
  d.task("sftp_home", sftp_home);
  d.task("sftp_list", sftp_list);
  d.task("sftp_mkdir", sftp_mkdir);
  d.task("sftp_remove", sftp_remove);
  d.task("sftp_rename", sftp_rename);
  d.task("transfer_enqueue", [](Call& call) -> Task { co_return transfer_enqueue(call); },
         {{"request", check_record<core::TransferRequest>()}});
  d.task("transfer_list", [](Call& call) -> Task { co_return transfer_list(call); });
  d.task("transfer_cancel", [](Call& call) -> Task {
    co_return boolean(call.state.transfers->cancel_transfer(call.args.uuid("transferId")));
  });
  d.task("transfer_retry", [](Call& call) -> Task {
    co_return boolean(call.state.transfers->retry_transfer(call.args.uuid("transferId")));
  });
  d.task("transfer_clear", [](Call& call) -> Task {
    call.state.transfers->clear_finished_transfers();
    co_return null_reply();
  });
  // Every call adds another watcher without looking for the same channel, so a page that registers
  // one channel twice gets each change twice. The lambda holds its own ChannelPtr, which keeps the
  // channel alive after this call, and returns the result of post so that a watcher whose send
  // failed can be dropped.
  d.task("transfer_watch", [](Call& call) -> Task {
    ChannelPtr channel = call.args.channel("onEvent");
    if (!channel) co_return null_reply();
    // Announcements run on the job's worker and cannot wait for the page: each goes out at once.
    // They are paced (one per 200 ms of a running job, plus one per finished file).
    call.state.transfer_watchers->add([channel](const std::string& json) { return channel->post(json); });
    co_return null_reply();
  });
  d.task("local_list", local_list);
  d.task("local_roots", [](Call& call) -> Task { co_return local_roots(call); });
}

}  // namespace mvk::app
