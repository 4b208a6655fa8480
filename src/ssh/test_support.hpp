#pragma once
// Test support for the SSH client's live tests: a run time with worker threads and a blocking
// pool, and verifiers that record what they were shown.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "ssh/client.hpp"

namespace mvk::ssh::testing {

// Two workers by default, so that tests see handlers run on either thread. With one worker the
// io_context is told so, as the application's own run time does (its handlers then queue without
// the scheduler's lock or a wake-up of another thread).
struct TestRuntime {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime rt{io.get_executor(), pool.get_executor()};
  explicit TestRuntime(int workers = 2) : io(workers == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT) {
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~TestRuntime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    pool.join();
  }
  void run(Awaitable<void> a) {
    std::promise<void> p;
    auto f = p.get_future();
    boost::asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e) {
      if (e) p.set_exception(e);
      else p.set_value();
    });
    f.get();
  }
  template <class T>
  T run(Awaitable<T> a) {
    std::promise<T> p;
    auto f = p.get_future();
    boost::asio::co_spawn(io, std::move(a), [&p](std::exception_ptr e, T v) {
      if (e) p.set_exception(e);
      else p.set_value(std::move(v));
    });
    return f.get();
  }
};

// Records every key and step; accepts unless told to reject.
struct Recorder {
  std::mutex mu;
  std::vector<ServerKey> keys;
  std::vector<std::string> events;  // "RESOLVING", ..., and "notice: ..."
  std::optional<HostKeyRejection> reject;
  HostKeyVerifier verifier() {
    return [this](const std::string& host, std::uint16_t port, const ServerKey& k) -> Awaitable<std::optional<HostKeyRejection>> {
      std::lock_guard l(mu);
      keys.push_back(k);
      events.push_back("verify " + host + ":" + std::to_string(port));
      co_return reject;
    };
  }
  ConnectProgress progress() {
    return [this](ConnectStep s) {
      std::lock_guard l(mu);
      events.push_back(step_name(s));
    };
  }
  NoticeSink notices() {
    return [this](const std::string& m) {
      std::lock_guard l(mu);
      events.push_back("notice: " + m);
    };
  }
};

}  // namespace mvk::ssh::testing
