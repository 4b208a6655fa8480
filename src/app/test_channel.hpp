#pragma once
// Tests: the page's end of an onEvent channel, always open; every message goes to push().
#include <string>

#include "app/channel.hpp"

namespace mvk::app {

class CollectingChannel : public Channel {
 public:
  boost::asio::awaitable<bool> send(std::string json) override { co_return push(std::move(json)); }
  bool send_blocking(std::string json) override { return push(std::move(json)); }
  bool post(std::string json) override { return push(std::move(json)); }
  void end() override {}
  bool is_open() const override { return true; }
  long id() const override { return 1; }

 protected:
  virtual bool push(std::string json) = 0;
};

}  // namespace mvk::app
