#include "app/runtime.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/command.hpp"

namespace asio = boost::asio;

namespace mvk::app {
namespace {
std::atomic<Runtime*> g_current{nullptr};
}

struct Runtime::Impl {
  // With one worker the io_context is told so: handlers posted from that thread then queue on
  // it without taking the scheduler's lock or waking anything.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  asio::thread_pool blocking;
  // Database work, run on the pool one job at a time in the order it was asked for (see
  // run_storage). A queue of its own, not a strand of the pool: a coroutine still waiting on a
  // strand at shutdown is destroyed with the io_context, after the pool, and a strand touches the
  // pool's services as it goes.
  std::mutex storage_mu;
  std::deque<std::function<void()>> storage_jobs;
  bool storage_running = false;
  bool storage_stopped = false;
  std::vector<std::thread> workers;
  Impl(std::size_t workers, std::size_t blocking)
      : io(workers == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT), blocking(blocking) {}
};

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::function<void()> thread_start)
    : impl_(std::make_unique<Impl>(workers, blocking)) {
  impl_->guard.emplace(impl_->io.get_executor());
  for (std::size_t i = 0; i < workers; ++i)
    impl_->workers.emplace_back([this, thread_start] {
      if (thread_start) thread_start();
      impl_->io.run();
    });
  g_current.store(this);
}

Runtime::~Runtime() {
  stop();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers)
    if (t.joinable()) t.join();
  impl_->workers.clear();
  {
    std::lock_guard lock(impl_->storage_mu);
    impl_->storage_stopped = true;  // the job running ends the queue; the rest are dropped
  }
  impl_->blocking.stop();
  impl_->blocking.join();
}

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking() { return impl_->blocking; }

// The blocking pool's queue for database work: one pool thread takes the jobs in turn while
// there are any.
struct RuntimeAccess {
  static void queue_storage(Runtime& rt, std::function<void()> job) {
    Runtime::Impl& impl = *rt.impl_;
    {
      std::lock_guard lock(impl.storage_mu);
      if (impl.storage_stopped) return;
      impl.storage_jobs.push_back(std::move(job));
      if (std::exchange(impl.storage_running, true)) return;
    }
    asio::post(impl.blocking, [&impl] { run_storage_jobs(impl); });
  }

 private:
  static void run_storage_jobs(Runtime::Impl& impl) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(impl.storage_mu);
        if (impl.storage_jobs.empty() || impl.storage_stopped) {
          impl.storage_running = false;
          return;
        }
        job = std::move(impl.storage_jobs.front());
        impl.storage_jobs.pop_front();
      }
      job();
    }
  }
};
Runtime* Runtime::current() { return g_current.load(); }

namespace {
// Runs `work` where it is and gives what it threw, for the caller to throw again once resumed.
std::exception_ptr run_capturing(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}
}  // namespace

asio::awaitable<void> run_blocking(std::function<void()> work) {
  Runtime* rt = Runtime::current();
  if (!rt) {
    work();
    co_return;
  }
  // A coroutine of its own on the pool: awaiting a bare post to the pool would resume this one on
  // its own executor (the completion goes to the awaiting coroutine's executor), running the work
  // on the worker that serves every page and session. Nothing is cancelled half-way: the work
  // cannot be interrupted, so the caller's cancellation is not passed on.
  std::exception_ptr failure;
  co_await asio::co_spawn(
      rt->blocking().get_executor(),
      [&]() -> asio::awaitable<void> {
        failure = run_capturing(work);
        co_return;
      },
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> run_storage(std::function<void()> work) {
  Runtime* rt = Runtime::current();
  if (!rt) {
    work();
    co_return;
  }
  // The caller resumes on its own executor once its job has run; as with run_blocking, nothing
  // cancels the job half-way.
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        RuntimeAccess::queue_storage(*rt, [&work, &failure, resume] {
          failure = run_capturing(work);
          asio::post(std::move(*resume));
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace mvk::app
