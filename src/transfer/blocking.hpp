#pragma once
// Local file work of transfers runs on the run time's blocking pool; the job's task awaits it.
// Only for the .cpp files of this component (it pulls in Asio).
//
//   auto opened = co_await on_pool(pool, [&] { return open_source(path); });   // a Result
//
// A task the pool drops (the run time is shutting down) or one that throws is the error
// "background task failed". `PendingWrite` keeps one write in flight while the caller goes on
// (a download writes chunk n while chunk n+1 is read from the host).
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/result.hpp"
#include "transfer/error.hpp"
#include "transfer/local.hpp"

namespace mvk::transfer {

inline TransferError background_failed() { return TransferError::io("background task failed"); }

using Outcome = core::Result<void, TransferError>;

// Runs `work` (returning a core::Result<..., TransferError>) on the pool and resumes the caller
// on its own executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(const boost::asio::any_io_executor& pool, F work) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    co_await boost::asio::co_spawn(
        pool, [&]() -> boost::asio::awaitable<void> { out.emplace(work()); co_return; },
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  } catch (const std::exception&) {
  }
  if (!out) co_return R(core::fail(background_failed()));
  co_return std::move(*out);
}

// Awaits `op` run on `home` (the strand that owns the channel or client it talks to, so each of
// its requests skips a hop there and back); the caller resumes on its own executor. Runs in
// place when `home` is empty.
template <class T>
boost::asio::awaitable<T> run_on(const boost::asio::any_io_executor& home, boost::asio::awaitable<T> op) {
  // One await of one local (GCC 12 mishandles a moved parameter passed on by two co_returns).
  boost::asio::awaitable<T> run = home ? boost::asio::co_spawn(home, std::move(op), boost::asio::use_awaitable) : std::move(op);
  co_return co_await std::move(run);
}

// One background task at a time: start() hands it to the pool, wait() gives its outcome
// (success when nothing was started). The task must own what it touches.
//
// The channel that carries the outcome is not bound to the pool: a job's coroutine still
// waiting when the run time shuts down is destroyed with the io_context, after the pool and its
// services, and the channel's destructor would touch the pool's channel service. Its own
// context, never run, outlives every run time; the waiter resumes on its own executor anyway.
class PendingWrite {
 public:

  // Not a coroutine: the task (which owns shared state) is never a temporary of a co_await.
  void start(const boost::asio::any_io_executor& pool, std::function<Outcome()> work) {
    done_ = std::make_shared<Done>(channel_home(), 1);
    boost::asio::co_spawn(
        pool,
        [work = std::move(work), done = done_]() mutable -> boost::asio::awaitable<void> {
          Outcome o = work();
          work = nullptr;  // what the task held (a part file) is released before the waiter resumes
          done->try_send(boost::system::error_code{}, std::move(o));
          co_return;
        },
        [done = done_](std::exception_ptr e) {
          if (e) done->try_send(boost::system::error_code{}, Outcome(core::fail(background_failed())));
        });
  }
  boost::asio::awaitable<Outcome> wait() {
    if (!done_) co_return Outcome{};
    auto done = std::move(done_);
    boost::system::error_code ec;
    Outcome o;
    std::tie(ec, o) = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Outcome(core::fail(background_failed()));
    co_return o;
  }
  bool pending() const { return done_ != nullptr; }

 private:
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;
  static boost::asio::any_io_executor channel_home() {
    static boost::asio::io_context* home = new boost::asio::io_context(1);  // never destroyed
    return home->get_executor();
  }
  std::shared_ptr<Done> done_;
};

// A copy buffer of 64 KiB, how much of it holds data, and whether the file ended with it. The
// buffer is not cleared first: only the `size` bytes put in are ever read.
struct CopyChunk {
  std::unique_ptr<std::byte[]> bytes = std::make_unique_for_overwrite<std::byte[]>(64 * 1024);
  std::span<std::byte> data{bytes.get(), 64 * 1024};
  std::size_t size = 0;
  bool last = false;
};

// Chunks moved between the disk and the pool in one trip: every trip wakes a pool thread and
// the job's task again, and on a busy machine those wakes cost more than the bytes. Each read
// or write is still one system call of at most one chunk.
inline constexpr std::size_t kChunksPerTrip = 4;

