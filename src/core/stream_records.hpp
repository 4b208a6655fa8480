#pragma once
// Targets of serial and Telnet sessions, and terminal sizes.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "core/validation_error.hpp"

namespace mvk::core {

enum class Parity { None, Odd, Even };                   // "none", "odd", "even"
enum class FlowControl { None, Software, Hardware };     // "none", "software", "hardware"

struct SerialConfig {
  std::string port;
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;
  FlowControl flow_control = FlowControl::None;

  bool operator==(const SerialConfig&) const = default;
};

struct TelnetTarget {
  std::string host;
  std::uint16_t port = 23;

  bool operator==(const TelnetTarget&) const = default;
};

// Bounds (1-1000 columns, 1-500 rows) are checked by the commands that take a size, with
// check_terminal_size.
struct TerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;

  bool operator==(const TerminalSize&) const = default;
};

std::string_view parity_name(Parity p) noexcept;
std::string_view flow_control_name(FlowControl f) noexcept;
Parity read_parity(const json::Value& v);
FlowControl read_flow_control(const json::Value& v);
TerminalSize read_terminal_size(const json::Value& v);

SerialConfig from_json(const json::Value& v, json::Tag<SerialConfig>);
TelnetTarget from_json(const json::Value& v, json::Tag<TelnetTarget>);
TerminalSize from_json(const json::Value& v, json::Tag<TerminalSize>);

Result<SerialConfig, ValidationError> validate_serial_config(SerialConfig config);
Result<TelnetTarget, ValidationError> validate_telnet_target(TelnetTarget target);

// The one size rule of every terminal, columns first: "cols" "must be between 1 and 1000", then
// "rows" "must be between 1 and 500"; none when both are within their bounds.
std::optional<ValidationError> check_terminal_size(std::uint32_t cols, std::uint32_t rows);

}  // namespace mvk::core
