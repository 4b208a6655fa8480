// shell_list and local_open: the local shells of this machine, and one of them started in a
// pseudo-terminal as a session whose output and end stream to the page.
#include "app/commands/local_shell.hpp"

#include <atomic>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "core/session_event.hpp"
#include "core/stream_records.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/shells.hpp"
#include "security/redact.hpp"
#include "session_log/session_log.hpp"

namespace mvk::app {

namespace {

spdlog::logger& log() { return platform::module_logger("maravelkin_desktop_lib::commands::terminal"); }

// The exit watcher's handler: the flag, the exited event, the entry's removal. Its hold on the
// registry keeps a quit waiting until the watcher has dropped it, so the registry it uses is
// never one that is being destroyed.
class ExitReport final : public terminal::ExitSink {
 public:
  ExitReport(std::shared_ptr<std::atomic<bool>> exited, ChannelPtr events, SessionRegistry& sessions,
             core::Uuid id)
      : exited_(std::move(exited)), events_(std::move(events)), sessions_(sessions), hold_(sessions.hold()), id_(id) {}
  void on_exit(std::optional<std::uint32_t> code) override {
    exited_->exchange(true, std::memory_order_seq_cst);
    // The entry goes before the page hears of the end: once it has "exited", the session is gone.
    if (auto entry = sessions_.remove_session(id_)) entry->end();
    events_->post(core::serialize_session_event(core::session_event::Exited{code}));
  }

 private:
  std::shared_ptr<std::atomic<bool>> exited_;
  ChannelPtr events_;
  SessionRegistry& sessions_;
  std::shared_ptr<void> hold_;
  core::Uuid id_;
};

}  // namespace

void PageOutput::on_output(std::span<const std::uint8_t> chunk) {
  events_->send_blocking(core::framed_output_event(
      {reinterpret_cast<const char*>(chunk.data()), chunk.size()}));
  if (log_) log_->send(chunk);
}

bool LocalShellSession::write(terminal::Bytes data) const {
  std::lock_guard lock(mutex_);
  return terminal_ && terminal_->write(std::move(data));
}

core::Result<void, std::string> LocalShellSession::resize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(mutex_);
  if (!terminal_) return fail(terminal::TerminalError::closed().text());
  auto r = terminal_->resize(cols, rows);
  if (!r) return fail(r.error().text());
  return {};
}

void LocalShellSession::shut_down() {
  std::unique_ptr<terminal::LocalTerminal> gone;
  {
    std::lock_guard lock(mutex_);
    gone = std::move(terminal_);
  }
  // Destroying the handle kills the shell, closes its input queue and then its terminal.
}

// The body of local_open; returns the new session's identifier.
core::Result<core::Uuid, AppError> open_local_terminal(AppState& state, const std::string& shell_id,
                                                       const core::TerminalSize& size,
                                                       ChannelPtr events) {
  if (auto e = core::check_terminal_size(size.cols, size.rows)) return fail(AppError::validation(std::move(*e)));
  auto shell = state.shells->find_local_shell(shell_id);
  if (!shell) return fail(security::not_found_error("shell"));
  const core::Uuid id = core::Uuid::new_v4();
  const auto settings = settings_snapshot(state);

  std::optional<session_log::SessionLog> capture;
  if (settings.logging.log_all_sessions) {
    auto folder = settings.logging.session_log_dir ? std::filesystem::path(*settings.logging.session_log_dir)
                                                   : state.paths.session_log_dir;
    auto started = session_log::start_session_log(folder, shell->id, "Maravelkin local session | " + shell->label,
                                                  size.cols, size.rows);
    if (!started) {
      log().warn("session log unavailable error={}", platform::os_error_text(started.error()));
    } else {
      events->post(core::serialize_session_event(core::session_event::Logging{started->log_path().string()}));
      capture = std::move(*started);
    }
  }
  auto exited = std::make_shared<std::atomic<bool>>(false);
  events->post(core::serialize_session_event(core::session_event::State{core::ConnectionState::Ready}));

  terminal::LocalShellStart start;
  start.program = shell->program;
  start.args = shell->args;
  if (auto home = state.folders->user_profile_dir()) start.cwd = home->string();
  start.cols = size.cols;
  start.rows = size.rows;
  start.output = std::make_unique<PageOutput>(events, std::move(capture));
  start.exit = std::make_unique<ExitReport>(exited, events, state.sessions, id);
  auto terminal = terminal::start_local_shell(std::move(start));
  if (!terminal) return fail(AppError(ErrorCode::SpawnFailed, terminal.error().text()));

  state.sessions.register_session(id, std::make_shared<LocalShellSession>(std::move(*terminal)), events);
  // The shell may have ended before the entry was stored: its watcher's removal then found
  // nothing, so the entry goes here.
  if (exited->load(std::memory_order_seq_cst))
    if (auto entry = state.sessions.remove_session(id)) entry->end();
  log().info("local terminal opened session={} shell={}", id.to_string(), shell->id);
  return id;
}

void register_local_shell_commands(Dispatcher& d) {
  d.task("shell_list", [](Call& call) -> Task {
    auto json = platform::local_shells_to_json(call.state.shells->discover_local_shells());
    // Unreachable for the discovered shells, whose paths are checked for UTF-8 as they are found.
    if (!json) co_return fail(AppError(ErrorCode::Internal, json.error()));
    co_return Reply(std::move(*json));
  });
  d.task("local_open", [](Call& call) -> Task {
    auto id = open_local_terminal(call.state, call.args.text("shellId"),
                                  call.args.record<core::TerminalSize>("size"),
                                  call.args.channel("onEvent"));
    if (!id) co_return fail(std::move(id).error());
    co_return Reply(core::json::to_text(id->to_string()));
  }, {{"size", check_record<core::TerminalSize>()}});
}

}  // namespace mvk::app