struct ChunkBatch {
  explicit ChunkBatch(std::size_t n) : chunks(n) {}
  std::vector<CopyChunk> chunks;
  std::size_t count = 0;  // chunks filled by the last fill(), or taken by next()
  bool last() const { return count > 0 && chunks[count - 1].last; }
  bool full(std::size_t capacity) const { return count == capacity; }
  // A download's next chunk to fill, below `capacity` chunks; made when first needed.
  CopyChunk& next(std::size_t capacity) {
    chunks.reserve(capacity);
    if (count == chunks.size()) chunks.emplace_back();
    return chunks[count++];
  }
  // Reads chunks from `file` (a SourceFile) until `limit` bytes, the batch's end or the file's
  // end. A chunk that does not fill its buffer is followed by one more read, so that the end of
  // the file is known with it.
  template <class File>
  Outcome fill(File& file, std::uint64_t limit) {
    count = 0;
    while (count < chunks.size() && limit > 0) {
      CopyChunk& c = chunks[count];
      const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(limit, c.data.size()));
      auto n = file.read(c.data.data(), room);
      if (!n) return core::fail(std::move(n).error());
      c.size = *n;
      c.last = *n == 0;
      if (*n > 0 && *n < room) {
        auto more = file.read(c.data.data() + *n, room - *n);
        if (!more) return core::fail(std::move(more).error());
        c.size += *more;
        c.last = *more == 0;
      }
      ++count;
      limit -= c.size;
      if (c.last) break;
    }
    return {};
  }
};

// A local file of an upload, opened with its first chunk read (at most `limit` bytes of it).
struct OpenedSource {
  std::shared_ptr<SourceFile> file;
  std::shared_ptr<ChunkBatch> first;
};
using OpenedResult = core::Result<OpenedSource, TransferError>;

inline OpenedResult open_source(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = SourceFile::open(path);
  if (!file) return core::fail(std::move(file).error());
  auto first = std::make_shared<ChunkBatch>(1);
  if (auto r = first->fill(**file, limit); !r) return core::fail(std::move(r).error());
  return OpenedSource{std::move(*file), std::move(first)};
}

// After a batch went out: the batch to read the next chunks into. The one-chunk batch a file
// was opened with is dropped for one of kChunksPerTrip.
inline void keep_full_batch(std::shared_ptr<ChunkBatch>& b) {
  if (b && b->chunks.size() < kChunksPerTrip) b.reset();
}

// The files of an upload, opened ahead of the copy several to a trip to the pool: while one
// goes to the host, the next trip opens the following ones and reads their first chunks. A
// file of a few KiB then costs a fraction of a trip instead of one.
class SourcesAhead {
 public:
  static constexpr std::size_t kFilesPerTrip = 8;
  struct Wanted {
    std::filesystem::path path;
    std::uint64_t limit = 0;  // of the first chunk
  };

  SourcesAhead(boost::asio::any_io_executor pool, std::vector<Wanted> files)
      : pool_(std::move(pool)), files_(std::make_shared<const std::vector<Wanted>>(std::move(files))),
        landing_(std::make_shared<std::vector<OpenedResult>>()) {
    start();  // while the first remote steps are asked for
  }

  // The next file's opening, in the order given.
  boost::asio::awaitable<OpenedResult> next() {
    if (ready_ == opened_.size()) {
      if (!trip_.pending()) start();
      auto ran = co_await trip_.wait();
      if (!ran) co_return core::fail(std::move(ran).error());
      opened_ = std::move(*landing_);
      landing_->clear();
      ready_ = 0;
      start();  // the following files, while these go out
    }
    if (ready_ == opened_.size()) co_return core::fail(TransferError::io("no file left to open"));
    co_return std::move(opened_[ready_++]);
  }

 private:
  void start() {
    if (next_ == files_->size()) return;
    const std::size_t from = next_, to = std::min(files_->size(), next_ + kFilesPerTrip);
    next_ = to;
    trip_.start(pool_, [files = files_, landing = landing_, from, to] {
      for (std::size_t i = from; i < to; ++i) landing->push_back(open_source((*files)[i].path, (*files)[i].limit));
      return Outcome{};
    });
  }
  boost::asio::any_io_executor pool_;
  std::shared_ptr<const std::vector<Wanted>> files_;
  std::size_t next_ = 0;                                   // the first file no trip has opened
  std::shared_ptr<std::vector<OpenedResult>> landing_;  // filled by the trip in flight
  std::vector<OpenedResult> opened_;                       // taken by next() from `ready_` on
  std::size_t ready_ = 0;
  PendingWrite trip_;
};

