#pragma once
// Test support: a private session bus with gnome-keyring on it (tests/peers/keyring/start),
// started for the life of this object and stopped by its process id. The bus address is put in
// the environment of this process, so the Secret Service client of this process talks to it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/test_paths.hpp"

extern char** environ;

namespace mvk::testing {

class KeyringPeer {
 public:
  // bus_only: the bus without any Secret Service on it.
  explicit KeyringPeer(bool bus_only = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(std::getenv("MVK_SOURCE_DIR") ? std::getenv("MVK_SOURCE_DIR") : MVK_SOURCE_DIR) +
                         "/tests/peers/keyring/start";
    std::string flag = "--bus-only";
    char* argv[] = {script.data(), bus_only ? flag.data() : nullptr, nullptr};
    int rc = posix_spawn(&pid_, script.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + script);
    stdin_ = in[1];
    FILE* lines = fdopen(out[0], "r");
    char buf[4096];
    while (std::fgets(buf, sizeof buf, lines) != nullptr) {
      std::string line(buf);
      while (!line.empty() && line.back() == '\n') line.pop_back();
      if (line == "READY") break;
      if (auto eq = line.find('='); eq != std::string::npos) {
        auto name = line.substr(0, eq), value = line.substr(eq + 1);
        if (name == "DBUS_SESSION_BUS_ADDRESS") address_ = value;
        if (name == "KEYRING_PID") keyring_pid_ = std::stoi(value);
      }
    }
    std::fclose(lines);
    if (address_.empty()) {
      stop();
      throw std::runtime_error("the keyring peer did not start");
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  ~KeyringPeer() { stop(); }
  KeyringPeer(const KeyringPeer&) = delete;
  KeyringPeer& operator=(const KeyringPeer&) = delete;

  const std::string& address() const { return address_; }
  pid_t keyring_pid() const { return keyring_pid_; }

 private:
  // Closing its input tells the script to stop the daemon and the bus; a script that does not
  // end within five seconds is killed by its pid.
  void stop() {
    if (pid_ <= 0) return;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (keyring_pid_ > 0) kill(keyring_pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  pid_t keyring_pid_ = -1;
  std::string address_;
};

}  // namespace mvk::testing
