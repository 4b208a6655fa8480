#pragma once
// A channel streams JSON messages from one command to the page (a session's output and events,
// a test's progress, transfer updates). The page created it and passed its id as an argument;
// the handler gets it with `call.args.channel("onEvent")` and may keep it as long as it streams.
//
//   ChannelPtr ch = call.args.channel("onEvent");
//   co_await ch->send(event_json);      // in a coroutine: waits for room, never drops
//   ch->send_blocking(event_json);      // on a thread of its own (pty reader): blocks for room
//   ch->post(state_json);               // small control messages: queued without waiting
//   ch->try_send(progress_json);        // only when there is room now: for a producer that must
//                                       // not wait, whose next message makes this one stale
//   ch->end();                          // no more messages (also done by the last reference)
//
// Every message gets the channel's next sequence number when it is queued, so the page sees
// them complete and in the order they were queued. A send returns false once the page has gone
// (its connection closed or was replaced) or the channel was ended; nothing is queued then.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mvk::app {

class Channel {
 public:
  virtual ~Channel() = default;

  virtual boost::asio::awaitable<bool> send(std::string json) = 0;
  virtual bool send_blocking(std::string json) = 0;
  virtual bool post(std::string json) = 0;
  // False, and nothing queued, also while the page's queue is full.
  virtual bool try_send(std::string json) = 0;
  virtual void end() = 0;
  // True until the page has gone or the channel was ended.
  virtual bool is_open() const = 0;
  virtual long id() const = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace mvk::app
