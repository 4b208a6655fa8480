#include "app/app_state.hpp"

namespace mvk::app {

DefaultPaths default_paths(const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& downloads) {
  DefaultPaths p;
  p.download_dir = downloads ? *downloads / "Maravelkin" : data_dir / "downloads" / "Maravelkin";
  p.session_log_dir = data_dir / "session-logs";
  return p;
}

void HostKeyPrompts::insert(std::string request_id, Answer answer) {
  std::lock_guard lock(mu_);
  prompts_[std::move(request_id)] = std::move(answer);
}

bool HostKeyPrompts::take(const std::string& request_id, bool accept) {
  Answer answer;
  {
    std::lock_guard lock(mu_);
    auto it = prompts_.find(request_id);
    if (it == prompts_.end()) return false;
    answer = std::move(it->second);
    prompts_.erase(it);
  }
  return answer && answer(accept);
}

void HostKeyPrompts::remove(const std::string& request_id) {
  std::lock_guard lock(mu_);
  prompts_.erase(request_id);
}

}  // namespace mvk::app
