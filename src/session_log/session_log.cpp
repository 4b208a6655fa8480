#include "session_log/session_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "session_log/cast.hpp"
#include "session_log/filter.hpp"
#include "session_log/names.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "session_log/utf8.hpp"

namespace mvk::session_log {

namespace fs = std::filesystem;

namespace detail {
// One entry of the queue: a chunk of output, or a gap standing for chunks that did not fit.
struct Entry {
  std::vector<std::uint8_t> bytes;
  std::uint64_t dropped = 0;  // bytes of output left out here; 0 for a chunk
  // When the session had the output (for a gap, its first left-out chunk): the recording's clock,
  // however far behind the writer is.
  std::chrono::steady_clock::time_point at;
};

// The queue of entries from the session's reader to the writer thread. Its size is bounded in
// bytes: the reader runs on an io thread or ahead of the page's output and never waits, so a
// chunk that does not fit is counted into a gap at the end of the queue, as is every chunk after
// it until the writer reaches the gap and puts a marker with the count into the capture.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Entry> entries;
  std::size_t queued = 0;    // cost of the entries, see entry_cost
  std::size_t bound = 0;
  bool closed = false;       // the close message has been sent
  bool writer_gone = false;  // the writer thread has ended
};
}  // namespace detail

namespace {

spdlog::logger& log() { return platform::module_logger("maravelkin_session_log"); }

// An entry costs its bytes and its bookkeeping, so many tiny chunks are bounded too.
std::size_t entry_cost(const detail::Entry& e) { return e.bytes.size() + sizeof(detail::Entry); }

// What a gap leaves in the capture: a line of its own in the text log and in the recording.
std::vector<std::uint8_t> gap_marker(std::uint64_t dropped) {
  const std::string text =
      fmt::format("\r\n[{} bytes of output not captured: the disk fell behind]\r\n", dropped);
  return {text.begin(), text.end()};
}

// Writers held by the tests, as a stalled disk would hold them.
struct Hold {
  std::mutex mutex;
  std::condition_variable released;
  bool held = false;
};

Hold& hold() {
  static Hold* h = new Hold;
  return *h;
}

bool writers_held() {
  std::lock_guard lock(hold().mutex);
  return hold().held;
}

void wait_while_held() {
  std::unique_lock lock(hold().mutex);
  hold().released.wait(lock, [] { return !hold().held; });
}

// The writer threads of the process that have not yet closed their files.
struct Writers {
  std::mutex mutex;
  std::condition_variable gone;
  std::size_t running = 0;
};

Writers& writers() {
  static Writers* w = new Writers;  // never destroyed: a detached writer may end at any time
  return *w;
}

void writer_started() {
  std::lock_guard lock(writers().mutex);
  ++writers().running;
}

void writer_ended() {
  auto& w = writers();
  {
    std::lock_guard lock(w.mutex);
    --w.running;
  }
  w.gone.notify_all();
}

// A file written through a fixed-size buffer; writing out repeats until every byte is taken.
// A write that fails (a full disk, say) cuts the file back to what the writes before it left, so
// the file never ends in a piece of a line, and the file takes nothing more.
class BufferedFile {
 public:
  BufferedFile(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
    buffer_.reserve(capacity);
  }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() {
    flush();
    if (fd_ >= 0) ::close(fd_);
  }

  bool put(std::string_view data) {
    if (failed_) return false;
    if (buffer_.size() + data.size() > capacity_ && !flush()) return false;
    if (data.size() >= capacity_) return write_all(data);
    buffer_.append(data);
    return true;
  }
  bool flush() {
    if (failed_) return false;
    if (buffer_.empty()) return true;
    bool ok = write_all(buffer_);
    buffer_.clear();
    return ok;
  }
  // The error of the write that failed; empty while none has.
  std::error_code error() const { return error_; }

 private:
  bool write_all(std::string_view data) {
    std::uint64_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? platform::last_os_error() : std::make_error_code(std::errc::no_space_on_device);
        failed_ = true;
        buffer_.clear();
        if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
          log().warn("session log cut-back failed error={}", platform::os_error_text(platform::last_os_error()));
        return false;
      }
      done += static_cast<std::uint64_t>(n);
    }
    written_ += done;
    return true;
  }

  int fd_;
  std::size_t capacity_;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes of whole writes in the file
  bool failed_ = false;
  std::error_code error_;
};

