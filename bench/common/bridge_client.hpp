// The core of a benchmark in this process — storage in `dir`, the state, the run time, all
// commands and the bridge — and a WebSocket client of that bridge connected as the page connects.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/app_state.hpp"
#include "app/bridge.hpp"
#include "app/commands/groups.hpp"
#include "app/dispatcher.hpp"
#include "app/runtime.hpp"
#include "storage/storage.hpp"

namespace mvk::bench {

class BridgeClient {
 public:
  BridgeClient(const std::filesystem::path& dir, std::shared_ptr<const platform::CredentialStore> credentials)
      : storage_(open(dir)),
        state(storage_, {dir / "downloads", dir / "session-logs"}, dir, std::move(credentials)),
        runtime_(app::kAppWorkers, 4),
        dispatcher_(state, runtime_.io()),
        ws(io_) {
    app::register_all_commands(dispatcher_);
  }

  // Starts the bridge and connects the client to it; the state may be set up before.
  void connect() {
    namespace beast = boost::beast;
    options_.token = app::new_access_token();
    bridge_ = app::start_bridge(runtime_, dispatcher_, options_);
    boost::asio::ip::tcp::resolver resolver(io_);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(bridge_->port())));
    const std::string token = options_.token, origin = bridge_->origin();
    ws.set_option(beast::websocket::stream_base::decorator([token, origin](beast::websocket::request_type& req) {
      req.set(beast::http::field::origin, origin);
      req.set(beast::http::field::sec_websocket_protocol, "maravelkin.v1, token." + token);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(bridge_->port()), "/bridge");
  }

  void stop() {
    if (bridge_) bridge_->stop();
    runtime_.stop();
  }

 private:
  static std::shared_ptr<storage::Storage> open(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto s = storage::open_storage(dir / "maravelkin.db");
    if (!s) std::exit(1);
    return *s;
  }

  std::shared_ptr<storage::Storage> storage_;

 public:
  app::AppState state;

 private:
  app::Runtime runtime_;
  app::CommandDispatcher dispatcher_;
  app::BridgeOptions options_;
  std::unique_ptr<app::Bridge> bridge_;
  boost::asio::io_context io_;

 public:
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
};

}  // namespace mvk::bench
