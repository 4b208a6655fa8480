#pragma once
// The error of the terminal component.

#include <string>

namespace mvk::terminal {

struct TerminalError {
  enum class Kind { Spawn, Io, Closed };
  Kind kind = Kind::Closed;
  std::string detail;

  static TerminalError spawn(std::string d) { return {Kind::Spawn, std::move(d)}; }
  static TerminalError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static TerminalError closed() { return {Kind::Closed, {}}; }

  // "failed to start shell: {}", "terminal I/O failed: {}", "terminal session is closed"
  std::string text() const {
    switch (kind) {
      case Kind::Spawn: return "failed to start shell: " + detail;
      case Kind::Io: return "terminal I/O failed: " + detail;
      case Kind::Closed: break;
    }
    return "terminal session is closed";
  }
};

}  // namespace mvk::terminal
