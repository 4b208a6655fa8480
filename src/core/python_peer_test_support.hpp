#pragma once
// Test support: runs a python3 script on an input file and returns what it printed, so that our
// output can be checked by python3's own csv, datetime and str implementations.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace mvk::core::testing {

// Runs `python3 -c script input_path` where input_path holds `input`; throws unless it exits 0.
inline std::string run_python(const std::string& script, const std::string& input) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("mvk-python-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(reinterpret_cast<std::uintptr_t>(&input)));
  std::filesystem::create_directories(dir);
  const std::filesystem::path input_path = dir / "input";
  {
    std::ofstream out(input_path, std::ios::binary);
    out << input;
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::string program = "python3";
  std::string dash_c = "-c";
  std::string script_arg = script;
  std::string path_arg = input_path.string();
  std::vector<char*> argv = {program.data(), dash_c.data(), script_arg.data(), path_arg.data(),
                             nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  if (spawned != 0) throw std::runtime_error("python3 could not be started");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("python3 failed");
  return output;
}

}  // namespace mvk::core::testing