int create_new_file(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0600);
}

struct WriterState {
  std::shared_ptr<detail::Channel> channel;
  std::unique_ptr<BufferedFile> text;
  std::unique_ptr<BufferedFile> cast;
  fs::path folder;
  std::string base;
  std::string title;
  Limits limits;
  std::chrono::steady_clock::time_point start;  // the recording's 0
};

void run_session_log_writer(WriterState w) {
  auto& ch = *w.channel;
  const auto start = w.start;
  std::uint32_t part = 1;
  std::uint64_t part_bytes = 0, recorded = 0;
  bool recording = true;
  std::string carry, text, filtered, line;
  filtered.reserve(16384);
  FilterState filter;

  w.text->put(fmt::format("# {}\n", w.title));
  for (;;) {
    std::vector<std::uint8_t> chunk;
    std::chrono::steady_clock::time_point at;
    {
      std::unique_lock lock(ch.mutex);
      bool woke = ch.ready.wait_for(lock, w.limits.idle_flush,
                                    [&] { return !ch.entries.empty() || ch.closed; });
      if (!woke) {
        lock.unlock();
        w.text->flush();
        w.cast->flush();
        continue;
      }
      if (ch.entries.empty()) break;  // closed and drained
      if (writers_held()) {
        lock.unlock();
        wait_while_held();
        continue;
      }
      detail::Entry entry = std::move(ch.entries.front());
      ch.entries.pop_front();
      ch.queued -= entry_cost(entry);
      at = entry.at;
      if (entry.dropped == 0) {
        chunk = std::move(entry.bytes);
      } else {
        // What came before the gap cannot be joined to what comes after it.
        chunk = gap_marker(entry.dropped);
        carry.clear();
        filter = {};
      }
    }

    if (recording) {
      text.clear();
      decode_utf8_carry(carry, chunk, text);
      if (!text.empty()) {
        double elapsed = at < start ? 0.0 : std::chrono::duration<double>(at - start).count();
        line.clear();
        append_cast_event(line, elapsed, text);
        recorded += line.size();
        if (recorded > w.limits.recording_bytes) {
          log().info("session recording reached its size limit");
          recording = false;
        } else if (!w.cast->put(line)) {
          log().warn("session recording stopped error={}", platform::os_error_text(w.cast->error()));
          recording = false;
        }
      }
    }

    filtered.clear();
    strip_terminal_controls(filter, chunk, filtered);
    if (!w.text->put(filtered)) {
      log().warn("session log stopped error={}", platform::os_error_text(w.text->error()));
      break;
    }
    part_bytes += filtered.size();
    if (part_bytes >= w.limits.part_bytes) {
      ++part;
      fs::path next = w.folder / fmt::format("{}.{}.log", w.base, part);
      int fd = create_new_file(next);
      if (fd < 0) {
        log().warn("session log rotation failed error={}", platform::os_error_text(platform::last_os_error()));
        break;
      }
      w.text = std::make_unique<BufferedFile>(fd, w.limits.buffer_bytes);
      part_bytes = 0;
    }
  }
  w.text.reset();  // written out and closed
  w.cast.reset();
  {
    std::lock_guard lock(ch.mutex);
    ch.writer_gone = true;
    ch.entries.clear();
    ch.queued = 0;
  }
  ch.ready.notify_all();
  writer_ended();
}

}  // namespace

std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
  if (dir.has_parent_path() && dir.parent_path() != dir)
    if (auto ec = create_private_dirs(dir.parent_path())) return ec;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return platform::last_os_error();
  return {};
}

SessionLog& SessionLog::operator=(SessionLog&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
    log_path_ = std::move(other.log_path_);
    cast_path_ = std::move(other.cast_path_);
  }
  return *this;
}

SessionLog::~SessionLog() { close(); }

void SessionLog::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  channel_->ready.notify_all();
  channel_.reset();
}

void SessionLog::finish() {
  if (!channel_) return;
  auto channel = channel_;
  close();
  std::unique_lock lock(channel->mutex);
  channel->ready.wait(lock, [&] { return channel->writer_gone; });
}

