#pragma once
// Tests: the page's end of an onEvent channel, always open; every message goes to push() as the
// page receives it (without the head room a sender may have left for the bridge's frame).
#include <string>

#include "app/channel.hpp"
#include "core/session_event.hpp"

namespace mvk::app {

class CollectingChannel : public Channel {
 public:
  boost::asio::awaitable<bool> send(std::string json) override { co_return push(unframed(std::move(json))); }
  bool send_blocking(std::string json) override { return push(unframed(std::move(json))); }
  bool post(std::string json) override { return push(unframed(std::move(json))); }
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

}  // namespace mvk::app
