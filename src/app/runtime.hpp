#pragma once
// The asynchronous run time: one io_context run by a small pool of worker threads (every command
// task and long-lived task), and one pool for blocking work (files, database, key derivation).
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace mvk::app {

// The app's worker threads. One: a session's output then goes from its SSH connection through
// the session task to the page's socket on one thread, where two threads would hand every chunk
// back and forth (waking each other several times per chunk, about a third of the CPU the output
// costs). Blocking work has its own pool.
inline constexpr std::size_t kAppWorkers = 1;
// The app's blocking pool: file walks, key files and KDFs, transfer file I/O, the database.
inline constexpr std::size_t kAppBlockingThreads = 4;

class Runtime {
 public:
  // `thread_start` runs first on every worker thread (for libraries that keep settings per
  // thread; work on the blocking pool sets up what it needs itself).
  explicit Runtime(std::size_t workers = 2, std::size_t blocking = 4, std::function<void()> thread_start = {});
  ~Runtime();  // stops both pools and joins their threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking();
  void stop();

  // The run time of this process (used by run_blocking); null before one is made.
  static Runtime* current();

 private:
  friend struct RuntimeAccess;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mvk::app