bool SessionLog::send(std::vector<std::uint8_t> chunk) const {
  if (!channel_) return false;
  auto& ch = *channel_;
  {
    std::lock_guard lock(ch.mutex);
    if (ch.writer_gone) return false;
    if (chunk.empty()) return true;
    detail::Entry entry{std::move(chunk)};
    entry.at = std::chrono::steady_clock::now();
    // Once output is left out, all of it is until the writer reaches the gap: one marker per
    // stall, never a scatter of fragments between markers.
    if (!ch.entries.empty() && ch.entries.back().dropped > 0) {
      ch.entries.back().dropped += entry.bytes.size();
      return true;
    }
    if (ch.queued + entry_cost(entry) > ch.bound) {
      detail::Entry gap;
      gap.dropped = entry.bytes.size();
      gap.at = entry.at;
      ch.queued += entry_cost(gap);  // may pass the bound by one gap's bookkeeping
      ch.entries.push_back(std::move(gap));
      return true;
    }
    ch.queued += entry_cost(entry);
    ch.entries.push_back(std::move(entry));
  }
  ch.ready.notify_all();
  return true;
}

void hold_session_log_writers(bool held) {
  {
    std::lock_guard lock(hold().mutex);
    hold().held = held;
  }
  hold().released.notify_all();
}

Result<SessionLog> start_session_log(const fs::path& folder, std::string_view stem,
                                     std::string_view title, std::uint16_t width,
                                     std::uint16_t height, const Limits& limits) {
  if (auto ec = create_private_dirs(folder)) return core::fail(ec);
  const std::string stamped =
      fmt::format("{}-{}", sanitize_stem(stem),
                  utc_stamp(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));

  // Two captures never share files: a base whose files exist gets the next free counter.
  std::string base;
  int log_fd = -1, cast_fd = -1;
  fs::path log_path, cast_path;
  for (unsigned n = 1;; ++n) {
    base = n == 1 ? stamped : fmt::format("{}-{}", stamped, n);
    log_path = folder / (base + ".log");
    cast_path = folder / (base + ".cast");
    log_fd = create_new_file(log_path);
    if (log_fd < 0) {
      if (errno == EEXIST && n < 10000) continue;
      return core::fail(platform::last_os_error());
    }
    cast_fd = create_new_file(cast_path);
    if (cast_fd >= 0) break;
    auto ec = platform::last_os_error();
    ::close(log_fd);
    if (ec.value() == EEXIST && n < 10000) {
      ::unlink(log_path.c_str());  // ours, just made and empty
      continue;
    }
    return core::fail(ec);
  }

  auto timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  WriterState w;
  w.channel = std::make_shared<detail::Channel>();
  w.channel->bound = limits.queue_bytes;
  w.text = std::make_unique<BufferedFile>(log_fd, limits.buffer_bytes);
  w.cast = std::make_unique<BufferedFile>(cast_fd, limits.buffer_bytes);
  if (!w.cast->put(cast_header(width, height, timestamp < 0 ? 0 : timestamp, title))) {
    auto ec = platform::last_os_error();
    return core::fail(ec ? ec : std::make_error_code(std::errc::io_error));
  }
  w.folder = folder;
  w.base = base;
  w.start = std::chrono::steady_clock::now();
  w.title = std::string(title);
  w.limits = limits;

  SessionLog log;
  log.channel_ = w.channel;
  log.log_path_ = std::move(log_path);
  log.cast_path_ = std::move(cast_path);
  writer_started();
  try {
    std::thread([w = std::move(w)]() mutable {
      pthread_setname_np(pthread_self(), "session-log");
      run_session_log_writer(std::move(w));
    }).detach();
  } catch (const std::system_error& e) {
    writer_ended();
    log.channel_.reset();
    return core::fail(e.code());
  }
  return log;
}

bool wait_for_session_logs(std::chrono::steady_clock::time_point deadline) {
  auto& w = writers();
  std::unique_lock lock(w.mutex);
  return w.gone.wait_until(lock, deadline, [&] { return w.running == 0; });
}

}  // namespace mvk::session_log
