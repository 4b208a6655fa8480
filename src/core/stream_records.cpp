/*
 * Reads serial, telnet and terminal size records from JSON and checks their values in a separate
 * step. The from_json functions fill in the members without applying the ranges, so a record that
 * was read still has to pass its validate function or check_terminal_size.
 */
#include "core/stream_records.hpp"

#include "core/field_rules.hpp"
#include "core/enum_names.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace mvk::core {

std::string_view parity_name(Parity p) noexcept { return json::enum_name(p); }
std::string_view flow_control_name(FlowControl f) noexcept { return json::enum_name(f); }
Parity read_parity(const boost::json::value& v) { return json::read_as<Parity>(v); }
FlowControl read_flow_control(const boost::json::value& v) { return json::read_as<FlowControl>(v); }
TerminalSize read_terminal_size(const boost::json::value& v) { return json::read_as<TerminalSize>(v); }

SerialConfig from_json(const boost::json::value& v, json::Tag<SerialConfig>) {
  json::Record r(v, "SerialConfig", 6);
  SerialConfig c;
  c.port = r.required<std::string>("port");
  c.baud_rate = r.required<std::uint32_t>("baudRate");
  c.data_bits = r.required<std::uint8_t>("dataBits");
  c.parity = r.required<Parity>("parity");
  c.stop_bits = r.required<std::uint8_t>("stopBits");
  c.flow_control = r.required<FlowControl>("flowControl");
  r.finish();
  return c;
}

TelnetTarget from_json(const boost::json::value& v, json::Tag<TelnetTarget>) {
  json::Record r(v, "TelnetTarget", 2);
  TelnetTarget t;
  t.host = r.required<std::string>("host");
  t.port = r.required<std::uint16_t>("port");
  r.finish();
  return t;
}

TerminalSize from_json(const boost::json::value& v, json::Tag<TerminalSize>) {
  json::Record r(v, "TerminalSize", 2);
  TerminalSize s;
  s.cols = r.required<std::uint16_t>("cols");
  s.rows = r.required<std::uint16_t>("rows");
  r.finish();
  return s;
}

// Takes a copy and returns it with the port name trimmed, so callers must go on with the result,
// not with their argument. The first failed test decides which field is reported.
Result<SerialConfig, ValidationError> validate_serial_config(SerialConfig c) {
  c.port = std::string(trim(c.port));
  if (c.port.empty() || c.port.size() > 64 || contains_control_char(c.port))
    return fail(ValidationError{"port", "choose a serial port"});
  // Both ends are allowed: 50 and 4000000 pass.
  if (c.baud_rate < 50 || c.baud_rate > 4000000)
    return fail(ValidationError{"baudRate", "must be between 50 and 4000000"});
  if (c.data_bits < 5 || c.data_bits > 8) return fail(ValidationError{"dataBits", "must be 5, 6, 7 or 8"});
  if (c.stop_bits < 1 || c.stop_bits > 2) return fail(ValidationError{"stopBits", "must be 1 or 2"});
  return c;
}

Result<TelnetTarget, ValidationError> validate_telnet_target(TelnetTarget t) {
  // Trimmed first, so validate_host sees the same text that is returned.
  t.host = std::string(trim(t.host));
  if (auto host = validate_host(t.host); !host) return fail(std::move(host).error());
  // The upper bound needs no test, as the port was read as a 16-bit number.
  if (t.port == 0) return fail(ValidationError{"port", "must be between 1 and 65535"});
  return t;
}

// The 32-bit parameters let an oversized value be seen as it is: 70000 columns are refused here,
// while in 16 bits they would wrap to 4464.
std::optional<ValidationError> check_terminal_size(std::uint32_t cols, std::uint32_t rows) {
  if (cols < 1 || cols > 1000) return ValidationError{"cols", "must be between 1 and 1000"};
  if (rows < 1 || rows > 500) return ValidationError{"rows", "must be between 1 and 500"};
  return std::nullopt;
}

}  // namespace mvk::core
