#pragma once
// The page bridge: an HTTP server on 127.0.0.1 that serves the embedded page and one WebSocket
// at /bridge through which the page calls commands and receives channel messages.
//
// Access: the Host header must be our address and, on the WebSocket handshake, the Origin our
// origin and the access token of this launch (a sub-protocol "token.<64 hex>", compared in
// constant time) present; one page connection at a time. Only the commands of the command
// table and the two dialog operations ("open", "save") are reachable. The bridge logs the
// command name, call id, duration and result code of each call, nothing else about it.
//
// Hostile neighbours: connections that have not passed the handshake are capped (the oldest is
// closed), a listener short of descriptors or memory backs off instead of spinning, repeated
// refusals are logged as a count, a frame that is not a valid call still gets a coded error when
// its id can be read, and binary frames close the connection (1003). A page that stops reading
// holds back its own calls and is disconnected when it stays stuck. Buffers that held a frame
// are wiped after use: calls carry secrets.
//
// Output: every frame for the page is one unfragmented text frame; what is queued leaves in one
// gathered write (up to 64 frames or 1 MiB), so a busy terminal costs a system call per batch,
// not one per event or per 4 KiB of it. A frame queued on one of the run time's threads while
// the connection's strand is free is written there and then, by the sender's own handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"

namespace mvk::app {

class CommandDispatcher;
class Runtime;

// Shows a native open or save dialog; `done` receives the JSON answer (a path, a list of paths
// or null when cancelled). Called on a worker thread; may answer from any thread.
using DialogHandler = std::function<void(std::string op, core::json::Value options, std::function<void(std::string)> done)>;

struct BridgeOptions {
  std::uint16_t preferred_port = 0;  // 0: any free port
  std::string token;                 // 64 lower-case hex digits
  DialogHandler dialogs;             // none: every dialog answers null
  // Bytes of output queued for the page before channel senders wait and the bridge stops reading
  // new calls; output that cannot wait (replies, control messages) may exceed it up to twice
  // that, past which the page is disconnected as not reading.
  std::size_t queue_limit = 4 << 20;
  std::size_t calls_in_flight = 1024;        // calls running at once before reading pauses
  std::chrono::milliseconds stall_timeout{30'000};  // full queue without progress: disconnect
  // Stopping waits for what is queued to leave as long as frames keep leaving: it gives up on a
  // page from which no frame has left for `stop_idle`, and after `stop_limit` in all.
  std::chrono::milliseconds stop_idle{5'000};
  std::chrono::milliseconds stop_limit{30'000};
  std::chrono::milliseconds request_timeout{5'000}; // to send an HTTP request (or the upgrade)
  std::size_t unauthenticated_limit = 64;    // connections before the handshake; the oldest goes
  // Run on the run time after a page connection has ended (closed by either side, dropped for
  // not reading, or at stop), once every channel of it reports closed.
  std::function<void()> page_gone;
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual std::uint16_t port() const = 0;
  virtual std::string origin() const = 0;   // "http://127.0.0.1:PORT"
  virtual std::string page_url() const = 0; // origin + "/index.html#token=..."
  virtual void set_dialogs(DialogHandler dialogs) = 0;
  virtual void stop() = 0;
};

// Binds 127.0.0.1:preferred_port, or a free port when that one is taken, and starts serving.
// Throws std::runtime_error when no port can be bound.
std::unique_ptr<Bridge> start_bridge(Runtime& runtime, CommandDispatcher& dispatcher, BridgeOptions options);

// 32 random bytes as 64 lower-case hex digits.
std::string new_access_token();

// "default-src 'self'; ...; connect-src ws://127.0.0.1:PORT"
std::string content_security_policy(std::uint16_t port);

}  // namespace mvk::app
