#pragma once
// Running a program of this machine and capturing its output: the local network tools.
//
// The program is started by absolute path with an argv (no shell), standard input from /dev/null,
// standard output and standard error on two pipes, no descriptor above 2 inherited, in a process
// group of its own. Both pipes are read to their end while waiting; when the limit passes, the
// group is killed and the child reaped before the call returns, so nothing is left running.
// Blocking: call it from the pool for blocking work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace mvk::platform {

struct ProcessOutput {
  std::optional<std::uint32_t> exit_code;  // none when a signal ended it
  std::string out;
  std::string err;
  bool timed_out = false;  // killed at the limit; out and err hold what came before
};

// The program `name` in the system folders (/usr/bin, /bin, /usr/sbin, /sbin), never from PATH
// or the current folder; none when it is in none of them.
std::optional<std::filesystem::path> find_system_program(std::string_view name);

// Fails with the system's text (os_error_text) when the program cannot be started or read.
core::Result<ProcessOutput, std::string> run_captured(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::chrono::milliseconds limit);

}  // namespace mvk::platform
