#pragma once
// Awaiting a coroutine that runs on a connection's strand, with the caller's cancellation passed
// on to it. Only for the .cpp files of this library (it pulls in Asio).
//
// Asio's own co_spawn(strand, op, use_awaitable) passes a cancellation on by posting a bare
// pointer to its forwarding signal onto the strand. When the operation completes before that
// post runs (the caller cancels from its own strand, e.g. when one branch of an `||` ends while
// the others' reads or waits are finishing), the signal has gone with the completed operation and
// the post calls through a dangling pointer. Here the post holds the forwarding state, and a
// cancellation that arrives once the operation has ended is dropped.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mvk::ssh::detail {

// Touched only on the strand the operation runs on.
struct ForwardedCancel {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

template <class T>
boost::asio::awaitable<T> run_marking_end(std::shared_ptr<ForwardedCancel> f, boost::asio::awaitable<T> op) {
  struct End {
    ForwardedCancel& f;
    ~End() { f.ended = true; }
  } end{*f};
  co_return co_await std::move(op);
}

// `strand` must be a strand (or another executor that runs one handler at a time).
template <class T, class Strand>
boost::asio::awaitable<T> spawn_on(const Strand& strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto f = std::make_shared<ForwardedCancel>();
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = cs.slot();
  if (caller.is_connected())
    caller.assign([f, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [f, type] {
        if (!f->ended) f->signal.emit(type);
      });
    });
  struct Detach {
    asio::cancellation_slot slot;
    ~Detach() {
      if (slot.is_connected()) slot.clear();
    }
  } detach{caller};
  co_return co_await asio::co_spawn(strand, run_marking_end(f, std::move(op)),
                                    asio::bind_cancellation_slot(f->signal.slot(), asio::use_awaitable));
}

}  // namespace mvk::ssh::detail