// The promotions of the files inside a copied folder, each left running on the pool while the
// next file comes from the host, one at a time. A file counts as done (`done` runs) once the
// outcome of its promotion has been taken.
class PromotionLine {
 public:
  explicit PromotionLine(std::function<void()> done) : done_(std::move(done)) {}
  // The outcome of the promotion in flight; success when there is none.
  boost::asio::awaitable<Outcome> settle() {
    if (!line_.pending()) co_return Outcome{};
    auto o = co_await line_.wait();
    if (o) done_();
    co_return o;
  }
  void start(const boost::asio::any_io_executor& pool, std::function<Outcome()> work) { line_.start(pool, std::move(work)); }

 private:
  std::function<void()> done_;
  PendingWrite line_;
};

// A download's part file, written on the pool one batch of chunks at a time while the next
// batch comes from the host. The first trip makes the part file (with the first batch's
// bytes); the last writes what is left and promotes it, so a file that fits in one batch costs
// one trip. Failing, or dropping the writer unpromoted, removes the part file.
class PartWriter {
 public:
  PartWriter(boost::asio::any_io_executor pool, std::filesystem::path destination)
      : pool_(std::move(pool)), state_(std::make_shared<State>(std::move(destination))) {}

  // Waits for the batch being written (its outcome), then starts writing `batch`.
  boost::asio::awaitable<Outcome> write(std::shared_ptr<ChunkBatch> batch) {
    auto previous = co_await writing_.wait();
    if (!previous) co_return previous;
    writing_.start(pool_, [s = state_, b = std::move(batch)] { return s->append(*b); });
    co_return Outcome{};
  }

  // Writes `rest` after the batch being written and gives the part file its final name.
  boost::asio::awaitable<core::Result<std::filesystem::path, TransferError>> finish(std::shared_ptr<ChunkBatch> rest,
                                                                                  core::CollisionPolicy policy) {
    using R = core::Result<std::filesystem::path, TransferError>;
    auto previous = co_await writing_.wait();
    auto s = state_;
    auto finished = co_await on_pool(pool_, [&]() -> R {
      if (previous) return s->complete(*rest, policy);
      s->part.reset();  // unpromoted, it is removed
      return core::fail(std::move(previous).error());
    });
    co_return finished;
  }

  // finish() under overwrite for a file inside a copied folder: the last trip is left running in
  // `line` once the promotion before it has ended, whose outcome this is.
  boost::asio::awaitable<Outcome> finish_on(PromotionLine& line, std::shared_ptr<ChunkBatch> rest) {
    auto previous = co_await writing_.wait();
    auto earlier = co_await line.settle();
    if (!earlier || !previous) {
      co_await discard();
      if (!earlier) co_return earlier;
      co_return previous;
    }
    line.start(pool_, [s = state_, rest = std::move(rest)]() -> Outcome {
      auto done = s->complete(*rest, core::CollisionPolicy::overwrite);
      if (!done) return core::fail(std::move(done).error());
      return {};
    });
    co_return Outcome{};
  }

  // After a failure: the write in flight ends, then the part file goes.
  boost::asio::awaitable<void> discard() {
    (void)co_await writing_.wait();
    auto s = state_;
    (void)co_await on_pool(pool_, [&] {
      s->part.reset();
      return Outcome{};
    });
  }

 private:
  struct State {
    explicit State(std::filesystem::path d) : destination(std::move(d)) {}
    std::filesystem::path destination;
    std::optional<PartFile> part;  // made by the first trip
    Outcome append(const ChunkBatch& b) {
      if (!part) {
        auto made = PartFile::create(destination);
        if (!made) return core::fail(std::move(made).error());
        part.emplace(std::move(*made));
      }
      for (std::size_t i = 0; i < b.count; ++i)
        if (auto w = part->write(b.chunks[i].data.data(), b.chunks[i].size); !w) return w;
      return {};
    }
    // Writes `rest` and gives the part file its final name; the part file is gone either way.
    core::Result<std::filesystem::path, TransferError> complete(const ChunkBatch& rest, core::CollisionPolicy policy) {
      core::Result<std::filesystem::path, TransferError> r = core::fail(TransferError::io("no result"));
      if (auto w = append(rest); !w)
        r = core::fail(std::move(w).error());
      else
        r = part->promote(policy);
      part.reset();  // unpromoted, it is removed
      return r;
    }
  };
  boost::asio::any_io_executor pool_;
  std::shared_ptr<State> state_;
  PendingWrite writing_;
};

}  // namespace mvk::transfer
