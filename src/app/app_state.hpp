#pragma once
// AppState: the one value every command receives, built once at start and alive until exit.
// Its members never change identity; each guards itself.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/session_registry.hpp"

namespace mvk::app {

struct DefaultPaths {
  std::filesystem::path download_dir;
  std::filesystem::path session_log_dir;
};

// download: <Downloads>/Maravelkin, or <data>/downloads/Maravelkin without a Downloads folder;
// session logs: <data>/session-logs.
DefaultPaths default_paths(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& downloads);

// Pending host-key prompts: request id to the one-shot answer (true = trust).
class HostKeyPrompts {
 public:
  using Answer = std::function<bool(bool accept)>;  // false when the waiting side has gone
  void insert(std::string request_id, Answer answer);
  // Removes the entry whether or not delivery succeeds; false when there was none or nobody waits.
  bool take(const std::string& request_id, bool accept);
  void remove(const std::string& request_id);

 private:
  std::mutex mu_;
  std::map<std::string, Answer> prompts_;
};

struct AppState {
  std::filesystem::path data_dir;
  DefaultPaths paths;
  SessionRegistry sessions;
  HostKeyPrompts hostkey_prompts;
};

}  // namespace mvk::app
