// serial_list, serial_open and telnet_open: the machine's serial ports, and serial lines and
// Telnet servers opened as terminal sessions.
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/commands/groups.hpp"
#include "app/stream_session.hpp"
#include "core/json.hpp"
#include "core/session_event.hpp"
#include "platform/log.hpp"
#include "platform/serial.hpp"
#include "terminal/terminal_error.hpp"

namespace mvk::app {

namespace {

// Lists the machine's serial ports, and turns a serial line or a Telnet endpoint into a registered
// stream session whose id is the reply. Both openers validate their arguments first, then open a
// capture log, create an input queue shared by the StreamSession and the start record, register
// the session with its event channel, and hand the record over to be run. The id is in
// state.sessions before that hand-over, so a serial failure after registration has to close the
// queue and remove the session again.
spdlog::logger& log() { return platform::module_logger("maravelkin_desktop_lib::commands::connect"); }

std::string id_reply(const core::Uuid& id) {
  std::string reply;
  core::json::append_quoted(reply, id.to_string());
  return reply;
}

// Sorted by name, then description, as bytes.
std::string serial_list_json(std::vector<platform::SerialPortInfo> ports) {
  // The pair's own comparison does the ordering, so digits in names do not count as numbers:
  // "COM10" comes before "COM2".
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& p : ports) entries.emplace_back(p.name, platform::describe_serial_port(p));
  std::stable_sort(entries.begin(), entries.end());
  std::string out = "[";
  for (const auto& [name, description] : entries) {
    // The opening bracket makes the length 1, so only the first entry goes without a comma; no
    // ports at all gives "[]".
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    core::json::append_quoted(out, name);
    out += ",\"description\":";
    core::json::append_quoted(out, description);
    out += '}';
  }
  return out + "]";
}

Task serial_list(Call&) {
  std::vector<platform::SerialPortInfo> ports;
  co_await run_blocking([&] { ports = platform::enumerate_serial_ports(); });
  co_return Reply(serial_list_json(std::move(ports)));
}

Task serial_open(Call& call) {
  AppState& state = call.state;
  auto validated = core::validate_serial_config(call.args.record<core::SerialConfig>("config"));
  if (!validated) co_return fail(AppError::validation(validated.error()));
  const core::SerialConfig config = std::move(*validated);
  ChannelPtr events = call.args.channel("onEvent");

  platform::SerialSettings settings{config.port, config.baud_rate, config.data_bits, config.parity,
                                    config.stop_bits, config.flow_control};
  // There are two layers of failure: an empty optional means the blocking work left no result,
  // while a held error is the platform's own message. They answer SpawnFailed and ConnectFailed.
  std::optional<core::Result<platform::SerialPort, std::string>> opened;
  co_await run_blocking([&] { opened = platform::SerialPort::open(settings); });
  if (!opened) co_return fail(AppError(ErrorCode::SpawnFailed, "the port could not be opened"));
  if (!*opened)
    co_return fail(AppError(ErrorCode::ConnectFailed,
                            terminal::TerminalError::spawn(config.port + ": " + opened->error()).text()));

  const core::Uuid id = core::Uuid::new_v4();
  const std::string summary = serial_line_summary(config);
  // This command reads no terminal size, so the log gets a fixed 120 and 32 where telnet_open
  // passes the page's columns and rows.
  auto capture = open_stream_session_log(state, "serial-" + config.port, "Maravelkin serial session | " + summary, 120, 32);
  emit_logging_event(*events, capture);
  auto input = std::make_shared<InputQueue>(kStreamInputQueue);
  auto entry = std::make_shared<StreamSession>(input);
  state.sessions.register_session(id, entry, events);

  // The start record takes two handles to the same port, the opened one and this clone. The
  // session is already registered here, so a failed clone drops the capture, closes the queue and
  // removes the session.
  auto second = (*opened)->clone();
  if (!second) {
    capture.reset();
    input->close();
    state.sessions.remove_session(id);
    co_return fail(AppError(ErrorCode::ConnectFailed, config.port + ": " + second.error()));
  }
  (void)events->post(core::serialize_session_event(core::session_event::State{core::ConnectionState::Ready}));
  (void)events->post(core::serialize_session_event(core::session_event::Notice{"Opened " + summary}));
  // The queue is the one the registered StreamSession holds. The capture and both port handles are
  // moved out, so nothing below may use them.
  SerialStart start{id, summary, events, std::move(capture), input, entry->ending, std::move(**opened),
                    std::move(*second)};
  if (auto err = start_serial_threads(state, std::move(start))) {
    input->close();
    state.sessions.remove_session(id);
    co_return fail(AppError(ErrorCode::SpawnFailed, *err));
  }
  log().info("serial session opened session={} port={}", id.to_string(), config.port);
  co_return Reply(id_reply(id));
}

Task telnet_open(Call& call) {
  AppState& state = call.state;
  auto size = call.args.record<core::TerminalSize>("size");
  // A set optional is the refusal here, the reverse of the validated results around it.
  if (auto e = core::check_terminal_size(size.cols, size.rows)) co_return fail(AppError::validation(std::move(*e)));
  auto target = core::validate_telnet_target(call.args.record<core::TelnetTarget>("target"));
  if (!target) co_return fail(AppError::validation(target.error()));

  const core::Uuid id = core::Uuid::new_v4();
  const std::string endpoint = telnet_endpoint(target->host, target->port);
  ChannelPtr events = call.args.channel("onEvent");
  auto capture = open_stream_session_log(state, "telnet-" + target->host, "Maravelkin Telnet session | " + endpoint,
                                         size.cols, size.rows);
  emit_logging_event(*events, capture);
  auto input = std::make_shared<InputQueue>(kStreamInputQueue);
  auto entry = std::make_shared<StreamSession>(input);
  state.sessions.register_session(id, entry, events);
  TelnetStart start{id, target->host, target->port, size, events, std::move(capture), input, entry->ending};
  // Nothing is awaited or returned here, so the reply carries the id and says nothing about
  // whether the server was reached.
  start_telnet_session(state, std::move(start));
  log().info("telnet session started session={} endpoint={}", id.to_string(), endpoint);
  co_return Reply(id_reply(id));
}

}  // namespace

// Each check names an argument and the type its handler reads with args.record, so the two must
// change together.
void register_connect_commands(Dispatcher& d) {
  d.task("serial_list", serial_list);
  d.task("serial_open", serial_open, {{"config", check_record<core::SerialConfig>()}});
  d.task("telnet_open", telnet_open,
         {{"target", check_record<core::TelnetTarget>()}, {"size", check_record<core::TerminalSize>()}});
}

}  // namespace mvk::app
