#pragma once
// Tests: the page's end of an onEvent channel, always open; every message goes to push() as the
// page receives it (without the head room a sender may have left for the bridge's frame).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/channel.hpp"
#include "core/session_event.hpp"

namespace mvk::app {

class CollectingChannel : public Channel {
 public:
  boost::asio::awaitable<bool> send(std::string json) override { co_return push(unframed(std::move(json))); }
  bool send_blocking(std::string json) override { return push(unframed(std::move(json))); }
  bool post(std::string json) override { return push(unframed(std::move(json))); }
  bool try_send(std::string json) override { return push(unframed(std::move(json))); }
  void end() override {}
  bool is_open() const override { return true; }
  long id() const override { return 1; }

 protected:
  virtual bool push(std::string json) = 0;

 private:
  static std::string unframed(std::string json) {
    std::size_t room = 0;
    while (room < json.size() && room < core::kFrameHeadroom && json[room] == ' ') ++room;
    json.erase(0, room);
    return json;
  }
};

// Keeps every message; tests wait on what has arrived.
class RecordingChannel : public CollectingChannel {
 public:
  // Waits until pred(messages) holds; false when `limit` passed first.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(messages_); });
  }
  bool wait_message(const std::string& text) {
    return wait([&](const std::vector<std::string>& m) { return !first_with(m, text).empty(); });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The first message holding `text`, or "".
  std::string find(const std::string& text) {
    std::lock_guard lock(mu_);
    return first_with(messages_, text);
  }

 protected:
  bool push(std::string json) override {
    std::lock_guard lock(mu_);
    seen(json);
    messages_.push_back(std::move(json));
    changed_.notify_all();
    return true;
  }
  // Called with each message as it arrives, under the lock.
  virtual void seen(const std::string&) {}

 private:
  static std::string first_with(const std::vector<std::string>& m, const std::string& text) {
    for (const auto& s : m)
      if (s.find(text) != std::string::npos) return s;
    return {};
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> messages_;
};

}  // namespace mvk::app
