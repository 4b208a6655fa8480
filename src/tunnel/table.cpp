#include "tunnel/table.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mvk::tunnel {

namespace asio = boost::asio;

// A channel with room for one message is the lock: sending takes it (waiting while it is full),
// receiving gives it back.
struct TunnelTable::Gate {
  Gate() : slot(asio::system_executor(), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
};

TunnelTable::TunnelTable() : gate_(std::make_unique<Gate>()) {}
TunnelTable::~TunnelTable() = default;

TunnelTable::Held::Held(Held&& o) noexcept : table_(o.table_) { o.table_ = nullptr; }
TunnelTable::Held::~Held() {
  if (table_) (void)table_->gate_->slot.try_receive([](boost::system::error_code) {});
}

asio::awaitable<TunnelTable::Held> TunnelTable::lock() {
  co_await gate_->slot.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Held(this);
}

asio::awaitable<TunnelTable::Map> TunnelTable::take_all() {
  auto held = co_await lock();
  Map out = std::move(*held);
  held->clear();
  co_return out;
}

}  // namespace mvk::tunnel
