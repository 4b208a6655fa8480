#include "session_log/filter.hpp"

namespace mvk::session_log {

namespace {
constexpr std::uint8_t kBel = 0x07, kBs = 0x08, kCr = 0x0D, kEsc = 0x1B, kCan = 0x18, kSub = 0x1A,
                       kCsi8 = 0x9B;

// CAN and SUB abort a control string; a string longer than the cap is given up. Returns true
// when the string ends here.
bool control_string_aborted(FilterState& s, std::uint8_t b) {
  if (b == kCan || b == kSub) return true;
  return ++s.string_bytes >= max_control_string_bytes;
}

// How many continuation bytes a UTF-8 lead byte announces (0 for any other byte).
std::uint8_t utf8_continuations_after(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 1;
  if (b >= 0xE0 && b <= 0xEF) return 2;
  if (b >= 0xF0 && b <= 0xF4) return 3;
  return 0;
}
}  // namespace

void strip_terminal_controls(FilterState& s, std::span<const std::uint8_t> chunk, std::string& out) {
  for (std::uint8_t b : chunk) {
    switch (s.mode) {
      case FilterMode::ground:
        if (s.utf8_continuations > 0 && b >= 0x80 && b <= 0xBF) {
          --s.utf8_continuations;
          out.push_back(static_cast<char>(b));
          break;
        }
        s.utf8_continuations = utf8_continuations_after(b);
        if (b == 0x00 || b == kBel || b == kCr) {
        } else if (b == kBs) {
          if (!out.empty()) out.pop_back();
        } else if (b == kEsc) {
          s.mode = FilterMode::escape;
        } else if (b == kCsi8) {
          s.mode = FilterMode::control_sequence;
        } else {
          out.push_back(static_cast<char>(b));
        }
        break;
      case FilterMode::escape:
        if (b == '[') {
          s.mode = FilterMode::control_sequence;
        } else if (b == 'P' || b == 'X' || b == ']' || b == '^' || b == '_') {
          s.mode = FilterMode::control_string;
          s.string_bytes = 0;
        } else {
          s.mode = FilterMode::ground;
        }
        break;
      case FilterMode::control_sequence:
        if (b >= 0x40 && b <= 0x7E) s.mode = FilterMode::ground;
        break;
      case FilterMode::control_string:
        if (b == kBel) {
          s.mode = FilterMode::ground;
        } else if (b == kEsc) {
          s.mode = FilterMode::string_escape;
        } else if (control_string_aborted(s, b)) {
          s.mode = FilterMode::ground;
        }
        break;
      case FilterMode::string_escape:
        if (b == '\\') {
          s.mode = FilterMode::ground;
        } else if (control_string_aborted(s, b)) {
          s.mode = FilterMode::ground;
        } else {
          s.mode = FilterMode::control_string;
        }
        break;
    }
  }
}

}  // namespace mvk::session_log
