// The connection actor: one strand owns a libssh session (non-blocking) and all its channels.
// Before authentication the connect coroutine drives the socket itself. Afterwards one read wait
// stays armed on the socket; when it fires, the pump lets libssh take everything that has
// arrived (libssh reads 4 KiB per poll; at most 512 KiB per pass), then wakes the readers of the channels that got data
// and, when packets were processed, the operations whose condition now holds (see Waiter).
// Output libssh had to queue is flushed by the pump too, waiting for room only when the socket
// is full.

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <openssl/sha.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>
#include <utility>

#include "ssh/agent.hpp"
#include "ssh/channel_strand.hpp"
#include "ssh/client.hpp"
#include "ssh/keys.hpp"
#include "ssh/library_log.hpp"
#include "ssh/relay_buffers.hpp"
#include "ssh/spawn_on.hpp"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace mvk::ssh {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> l = [] {
    if (auto x = spdlog::get("maravelkin_ssh::client")) return x;
    auto x = spdlog::default_logger()->clone("maravelkin_ssh::client");
    try { spdlog::register_logger(x); } catch (...) {}
    return x;
  }();
  return l;
}

// libssh keeps each channel's data in buffers of its own, grown by doubling (to 64 and then 128
// KiB for a channel that receives 64 KiB) and freed with the channel, so a burst of short
// channels (a browser behind a dynamic forward) frees them all together. By default glibc then
// hands that memory back to the system (an arena is trimmed once its free top passes 128 KiB, or
// twice the largest mapped block freed so far), and the next burst faults the same pages in
// again: 700-1,500 page faults per round of 100 fetches of 64 KiB, with the trims' TLB flushes
// about a fifth of the client's CPU. So a process that connects keeps up to 16 MiB free at an
// arena's top. Setting that stops glibc from raising its mapping threshold by itself, which
// would leave every block above 128 KiB mapped and unmapped on its own: blocks up to 4 MiB (the
// relays' largest buffer is 2 MiB) come from the arenas.
void keep_freed_memory_for_bursts() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
#endif
}

void init_libssh() {
  static std::once_flag once;
  std::call_once(once, [] {
    keep_freed_memory_for_bursts();
    ssh_init();
  });
}

constexpr auto kTuple = asio::as_tuple(use_awaitable);
std::atomic<std::uint64_t> g_wakeups{0};  // wakeups_of_waiters()
// For blocking work on the pool, which cannot be interrupted: no cancellation is passed on (Asio
// would pass it through a pointer that may dangle by the time the pool runs it).
auto uncancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable); }

// Throws when the running coroutine was cancelled (its deadline passed), so that the step is
// dropped wherever it stands.
Awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Races op against a deadline; the op's own result wins a tie (it is checked first).
template <class T>
Awaitable<std::optional<T>> within(Awaitable<T> op, Clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_at(deadline_after(Clock::now(), limit));
  auto r = co_await (std::move(op) || t.async_wait(kTuple));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

std::string b64_nopad(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(k));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string key_algorithm(ssh_key k) {
  switch (ssh_key_type(k)) {
    case SSH_KEYTYPE_ED25519: return "ssh-ed25519";
    case SSH_KEYTYPE_ECDSA_P256: return "ecdsa-sha2-nistp256";
    case SSH_KEYTYPE_ECDSA_P384: return "ecdsa-sha2-nistp384";
    case SSH_KEYTYPE_ECDSA_P521: return "ecdsa-sha2-nistp521";
    case SSH_KEYTYPE_RSA: return "ssh-rsa";
    case SSH_KEYTYPE_DSS: return "ssh-dss";
    default: {
      const char* n = ssh_key_type_to_char(ssh_key_type(k));
      return n ? n : "unknown";
    }
  }
}

struct KeyDeleter { void operator()(ssh_key k) const { ssh_key_free(k); } };
using KeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyDeleter>;

}  // namespace

const char* step_name(ConnectStep s) {
  switch (s) {
    case ConnectStep::Resolving: return "RESOLVING";
    case ConnectStep::Connecting: return "CONNECTING";
    case ConnectStep::Handshake: return "HANDSHAKE";
    case ConnectStep::HostVerify: return "HOST_VERIFY";
    case ConnectStep::Authenticating: return "AUTHENTICATING";
  }
  return "RESOLVING";
}

std::string sha256_fingerprint(std::span<const std::uint8_t> blob) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(blob.data(), blob.size(), d);
  return "SHA256:" + b64_nopad(d, sizeof d);
}

std::string signal_text(const std::string& name) {
  static const char* known[] = {"ABRT", "ALRM", "FPE", "HUP", "ILL", "INT", "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  for (const char* k : known) if (name == k) return name;
  std::string out = "Custom(\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) { char b[8]; std::snprintf(b, sizeof b, "\\u{%x}", c); out += b; }
    else out += static_cast<char>(c);
  }
  return out + "\")";
}

bool append_capped(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> chunk, std::size_t cap) {
  std::size_t room = out.size() >= cap ? 0 : cap - out.size();
  std::size_t keep = std::min(room, chunk.size());
  out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(keep));
  return chunk.size() > room;
}

void RemoteForwardTable::insert(const std::string& a, std::uint32_t p, RemoteForwardBinding b) {
  std::lock_guard l(mu_);
  map_[{a, p}] = std::move(b);
}
void RemoteForwardTable::remove(const std::string& a, std::uint32_t p) {
  std::lock_guard l(mu_);
  map_.erase({a, p});
}
std::optional<RemoteForwardBinding> RemoteForwardTable::find(const std::string& a, std::uint32_t p) const {
  std::lock_guard l(mu_);
  auto it = map_.find({a, p});
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// The actor.

struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  using Strand = asio::any_io_executor;  // a strand: the caller's home, or one of our own
  Strand strand;
  asio::any_io_executor blocking;
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  // Asio watches its own duplicate of the session's socket: libssh may close its descriptor at
  // any time (a failed handshake, a reset), and that number may then belong to another
  // connection at once. Ours is deregistered before it is closed (drop_watch).
  std::unique_ptr<asio::posix::stream_descriptor> sock;
  // Operations sleeping on the connection. Most wait for a condition of their own (their channel
  // opened, its window grew, it closed, the global-request slot came free): each registers it
  // with a timer of its own, and notify() wakes only those whose condition holds, or all when
  // the connection has ended. A hundred channel opens in flight then cost one look at a flag
  // each per packet, not a hundred coroutines woken to ask libssh again. Only what libssh keeps
  // to itself (the answer to a channel or global request) sleeps on `wake`, woken by any
  // progress.
  struct Waiter {
    asio::steady_timer* timer;
    bool (*holds)(const void*);
    const void* condition;
    bool listed = true;
  };
  std::vector<Waiter*> waiters;
  asio::steady_timer wake;       // cancelled to wake every waiter on it; never re-armed
  asio::steady_timer keepalive;  // the keep-alive clock
  ssh_counter_struct scount{}, rcount{};
  std::atomic<bool> dead{false};
  mutable std::mutex reason_mu;
  std::string reason;
  std::shared_ptr<ConnectionOwner> via;
  std::shared_ptr<RemoteForwardTable> forwards = std::make_shared<RemoteForwardTable>();
  std::vector<std::weak_ptr<ChannelState>> channels;
  std::string host;
  std::uint16_t port = 0;
  Clock::duration keepalive_interval = ssh::keepalive_interval();
  int keepalive_max_unanswered = client_config().keepalive_max_unanswered;
  // libssh keeps one global request at a time, and the answer to the last one waits in the
  // session until the next call collects it (sending nothing). Keep-alives and forward requests
  // therefore take turns; `global_requests` counts forward requests in flight.
  int global_requests = 0;
  std::size_t forwarded_open = 0;  // server-opened forwarded-tcpip channels being relayed
  bool goodbye = false;  // disconnect() is sending the disconnect message: it tears down itself
  bool disconnected = false;  // ssh_disconnect() ran, and freed every channel of the session
  // libssh tells of a refused channel open only in the session's error (SSH_REQUEST_DENIED and
  // a text naming the channel): each new such text counts here, and wakes the opens in flight.
  std::uint64_t denials = 0;
  std::string last_denial;
  int fd = -1;  // the session's socket, identified by device and inode
  dev_t fd_dev = 0;
  ino_t fd_inode = 0;

  explicit ConnectionCore(const Runtime& rt)
      : strand(rt.home ? rt.home : Strand(asio::make_strand(rt.io))), blocking(rt.blocking), wake(strand), keepalive(strand) {
    wake.expires_at(Clock::time_point::max());
  }
  ~ConnectionCore();

  void notify() {
    wake.cancel();
    wake_waiters();
  }
  void wake_waiters();
  std::uint64_t packets() const { return rcount.in_packets; }
  // After any libssh call that may have read packets or queued output.
  void after(std::uint64_t before) {
    if (packets() != before) {
      wake_ready_channels();
      notify();
    }
    if (!dead && s && ev && (ssh_get_status(s) & SSH_WRITE_PENDING)) schedule_pump();
  }
  template <class F>
  auto call(F&& f) {
    auto before = packets();
    auto r = f();
    after(before);
    return r;
  }
  // Sleeps until anything happens on the connection.
  Awaitable<void> wait_progress() {
    co_await wake.async_wait(kTuple);
    ++g_wakeups;
    co_await throw_if_cancelled();
  }
  // Sleeps until `holds()` (read-only: looked at after every packet) or the connection's end;
  // false when `until` came first.
  template <class Condition>
  Awaitable<bool> wait_for(Condition holds, Clock::time_point until = Clock::time_point::max()) {
    if (dead || holds()) co_return true;
    asio::steady_timer timer(strand);
    timer.expires_at(until);
    Waiter w{&timer, [](const void* c) { return (*static_cast<const Condition*>(c))(); }, &holds};
    waiters.push_back(&w);
    struct Unlist {
      ConnectionCore& core;
      Waiter& w;
      ~Unlist() {
        if (w.listed) std::erase(core.waiters, &w);
      }
    } unlist{*this, w};
    co_await timer.async_wait(kTuple);
    ++g_wakeups;
    co_await throw_if_cancelled();
    co_return !w.listed;
  }
  // True when the socket is ready now. The reactor reports readiness by edges: data that is
  // already waiting (left by libssh, or arrived while nobody waited) raises no new event.
  bool ready_now(bool want_write) const {
    pollfd p{sock->native_handle(), static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
    return ::poll(&p, 1, 0) > 0 && p.revents != 0;
  }
  // Before the pump runs: wait until the socket can make progress for libssh.
  Awaitable<void> wait_socket() {
    if (ready_now(ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) co_return;
    if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING)
      co_await sock->async_wait(asio::posix::stream_descriptor::wait_write, kTuple);
    else
      co_await sock->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
    co_await throw_if_cancelled();
  }
  std::string error_text() const {
    const char* e = s ? ssh_get_error(s) : nullptr;
    return e && *e ? e : "the connection has ended";
  }
  void end(const std::string& why);
  void mark_dead(const std::string& why);
  void teardown();
  void free_channels();
  void drop_watch();
  void close_own_fd();
  // Takes the socket of the hop being made: from here it is closed with the core, whatever
  // becomes of the handshake (a cancellation may end the connect before the handshake starts).
  void own_fd(int socket);
  void send_keepalive();
  Awaitable<bool> wait_progress_until(Clock::time_point until);
  Awaitable<void> say_goodbye(Clock::time_point until);
  // The pump.
  bool read_armed = false, write_armed = false, pump_posted = false;
  std::vector<std::weak_ptr<ChannelState>> ready;  // channels whose readers are to be woken
  void mark_ready(ChannelState* st);
  // `in_place`: at the end of a pump pass, the readers run there and then (see ReaderSleep).
  void wake_ready_channels(bool in_place = false);
  std::vector<std::weak_ptr<ChannelState>> spare_ready;
  void wake_all_channels();
  void arm_read();
  void arm_write();
  void schedule_pump();
  void pump();
  Awaitable<void> keep_alive();
  void start();
  static int on_message(ssh_session, ssh_message msg, void* self);
};

struct ConnectionOwner {
  explicit ConnectionOwner(std::shared_ptr<ConnectionCore> c) : core(std::move(c)) {}
  ConnectionOwner(const ConnectionOwner&) = delete;
  ConnectionOwner& operator=(const ConnectionOwner&) = delete;
  std::shared_ptr<ConnectionCore> core;
  ~ConnectionOwner() {
    asio::post(core->strand, [c = core] { c->end("closed"); });
  }
};

// A channel reader's sleep, which the pump ends in place: at the end of a pump pass the woken
// reader runs inside the pump's handler (it is on the connection's strand, as the pump is),
// instead of one round through the scheduler and the reactor later, which for a terminal that
// prints is one more `epoll_wait` per piece of output. Every other wake (a cancellation, the
// channel's or the connection's end, packets taken in by another operation) resumes it through
// a post, as a timer's cancel would.
//
// While it sleeps, the reader's handler is listed with the execution context: destroying the
// context destroys it (and the coroutine it holds), as it does the operations it holds itself.
class ReaderSleep {
 public:
  explicit ReaderSleep(asio::any_io_executor strand);
  ReaderSleep(const ReaderSleep&) = delete;
  ReaderSleep& operator=(const ReaderSleep&) = delete;
  ~ReaderSleep() { unlist(); }

  // One sleeper at a time.
  Awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          slot_ = asio::get_associated_cancellation_slot(handler);
          handler_.emplace(asio::bind_allocator(asio::recycling_allocator<void>(), std::move(handler)));
          list();
          if (slot_.is_connected()) slot_.assign([this](asio::cancellation_type) { wake(false, /*cancelled=*/true); });
        },
        use_awaitable);
  }
  // Resumes the sleeper now, on the caller's stack; only on the strand.
  void wake_in_place() { wake(true, false); }
  void wake_later() { wake(false, false); }

 private:
  using Handler = asio::any_completion_handler<void()>;
  class Registry;
  void wake(bool in_place, bool cancelled) {
    if (!handler_) return;
    unlist();
    // The cancellation handler names this sleep, so it must not outlive the wait; from inside
    // that handler it cannot be cleared, so then the sleeper's resumption clears it first.
    auto slot = std::exchange(slot_, {});
    Handler h = std::move(*handler_);
    handler_.reset();
    if (cancelled) {
      asio::post(strand_, [slot, h = std::move(h)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)();
      });
      return;
    }
    if (slot.is_connected()) slot.clear();
    if (in_place) std::move(h)();
    else asio::post(strand_, std::move(h));
  }
  void list();
  void unlist();

  asio::any_io_executor strand_;
  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  Registry& registry_;
  bool listed_ = false;
  ReaderSleep* prev_ = nullptr;
  ReaderSleep* next_ = nullptr;
};

// The sleepers of one execution context.
class ReaderSleep::Registry final : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;
  explicit Registry(asio::execution_context& ctx) : service(ctx) {}

  void add(ReaderSleep* s) {
    std::lock_guard l(mu_);
    s->prev_ = nullptr;
    s->next_ = head_;
    if (head_) head_->prev_ = s;
    head_ = s;
    s->listed_ = true;
  }
  void remove(ReaderSleep* s) {
    std::lock_guard l(mu_);
    if (!s->listed_) return;
    (s->prev_ ? s->prev_->next_ : head_) = s->next_;
    if (s->next_) s->next_->prev_ = s->prev_;
    s->prev_ = s->next_ = nullptr;
    s->listed_ = false;
  }

 private:
  void shutdown() override {
    std::vector<Handler> gone;
    {
      std::lock_guard l(mu_);
      for (ReaderSleep* s = head_; s; s = s->next_) {
        s->listed_ = false;
        if (s->handler_) gone.push_back(std::move(*s->handler_));
        s->handler_.reset();
      }
      head_ = nullptr;
    }
    // Destroyed here, outside the lock: a handler's coroutine may hold other sleeps.
  }
  std::mutex mu_;
  ReaderSleep* head_ = nullptr;
};

ReaderSleep::ReaderSleep(asio::any_io_executor strand)
    : strand_(std::move(strand)), registry_(asio::use_service<Registry>(asio::query(strand_, asio::execution::context))) {}
void ReaderSleep::list() { registry_.add(this); }
void ReaderSleep::unlist() {
  if (listed_) registry_.remove(this);
}

struct ChannelState : std::enable_shared_from_this<ChannelState> {
  std::shared_ptr<ConnectionCore> core;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cbs{};
  bool eof_rx = false, closed_rx = false;
  // Bytes libssh holds for each stream (data, extended data), as its data callback last said
  // and less what was read since: a read takes them without asking libssh to look at the socket.
  std::size_t buffered[2] = {0, 0};
  bool primed = false;       // buffered[] was taken from libssh once
  int requests = 0;          // requests of ours waiting for libssh on this channel
  // The terminal size last granted for the channel's pseudo-terminal (none: no terminal).
  std::optional<std::pair<int, int>> pty_size;
  bool running = false;  // a shell, command or subsystem was started on the channel
  bool ready_marked = false;  // in the core's ready list
  // Bytes read since the window was last widened for a large reader (see read()); none yet.
  std::size_t read_since_widened = SIZE_MAX;
  ReaderSleep reader;  // the reader sleeps here until there is something
  ExitInfo exit;
  mutable std::mutex exit_mu;

  explicit ChannelState(std::shared_ptr<ConnectionCore> c, ssh_channel channel)
      : core(std::move(c)), ch(channel), reader(core->strand) {
    cbs.userdata = this;
    // Data stays in libssh's channel buffer (0 bytes taken): the reader takes it, and the window
    // re-opens only as it does.
    cbs.channel_data_function = [](ssh_session, ssh_channel, void*, uint32_t len, int is_stderr, void* u) -> int {
      auto* st = static_cast<ChannelState*>(u);
      st->buffered[is_stderr ? 1 : 0] = len;
      st->core->mark_ready(st);
      return 0;
    };
    cbs.channel_eof_function = [](ssh_session, ssh_channel, void* u) {
      auto* st = static_cast<ChannelState*>(u);
      st->eof_rx = true;
      st->core->mark_ready(st);
      st->core->notify();
    };
    cbs.channel_close_function = [](ssh_session, ssh_channel, void* u) {
      auto* st = static_cast<ChannelState*>(u);
      st->closed_rx = true;
      st->core->mark_ready(st);
      st->core->notify();
    };
    cbs.channel_exit_status_function = [](ssh_session, ssh_channel, int status, void* u) {
      auto* st = static_cast<ChannelState*>(u);
      std::lock_guard l(st->exit_mu);
      st->exit.status = static_cast<std::uint32_t>(status);
    };
    cbs.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* sig, int, const char*, const char*, void* u) {
      auto* st = static_cast<ChannelState*>(u);
      std::lock_guard l(st->exit_mu);
      st->exit.signal = signal_text(sig ? sig : "");
    };
    ssh_callbacks_init(&cbs);
    ssh_set_channel_callbacks(ch, &cbs);
  }
  // Runs on the strand: closes and frees the libssh channel.
  void release() {
    if (!ch) return;
    ssh_remove_channel_callbacks(ch, &cbs);
    if (!core->dead) {
      core->call([&] { return ssh_channel_close(ch); });
    }
    ssh_channel_free(ch);
    ch = nullptr;
    reader.wake_later();
    core->notify();
  }
  bool usable() const { return ch != nullptr && !core->dead; }

  // libssh offers the peer a window of 1.28 MB and tops it up to that when less than half is
  // left: over a long round trip that, not the link, sets the pace (0.64 MB per round trip). A
  // read asking for more than is buffered and left in the window widens it to the count asked
  // less what is buffered, so a reader with a larger buffer asks for all of it once a quarter of the
  // window it got has been read: its window then stays near its buffer's size.
  static constexpr std::size_t kLibsshWindow = 1280000;
  int read_some(std::span<std::byte> into, std::uint32_t n32, int ext) {
    if (into.size() <= kLibsshWindow || read_since_widened < into.size() / 4)
      return ssh_channel_read_nonblocking(ch, into.data(), n32, ext);
    read_since_widened = 0;
    return ssh_channel_read_timeout(ch, into.data(), n32, ext, 0);  // 0: without waiting
  }

  // Takes what libssh holds for the channel, up to the buffer's size; sleeps only when nothing
  // is there. (Asking libssh while its buffer is empty would make it poll the socket.)
  Awaitable<Result<ReadResult>> read(std::span<std::byte> into) {
    const auto n32 = static_cast<std::uint32_t>(std::min<std::size_t>(into.size(), 16u << 20));
    if (!primed && usable()) {
      primed = true;
      for (int ext = 0; ext < 2; ++ext) {
        int k = core->call([&] { return ssh_channel_poll(ch, ext); });
        buffered[ext] = k > 0 ? static_cast<std::size_t>(k) : 0;
      }
    }
    for (;;) {
      if (!usable()) co_return ReadResult{0, false, true};
      for (int ext = 0; ext < 2; ++ext) {
        if (buffered[ext] == 0) continue;
        int n = core->call([&] { return read_some(into, n32, ext); });
        if (!usable()) co_return ReadResult{0, false, true};
        if (n > 0) {
          if (read_since_widened != SIZE_MAX) read_since_widened += static_cast<std::size_t>(n);
          buffered[ext] -= std::min(buffered[ext], static_cast<std::size_t>(n));
          co_return ReadResult{static_cast<std::size_t>(n), ext == 1, false};
        }
        buffered[ext] = 0;
        if (n == SSH_ERROR) co_return ReadResult{0, false, true};
      }
      if (eof_rx || closed_rx || ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) {
        // Once the peer has sent end-of-file, libssh answers from its buffer alone.
        int a = ssh_channel_poll(ch, 0), b = ssh_channel_poll(ch, 1);
        if (a <= 0 && b <= 0) co_return ReadResult{0, false, true};
        buffered[0] = a > 0 ? static_cast<std::size_t>(a) : 0;
        buffered[1] = b > 0 ? static_cast<std::size_t>(b) : 0;
        continue;
      }
      co_await reader.wait();
      co_await throw_if_cancelled();
    }
  }

  Awaitable<Status> write(std::span<const std::byte> data) {
    // A writer waits for the peer to widen the window, or for the channel's end.
    const auto window_or_end = [this] { return !usable() || ssh_channel_is_closed(ch) || ssh_channel_window_size(ch) > 0; };
    std::size_t off = 0;
    while (off < data.size()) {
      if (!usable() || ssh_channel_is_closed(ch)) co_return channel_error("the channel is closed");
      if (ssh_channel_window_size(ch) == 0) {
        co_await core->wait_for(window_or_end);
        continue;
      }
      auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - off, 32768));
      int k = core->call([&] { return ssh_channel_write(ch, data.data() + off, chunk); });
      if (k == SSH_ERROR) co_return channel_error(core->error_text());
      off += static_cast<std::size_t>(k);
      if (k == 0) co_await core->wait_for(window_or_end);
    }
    // Keep the session's output buffer bounded: wait until libssh has handed it to the socket.
    while (usable() && (ssh_get_status(core->s) & SSH_WRITE_PENDING))
      co_await core->wait_for([this] { return !usable() || !(ssh_get_status(core->s) & SSH_WRITE_PENDING); });
    co_return Done{};
  }

  // A channel request that may need several rounds (SSH_AGAIN) in non-blocking mode.
  template <class F>
  Awaitable<Status> request(F f) {
    ++requests;
    struct InFlight {
      int& n;
      ~InFlight() { --n; }
    } in_flight{requests};
    for (;;) {
      if (!usable()) co_return channel_error("the connection has ended");
      int rc = core->call(f);
      if (rc == SSH_OK) co_return Done{};
      if (rc != SSH_AGAIN) co_return channel_error(core->error_text());
      co_await core->wait_progress();
    }
  }

  Awaitable<ExitInfo> wait_closed() {
    co_await core->wait_for([this] { return !usable() || closed_rx || ssh_channel_is_closed(ch); });
    std::lock_guard l(exit_mu);
    co_return exit;
  }
};

ConnectionCore::~ConnectionCore() {
  for (auto& w : channels)
    if (auto st = w.lock()) st->ch = nullptr;  // freed with the session
  if (ev) {
    if (s) ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
  }
  drop_watch();
  if (s) ssh_free(s);
  close_own_fd();
}

// Deregisters our duplicate from the reactor while its number is still ours, then closes it.
// (A plain close would leave the registration behind while libssh's descriptor keeps the socket
// open.)
void ConnectionCore::drop_watch() {
  if (!sock) return;
  int w = sock->release();
  sock.reset();
  if (w >= 0) ::close(w);
}

void ConnectionCore::own_fd(int socket) {
  struct stat st {};
  fd = socket;
  if (::fstat(socket, &st) == 0) {
    fd_dev = st.st_dev;
    fd_inode = st.st_ino;
  }
}

// libssh does not always close a descriptor it was given: close it when it is still ours.
void ConnectionCore::close_own_fd() {
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_ino == fd_inode && st.st_dev == fd_dev) ::close(fd);
  fd = -1;
}

void ConnectionCore::mark_dead(const std::string& why) {
  dead = true;
  {
    std::lock_guard l(reason_mu);
    reason = why;
  }
  keepalive.cancel();
  wake_all_channels();
  notify();
}

void ConnectionCore::end(const std::string& why) {
  if (dead) return;
  mark_dead(why);
  if (!goodbye) teardown();
}

void ConnectionCore::free_channels() {
  for (auto& w : channels) {
    if (auto st = w.lock(); st && st->ch) {
      ssh_remove_channel_callbacks(st->ch, &st->cbs);
      ssh_channel_free(st->ch);
      st->ch = nullptr;
      st->reader.wake_later();
    }
  }
  channels.clear();
}

void ConnectionCore::mark_ready(ChannelState* st) {
  if (st->ready_marked) return;
  st->ready_marked = true;
  ready.push_back(st->weak_from_this());
}

void ConnectionCore::wake_ready_channels(bool in_place) {
  if (ready.empty()) return;
  // A reader woken in place may come back here (its reads wake other readers): each call
  // walks a list of its own, and the capacity of one is kept for the next.
  std::vector<std::weak_ptr<ChannelState>> now = std::move(spare_ready);
  now.swap(ready);
  for (auto& w : now)
    if (auto st = w.lock()) {
      st->ready_marked = false;
      if (in_place) st->reader.wake_in_place();
      else st->reader.wake_later();
    }
  now.clear();
  spare_ready = std::move(now);
}

void ConnectionCore::wake_all_channels() {
  for (auto& w : channels)
    if (auto st = w.lock()) st->reader.wake_later();
}

void ConnectionCore::wake_waiters() {
  if (waiters.empty()) return;
  if (!dead && s && ssh_get_error_code(s) == SSH_REQUEST_DENIED) {
    const char* e = ssh_get_error(s);
    if (e && last_denial != e) {
      last_denial = e;
      ++denials;
    }
  }
  std::erase_if(waiters, [&](Waiter* w) {
    if (!dead && !w->holds(w->condition)) return false;
    w->listed = false;
    w->timer->cancel();
    return true;
  });
}

// Safe to repeat: every step checks what is left.
void ConnectionCore::teardown() {
  free_channels();
  if (ev && s) {
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    ev = nullptr;
  }
  if (s && !disconnected) {
    ssh_disconnect(s);  // reason 11 (by application); frees libssh's descriptor
    disconnected = true;
  }
  close_own_fd();
  drop_watch();
  notify();
}

// libssh reads at most this much per poll: a read of this size may have left more behind.
constexpr std::uint64_t kLibsshReadChunk = 4096;
// A pump pass takes at most this much before the readers get their turn (the rest follows in a
// pass posted behind them): a fast sender never finds the window closed because the pump kept
// reading while the reader, who opens it again, waited.
constexpr std::uint64_t kPumpSlice = 512u << 10;

// One wait stays armed while the connection lives; it is armed again after each pump pass that
// took everything. Arming asks the reactor afresh whether the socket is readable (the wait is
// never speculative), so data that arrived after the pass's last read raises a wake-up at once;
// arming before the pass would raise one for the data the pass is about to take.
void ConnectionCore::arm_read() {
  if (read_armed || dead || !sock) return;
  read_armed = true;
  sock->async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    self->read_armed = false;
    if (ec || self->dead) return;
    self->pump();
  });
}

void ConnectionCore::arm_write() {
  if (write_armed || dead || !sock) return;
  write_armed = true;
  sock->async_wait(asio::posix::stream_descriptor::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    self->write_armed = false;
    if (!ec && !self->dead) self->pump();
  });
}

// For output queued by an operation: one pump pass after the current handler.
void ConnectionCore::schedule_pump() {
  if (pump_posted || dead) return;
  pump_posted = true;
  asio::post(strand, [self = shared_from_this()] {
    self->pump_posted = false;
    if (!self->dead) self->pump();
  });
}

// Lets libssh take everything that has arrived and write what it has queued, then wakes the
// readers of the channels that got data and, when packets came in, the other waiters.
void ConnectionCore::pump() {
  if (dead || !ev) return;
  const auto packets_before = packets();
  const auto written_before = scount.out_bytes;
  const auto read_before = scount.in_bytes;
  bool more = false;  // the slice is used up and more is waiting
  for (;;) {
    const auto in = scount.in_bytes, out = scount.out_bytes;
    int rc = ssh_event_dopoll(ev, 0);
    if (rc == SSH_ERROR || !ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      std::string why = error_text();
      end(why.empty() ? "connection closed by the server" : why);
      return;
    }
    if (scount.in_bytes - in >= kLibsshReadChunk) {  // more may be waiting
      if (scount.in_bytes - read_before < kPumpSlice) continue;
      more = true;
      break;
    }
    if (!(ssh_get_status(s) & SSH_WRITE_PENDING)) break;
    if (scount.out_bytes != out) continue;  // the socket took some: offer it the rest
    // The socket is full: wait for room, and look once more in case it came meanwhile.
    if (write_armed) break;
    arm_write();
  }
  if (packets() != packets_before || scount.out_bytes != written_before) notify();
  if (more) schedule_pump();  // behind the readers woken below
  else arm_read();
  // Last: a reader woken here runs before this returns, and finds the pass finished.
  wake_ready_channels(true);
}

Awaitable<void> ConnectionCore::keep_alive() {
  auto self = shared_from_this();
  std::uint64_t seen = packets();
  int unanswered = 0;
  bool sent = false;
  while (!dead) {
    keepalive.expires_after(keepalive_interval);
    co_await keepalive.async_wait(kTuple);
    if (dead) break;
    if (packets() != seen) unanswered = 0;
    else if (sent) ++unanswered;
    if (unanswered >= keepalive_max_unanswered) {
      logger()->warn("keep-alive unanswered; closing host={} port={}", host, port);
      end("keep-alive unanswered");
      break;
    }
    seen = packets();
    send_keepalive();
    sent = true;
  }
}

// One keep-alive goes out on every call: a "keepalive@openssh.com" request when libssh is free
// for one. A first call may only collect the last keep-alive's answer, so a second one follows
// when nothing left. While a forward request waits for its answer, an ignore message goes instead
// (libssh sends no second global request before the first is answered).
//
// libssh ends a global request only on SSH_MSG_REQUEST_SUCCESS or _FAILURE. A server that answers
// "unimplemented" instead (tinysshd does so to every global request) leaves libssh waiting for
// good, and no later keep-alive request goes out. Such a server answers no ignore message either,
// and the channel requests libssh can send with want-reply (env, pty-req, exec, ...) end a
// tinysshd session once its shell runs. What every server must answer is a key re-exchange
// (RFC 4253, section 9). So while the last keep-alive is still awaited, the keep-alive's packet
// goes with the re-exchange time cut to libssh's floor of one second: libssh sends a KEXINIT
// first and the packet after the new keys; the server's part of the exchange shows that it is
// there, and a server that stopped answers nothing.
//
// That packet is a window change to the size a terminal channel already has (no change, no
// signal to the remote program) where there is such a channel with its program running (tinysshd
// ends a session on a window change before that), else an ignore message. An ignore
// message right behind the new keys stalls tinysshd: it reads both at once, takes the ignore
// message only when more data comes, and then stops there, so the next KEXINIT waits unread.
void ConnectionCore::send_keepalive() {
  auto sent = [&] {
    const auto before = rcount.out_packets;
    call([&] { return ssh_send_keepalive(s); });  // always answers SSH_OK
    return rcount.out_packets != before;
  };
  if (global_requests > 0) {
    call([&] { return ssh_send_ignore(s, ""); });
    return;
  }
  if (sent() || sent()) return;
  std::shared_ptr<ChannelState> terminal;
  for (auto& w : channels)
    if (auto st = w.lock(); st && st->ch && st->pty_size && st->running && st->requests == 0 && !st->eof_rx && !st->closed_rx)
      terminal = st;
  std::uint32_t soon = 1, usual = client_config().rekey_seconds;
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &soon);
  if (terminal)
    call([&] { return ssh_channel_change_pty_size(terminal->ch, terminal->pty_size->first, terminal->pty_size->second); });
  else
    call([&] { return ssh_send_ignore(s, ""); });
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &usual);
}

Awaitable<bool> ConnectionCore::wait_progress_until(Clock::time_point until) {
  if (Clock::now() >= until) co_return false;
  asio::steady_timer limit(strand);
  limit.expires_at(until);
  co_await (wake.async_wait(kTuple) || limit.async_wait(kTuple));
  ++g_wakeups;
  co_return Clock::now() < until;
}

std::uint64_t wakeups_of_waiters() { return g_wakeups.load(); }

// The polite end: what is queued goes out, then the disconnect message, and the socket is
// closed once the server has hung up (it does on reading the message) or at `until`.
Awaitable<void> ConnectionCore::say_goodbye(Clock::time_point until) {
  auto self = shared_from_this();
  if (dead || !s) co_return;
  goodbye = true;
  // libssh writes a packet at once only while it knows the socket to be writable with nothing
  // queued; otherwise it queues it, and closing the socket would drop it. So: flush the queue
  // and let libssh see the socket writable first.
  bool looked_after_arming = false;
  while (!dead && ev && Clock::now() < until) {
    const auto out = scount.out_bytes;
    // One look at the socket: libssh writes what it takes, or learns that it is writable.
    if (ssh_event_dopoll(ev, 0) == SSH_ERROR) break;
    wake_ready_channels();
    if (!(ssh_get_status(s) & SSH_WRITE_PENDING) && !(ssh_get_poll_flags(s) & SSH_WRITE_PENDING)) break;
    if (scount.out_bytes != out) continue;  // it took some: look again
    // Full: the pump writes once there is room, and wakes us (one more look after arming, in
    // case the room came meanwhile).
    if (!looked_after_arming) {
      arm_write();
      looked_after_arming = true;
      continue;
    }
    looked_after_arming = false;
    if (!co_await wait_progress_until(until)) break;
  }
  const bool was_alive = !dead;
  if (was_alive) mark_dead("disconnected");
  free_channels();
  if (ev) {
    ssh_event_remove_session(ev, s);
    ssh_event_free(ev);
    ev = nullptr;
  }
  ssh_disconnect(s);  // reason 11, by application
  disconnected = true;
  close_own_fd();
  if (was_alive && sock) {
    // Our duplicate keeps the socket open: half-close it behind the message and wait for the
    // server's end.
    ::shutdown(sock->native_handle(), SHUT_WR);
    asio::steady_timer limit(strand);
    limit.expires_at(until);
    for (;;) {
      auto r = co_await (sock->async_wait(asio::posix::stream_descriptor::wait_read, kTuple) || limit.async_wait(kTuple));
      if (r.index() != 0 || std::get<0>(std::get<0>(r)) || !sock) break;
      char sink[4096];
      ssize_t n = ::recv(sock->native_handle(), sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  goodbye = false;
  drop_watch();
  notify();
}

Awaitable<void> relay_forwarded(std::shared_ptr<ChannelState> st, std::string host, std::uint16_t port);

int ConnectionCore::on_message(ssh_session, ssh_message msg, void* p) {
  auto* self = static_cast<ConnectionCore*>(p);
  if (self->dead) return 1;
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP)
    return 1;  // the library's default answer
  const char* addr = ssh_message_channel_request_open_destination(msg);
  std::uint32_t bport = static_cast<std::uint32_t>(ssh_message_channel_request_open_destination_port(msg));
  const char* orig = ssh_message_channel_request_open_originator(msg);
  int oport = ssh_message_channel_request_open_originator_port(msg);
  auto binding = self->forwards->find(addr ? addr : "", bport);
  if (!binding) {
    logger()->warn("forwarded connection for an unknown binding; closing connected_address={} connected_port={}", addr ? addr : "", bport);
    return 1;  // refused (channel open failure)
  }
  if (self->forwarded_open >= kMaxForwardedConnections) {
    logger()->warn("forwarded connection refused: {} already open connected_address={} connected_port={}", self->forwarded_open,
                   addr ? addr : "", bport);
    return 1;  // refused (channel open failure)
  }
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) return 0;
  ++self->forwarded_open;
  logger()->debug("remote forward connection originator_address={} originator_port={} target={}:{}", orig ? orig : "", oport,
                  binding->target_host, binding->target_port);
  auto st = std::make_shared<ChannelState>(self->shared_from_this(), ch);
  self->channels.push_back(st);
  asio::co_spawn(self->strand, relay_forwarded(st, binding->target_host, binding->target_port), asio::detached);
  return 0;
}

void ConnectionCore::start() {
  ev = ssh_event_new();
  ssh_event_add_session(ev, s);
  ssh_set_message_callback(s, &ConnectionCore::on_message, this);
  pump();  // what arrived during authentication; arms the read wait
  asio::co_spawn(strand, keep_alive(), asio::detached);
}

// ---------------------------------------------------------------------------------------------
// Relays between a channel and a local byte stream (jump hops, remote forwards).

struct ChannelAccess {
  static std::shared_ptr<ChannelState>& state(Channel& c) { return c.state_; }
  static const std::shared_ptr<ChannelState>& state(const Channel& c) { return c.state_; }
  static std::shared_ptr<ConnectionOwner>& owner(Channel& c) { return c.owner_; }
  static std::shared_ptr<ConnectionOwner>& owner(Connection& c) { return c.owner_; }
  static const std::shared_ptr<ConnectionOwner>& owner(const Connection& c) { return c.owner_; }
};

asio::any_io_executor channel_strand(const Channel& channel) {
  const auto& st = ChannelAccess::state(channel);
  if (!st) return {};
  return st->core->strand;
}

// With `errors_end`, a read error of the stream (other than its end) ends the whole relay too
// and is returned; otherwise it counts as the stream's end. A failed write always ends it.
template <class Stream, class ShutdownSend>
Awaitable<boost::system::error_code> relay(std::shared_ptr<ChannelState> st, Stream& stream, ShutdownSend shutdown_send,
                                           bool errors_end = false) {
  auto to_stream = [&]() -> Awaitable<void> {
    // Once a read fills the first buffer, the relay moves to one larger than libssh's window,
    // so that every read takes all that libssh holds for the channel. libssh re-opens the window
    // on each read that finds it low, whatever it still holds: a reader that takes less than
    // that at a time, behind a socket slower than the sender, let the channel's buffer grow
    // without end (hundreds of MiB under iperf3 -R). Taking it all bounds it by the buffer's
    // size. The buffers come from the relays' pool (relay_buffers.hpp): a burst of short
    // connections reuses pages that earlier ones touched.
    detail::RelayBuffer buf(detail::RelayBufferSize::First);
    for (;;) {
      auto r = co_await st->read(buf.span());
      if (!r.ok() || r->eof) break;
      if (r->extended) continue;
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(buf.data(), r->size), kTuple);
      if (ec) throw boost::system::system_error(ec);
      if (r->size == buf.size() && buf.size() < static_cast<std::size_t>(detail::RelayBufferSize::Large))
        buf = detail::RelayBuffer(detail::RelayBufferSize::Large);
    }
    shutdown_send();
  };
  auto to_channel = [&]() -> Awaitable<void> {
    detail::RelayBuffer buf(detail::RelayBufferSize::Write);
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
      if (n > 0) {
        auto w = co_await st->write(std::span<const std::byte>(buf.data(), n));
        if (!w.ok()) throw boost::system::system_error(asio::error::broken_pipe);
      }
      if (ec == asio::error::eof) break;
      if (ec && errors_end) throw boost::system::system_error(ec);
      if (ec) break;
    }
    if (st->usable()) st->core->call([&] { return ssh_channel_send_eof(st->ch); });
  };
  boost::system::error_code failed;
  try {
    co_await (to_stream() && to_channel());
  } catch (const boost::system::system_error& e) {
    failed = e.code();
  } catch (const std::exception&) {
    failed = asio::error::fault;
  }
  st->release();
  co_return failed;
}

Awaitable<void> relay_forwarded(std::shared_ptr<ChannelState> st, std::string host, std::uint16_t port) {
  struct Open {
    std::shared_ptr<ConnectionCore> core;
    ~Open() { --core->forwarded_open; }
  } open{st->core};
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver res(ex);
  auto [rec, eps] = co_await res.async_resolve(host, std::to_string(port), kTuple);
  asio::ip::tcp::socket sock(ex);
  boost::system::error_code ec = rec;
  if (!ec) {
    auto [cec, ep] = co_await asio::async_connect(sock, eps, kTuple);
    ec = cec;
  }
  if (ec) {
    logger()->warn("remote forward target unreachable error={}", ec.message());
    st->release();
    co_return;
  }
  co_await relay(st, sock, [&] {
    boost::system::error_code ig;
    sock.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
  });
}

Awaitable<void> relay_hop(std::shared_ptr<ChannelState> st, int fd) {
  asio::posix::stream_descriptor local(st->core->strand, fd);
  co_await relay(st, local, [&] { ::shutdown(local.native_handle(), SHUT_WR); });
}

namespace {
Awaitable<std::string> relay_socket_on_strand(Channel channel, int fd) {
  auto st = ChannelAccess::state(channel);
  asio::posix::stream_descriptor local(st->core->strand, fd);
  auto ec = co_await relay(st, local, [&] { ::shutdown(local.native_handle(), SHUT_WR); }, true);
  co_return ec ? ec.message() : std::string();
}
}  // namespace

Awaitable<std::string> relay_channel_socket(Channel channel, int fd) {
  if (!channel || !ChannelAccess::state(channel)) {
    ::close(fd);
    co_return std::string("no channel");
  }
  auto strand = ChannelAccess::state(channel)->core->strand;
  co_return co_await detail::spawn_on(strand, relay_socket_on_strand(std::move(channel), fd));
}

// ---------------------------------------------------------------------------------------------
// Channel and Connection members: each runs on the connection's strand.

namespace {
// Coroutines started on a strand are plain functions with by-value parameters (no capturing
// lambda coroutines: the compiler in use mishandles their captures).
Awaitable<void> release_on_strand(std::shared_ptr<ChannelState> st) {
  st->release();
  co_return;
}
Awaitable<void> end_on_strand(std::shared_ptr<ConnectionCore> core, std::string why) {
  core->end(why);
  co_return;
}
Awaitable<void> goodbye_on_strand(std::shared_ptr<ConnectionCore> core, Clock::time_point until) {
  co_await core->say_goodbye(until);
}
Awaitable<void> start_on_strand(std::shared_ptr<ConnectionCore> core) {
  core->start();
  co_return;
}
// A forward request owns libssh's one global-request slot from here until it is answered.
// False: `until` came first (an earlier request still holds the slot).
Awaitable<bool> take_global_turn(std::shared_ptr<ConnectionCore> core, Clock::time_point until) {
  // (No co_await in a condition: the compiler in use traps.)
  while (!core->dead && core->global_requests > 0) {
    const bool in_time = co_await core->wait_for([&] { return core->global_requests == 0; }, until);
    if (!in_time) co_return false;
  }
  ++core->global_requests;
  co_return true;
}
struct GlobalTurn {
  std::shared_ptr<ConnectionCore> core;
  ~GlobalTurn() {
    --core->global_requests;
    core->notify();
  }
};
constexpr int kUnanswered = -100;  // global_request: the time limit passed first

std::atomic<std::int64_t> g_forward_request_ms{std::chrono::milliseconds(kForwardRequestTimeout).count()};

// Runs a global request (f: libssh's call, repeated until it stops answering SSH_AGAIN). A call
// that sends nothing is answering an earlier keep-alive (collected, or still awaited): it is not
// this request's answer. A server that leaves it unanswered past the forward request limit gets
// kUnanswered; libssh still waits for that answer, and the next request collects it first.
template <class F>
Awaitable<int> global_request(std::shared_ptr<ConnectionCore> core, F f) {
  const auto until = Clock::now() + forward_request_timeout();
  const bool turn_taken = co_await take_global_turn(core, until);
  if (!turn_taken) co_return kUnanswered;
  GlobalTurn turn{core};
  bool sent = false;
  for (;;) {
    if (core->dead) co_return SSH_ERROR;
    const auto before = core->rcount.out_packets;
    int rc = core->call(f);
    sent = sent || core->rcount.out_packets != before;
    if (sent && rc != SSH_AGAIN) co_return rc;
    if (rc != SSH_AGAIN) continue;
    const bool in_time = co_await core->wait_progress_until(until);
    if (!in_time) co_return core->dead ? SSH_ERROR : kUnanswered;
  }
}

std::string unanswered_text() {
  const auto ms = forward_request_timeout().count();
  const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the server did not answer the port forwarding request within " + limit;
}

// Why a forward request failed, in the connection's own words rather than the library's: the
// server answered no, the connection ended before an answer came, or the request never left.
SshError global_request_error(const ConnectionCore& core) {
  if (core.s && ssh_get_error_code(core.s) == SSH_REQUEST_DENIED && !core.dead)
    return channel_error("The request was rejected by the other party");
  if (core.dead || !core.s || !ssh_is_connected(core.s)) return channel_error("Disconnected");
  return channel_error("Channel send error");
}

Awaitable<Result<std::uint16_t>> listen_on_strand(std::shared_ptr<ConnectionCore> core, std::string bind_address, std::uint16_t port) {
  int bound = 0;
  int rc = co_await global_request(core, [&] { return ssh_channel_listen_forward(core->s, bind_address.c_str(), port, &bound); });
  if (rc == SSH_OK) co_return static_cast<std::uint16_t>(port != 0 ? port : bound);
  if (rc == kUnanswered) co_return channel_error(unanswered_text());
  co_return global_request_error(*core);
}
Awaitable<Status> cancel_on_strand(std::shared_ptr<ConnectionCore> core, std::string bind_address, std::uint16_t port) {
  int rc = co_await global_request(core, [&] { return ssh_channel_cancel_forward(core->s, bind_address.c_str(), port); });
  if (rc == SSH_OK) co_return Done{};
  if (rc == kUnanswered) co_return channel_error(unanswered_text());
  co_return global_request_error(*core);
}
}  // namespace

namespace {
std::atomic<std::int64_t> g_keepalive_ms{0};  // 0: client_config()'s
}  // namespace

std::chrono::milliseconds keepalive_interval() {
  const auto ms = g_keepalive_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(client_config().keepalive_interval);
}
void set_keepalive_interval(std::chrono::milliseconds interval) { g_keepalive_ms = std::max<std::int64_t>(interval.count(), 0); }

std::chrono::milliseconds forward_request_timeout() { return std::chrono::milliseconds(g_forward_request_ms.load()); }
void set_forward_request_timeout(std::chrono::milliseconds limit) {
  g_forward_request_ms = (limit.count() > 0 ? limit : std::chrono::milliseconds(kForwardRequestTimeout)).count();
}

Channel::Channel() = default;
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&& o) noexcept {
  if (this != &o) {
    Channel old(std::move(*this));
    state_ = std::move(o.state_);
    owner_ = std::move(o.owner_);
  }
  return *this;
}
Channel::~Channel() {
  if (state_) {
    auto strand = state_->core->strand;
    asio::post(strand, [st = std::move(state_), o = std::move(owner_)]() mutable { st->release(); st.reset(); o.reset(); });
  }
}

namespace {
SshError no_channel() { return channel_error("no channel"); }
}  // namespace

Awaitable<Result<ReadResult>> Channel::read(std::span<std::byte> into) {
  if (!state_) co_return no_channel();
  auto st = state_;
  // A reader that runs on the connection's strand (relays, exec) reads in place.
  if (co_await asio::this_coro::executor == st->core->strand) co_return co_await st->read(into);
  co_return co_await detail::spawn_on(st->core->strand, st->read(into));
}
Awaitable<Status> Channel::write(std::span<const std::byte> data) {
  if (!state_) co_return no_channel();
  auto st = state_;
  if (co_await asio::this_coro::executor == st->core->strand) co_return co_await st->write(data);
  co_return co_await detail::spawn_on(st->core->strand, st->write(data));
}

namespace {
// Channel requests, each a plain coroutine with by-value parameters run on the strand.
enum class Req { Eof, Pty, Resize, Shell, Exec, Subsystem };
Awaitable<Status> request_on_strand(std::shared_ptr<ChannelState> st, Req kind, std::string text, int cols, int rows) {
  auto status = co_await st->request([&] {
    switch (kind) {
      case Req::Eof: return ssh_channel_send_eof(st->ch);
      case Req::Pty: return ssh_channel_request_pty_size(st->ch, text.c_str(), cols, rows);
      case Req::Resize: return ssh_channel_change_pty_size(st->ch, cols, rows);
      case Req::Shell: return ssh_channel_request_shell(st->ch);
      case Req::Exec: return ssh_channel_request_exec(st->ch, text.c_str());
      case Req::Subsystem: return ssh_channel_request_subsystem(st->ch, text.c_str());
    }
    return SSH_ERROR;
  });
  if (status && (kind == Req::Pty || kind == Req::Resize)) st->pty_size = std::pair{cols, rows};
  if (status && (kind == Req::Shell || kind == Req::Exec || kind == Req::Subsystem)) st->running = true;
  co_return status;
}
}  // namespace

#define MVK_CHANNEL_REQUEST(kind, text, cols, rows)                                   \
  if (!state_) co_return no_channel();                                                \
  auto st = state_;                                                                   \
  auto op = request_on_strand(st, kind, text, cols, rows);                            \
  co_return co_await detail::spawn_on(st->core->strand, std::move(op))

Awaitable<Status> Channel::send_eof() { MVK_CHANNEL_REQUEST(Req::Eof, std::string(), 0, 0); }
Awaitable<Status> Channel::request_pty(const std::string& term, int cols, int rows) { MVK_CHANNEL_REQUEST(Req::Pty, term, cols, rows); }
Awaitable<Status> Channel::change_pty_size(int cols, int rows) { MVK_CHANNEL_REQUEST(Req::Resize, std::string(), cols, rows); }
Awaitable<Status> Channel::request_shell() { MVK_CHANNEL_REQUEST(Req::Shell, std::string(), 0, 0); }
Awaitable<Status> Channel::request_exec(const std::string& command) { MVK_CHANNEL_REQUEST(Req::Exec, command, 0, 0); }
Awaitable<Status> Channel::request_subsystem(const std::string& name) { MVK_CHANNEL_REQUEST(Req::Subsystem, name, 0, 0); }
#undef MVK_CHANNEL_REQUEST

Awaitable<ExitInfo> Channel::wait_closed() {
  if (!state_) co_return ExitInfo{};
  auto st = state_;
  co_return co_await detail::spawn_on(st->core->strand, st->wait_closed());
}
bool Channel::connection_lost() const { return !state_ || !state_->core || state_->core->dead.load(); }
ExitInfo Channel::exit_info() const {
  if (!state_) return {};
  std::lock_guard l(state_->exit_mu);
  return state_->exit;
}
Awaitable<void> Channel::close() {
  if (!state_) co_return;
  auto st = state_;
  co_await detail::spawn_on(st->core->strand, release_on_strand(st));
}

namespace {

// Opens a channel with open_fn (called until it stops answering SSH_AGAIN) on the core's strand.
template <class F>
Awaitable<Result<std::shared_ptr<ChannelState>>> open_channel(std::shared_ptr<ConnectionCore> core, F open_fn) {
  if (core->dead) co_return channel_error(core->error_text());
  ssh_channel ch = ssh_channel_new(core->s);
  if (!ch) co_return channel_error(core->error_text());
  for (;;) {
    int rc = core->call([&] { return open_fn(ch); });
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN || core->dead) {
      std::string e = core->error_text();
      ssh_channel_free(ch);
      co_return channel_error(e);
    }
    try {
      // Answered by the channel's open confirmation, or by a refusal (of this open or another).
      co_await core->wait_for([ch, c = core.get(), seen = core->denials] { return ssh_channel_is_open(ch) || c->denials != seen; });
    } catch (...) {
      if (!core->disconnected) ssh_channel_free(ch);
      throw;
    }
    if (core->disconnected) co_return channel_error(core->error_text());  // libssh freed the channel
  }
  auto st = std::make_shared<ChannelState>(core, ch);
  core->channels.push_back(st);
  std::erase_if(core->channels, [](const std::weak_ptr<ChannelState>& w) { return w.expired(); });
  co_return st;
}

Channel make_channel(std::shared_ptr<ChannelState> st, std::shared_ptr<ConnectionOwner> owner) {
  Channel c;
  ChannelAccess::state(c) = std::move(st);
  ChannelAccess::owner(c) = std::move(owner);
  return c;
}

}  // namespace

namespace {
Awaitable<Result<std::shared_ptr<ChannelState>>> open_session_on_strand(std::shared_ptr<ConnectionCore> core) {
  co_return co_await open_channel(core, [](ssh_channel ch) { return ssh_channel_open_session(ch); });
}
Awaitable<Result<std::shared_ptr<ChannelState>>> open_forward_on_strand(std::shared_ptr<ConnectionCore> core, std::string host,
                                                                        std::uint16_t port, std::string orig, std::uint16_t oport) {
  co_return co_await open_channel(core, [&](ssh_channel ch) { return ssh_channel_open_forward(ch, host.c_str(), port, orig.c_str(), oport); });
}
}  // namespace

Awaitable<Result<Channel>> Connection::open_session_channel() {
  if (!owner_) co_return no_channel();
  auto core = owner_->core;
  auto op = open_session_on_strand(core);
  auto r = co_await detail::spawn_on(core->strand, std::move(op));
  if (!r.ok()) co_return r.error();
  co_return make_channel(std::move(r.value()), owner_);
}

Awaitable<Result<Channel>> Connection::open_direct_tcpip(const std::string& host, std::uint16_t port, const std::string& orig,
                                                         std::uint16_t oport) {
  if (!owner_) co_return no_channel();
  auto core = owner_->core;
  auto op = open_forward_on_strand(core, host, port, orig, oport);
  auto r = co_await detail::spawn_on(core->strand, std::move(op));
  if (!r.ok()) co_return r.error();
  co_return make_channel(std::move(r.value()), owner_);
}

Awaitable<Result<std::uint16_t>> Connection::request_remote_forward(const std::string& bind_address, std::uint16_t port) {
  if (!owner_) co_return no_channel();
  auto core = owner_->core;
  co_return co_await detail::spawn_on(core->strand, listen_on_strand(core, bind_address, port));
}

Awaitable<Status> Connection::cancel_remote_forward(const std::string& bind_address, std::uint16_t port) {
  if (!owner_) co_return no_channel();
  auto core = owner_->core;
  co_return co_await detail::spawn_on(core->strand, cancel_on_strand(core, bind_address, port));
}

RemoteForwardTable& Connection::forwards() const { return *owner_->core->forwards; }

Awaitable<void> Connection::disconnect(int deadline_ms) {
  if (!owner_) co_return;
  const auto until = deadline_after(Clock::now(), std::chrono::milliseconds(std::max(deadline_ms, 0)));
  // The target first, then each jump host: a hop's message travels through the hops below it.
  for (auto core = owner_->core; core; core = core->via ? core->via->core : nullptr)
    co_await detail::spawn_on(core->strand, goodbye_on_strand(core, until));
}

bool Connection::alive() const { return owner_ && !owner_->core->dead; }

std::string Connection::end_reason() const {
  if (!owner_) return "not connected";
  std::lock_guard l(owner_->core->reason_mu);
  return owner_->core->reason;
}

// ---------------------------------------------------------------------------------------------
// Connecting one hop.

namespace {

enum class AuthAnswer { Accepted, Refused };
using AuthResult = Result<AuthAnswer>;

template <class F>
Awaitable<int> drive_auth(ConnectionCore& c, F f) {
  for (;;) {
    int rc = f();
    if (rc != SSH_AUTH_AGAIN) co_return rc;
    co_await c.wait_socket();
  }
}

// The server hung up before it answered (its login grace time ran out while a host-key prompt
// waited, or it died): the connection was lost, nothing was refused.
SshError lost_during_auth(ConnectionCore& c) {
  return SshError::of(SshError::Kind::Protocol, "the connection was lost during authentication: " + c.error_text());
}

AuthResult auth_answer(ConnectionCore& c, int rc) {
  if (rc == SSH_AUTH_SUCCESS) return AuthAnswer::Accepted;
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return AuthAnswer::Refused;
  if (!ssh_is_connected(c.s)) return lost_during_auth(c);
  return SshError::of(SshError::Kind::Protocol, c.error_text());
}

Awaitable<AuthResult> auth_password(ConnectionCore& c, const PasswordAuth& a) {
  int rc = co_await drive_auth(c, [&] { return ssh_userauth_password(c.s, nullptr, a.password.str().c_str()); });
  co_return auth_answer(c, rc);
}

// Reads and decodes a key file; runs on the blocking pool.
std::variant<KeyPtr, std::string> load_key(const std::string& path, const std::optional<SecretText>& passphrase) {
  use_library_log_here();  // a pool thread: the library's log settings are per thread
  auto file = read_key_file(path);
  if (auto* why = std::get_if<std::string>(&file)) return *why;
  SecretText text = std::move(std::get<SecretText>(file));
  if (is_putty_key(text.str())) {
    auto conv = putty_to_openssh(text.str(), passphrase);
    if (auto* why = std::get_if<std::string>(&conv)) return *why;
    ssh_key k = nullptr;
    if (ssh_pki_import_privkey_base64(std::get<SecretText>(conv).str().c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK)
      return std::string("the converted PuTTY key could not be read");
    return KeyPtr(k);
  }
  const std::string& t = text.str();
  if (t.find("Proc-Type: 4,ENCRYPTED") != std::string::npos && t.find("DEK-Info: AES-128-CBC,") == std::string::npos)
    return std::string("unsupported PEM encryption (only AES-128-CBC is read)");
  const bool encrypted = key_is_encrypted(t);
  if (encrypted && !passphrase) return std::string("the key is encrypted and no passphrase was given");
  ssh_key k = nullptr;
  int rc = ssh_pki_import_privkey_base64(t.c_str(), passphrase ? passphrase->str().c_str() : nullptr, nullptr, nullptr, &k);
  if (rc != SSH_OK || !k) {
    if (encrypted) return std::string("wrong passphrase or damaged key");
    return std::string("unrecognised or damaged private key");
  }
  KeyPtr key(k);
  // An Ed25519 key read from PKCS#8 cannot sign in this libssh version; its OpenSSH form can.
  if (ssh_key_type(key.get()) == SSH_KEYTYPE_ED25519 && t.find("-----BEGIN OPENSSH PRIVATE KEY-----") == std::string::npos) {
    auto conv = pkcs8_ed25519_to_openssh(t, passphrase);
    if (auto* why = std::get_if<std::string>(&conv)) return *why;
    ssh_key again = nullptr;
    if (ssh_pki_import_privkey_base64(std::get<SecretText>(conv).str().c_str(), nullptr, nullptr, nullptr, &again) != SSH_OK || !again)
      return std::string("could not convert the Ed25519 key");
    key.reset(again);
  }
  return key;
}

Awaitable<std::variant<KeyPtr, std::string>> load_key_async(std::string path, std::optional<SecretText> passphrase) {
  co_return load_key(path, passphrase);
}

using AgentListing = std::variant<std::pair<int, std::vector<AgentIdentity>>, std::string>;
Awaitable<AgentListing> list_agent_async(std::string path, int stop_fd) {
  auto fd = agent_connect(path);
  if (auto* e = std::get_if<std::string>(&fd)) co_return *e;
  auto ids = agent_list_identities(std::get<int>(fd), stop_fd);
  if (auto* e = std::get_if<std::string>(&ids)) {
    ::close(std::get<int>(fd));
    co_return *e;
  }
  co_return std::make_pair(std::get<int>(fd), std::move(std::get<std::vector<AgentIdentity>>(ids)));
}

// The agent's listing on the blocking pool. The agent sets no limit of its own: the step's
// cancellation (the authentication limit passing) wakes the blocking wait through a pipe, so an
// agent that never answers holds the step until that limit and no longer.
Awaitable<AgentListing> list_agent(ConnectionCore& c, std::string path) {
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC | O_NONBLOCK) != 0) co_return std::string("could not wait for the agent: ") + std::strerror(errno);
  struct Pipe {
    int r, w;
    ~Pipe() {
      ::close(r);
      ::close(w);
    }
  } pipe{stop[0], stop[1]};
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (slot.is_connected())
    slot.assign([w = pipe.w](asio::cancellation_type) { [[maybe_unused]] auto n = ::write(w, "x", 1); });
  auto listed = co_await asio::co_spawn(c.blocking, list_agent_async(std::move(path), pipe.r), uncancelled());
  if (slot.is_connected()) slot.clear();
  co_return listed;
}

Awaitable<AuthResult> auth_key(ConnectionCore& c, const KeyFileAuth& a) {
  auto loaded = co_await asio::co_spawn(c.blocking, load_key_async(a.path, a.passphrase), uncancelled());
  if (auto* why = std::get_if<std::string>(&loaded)) co_return SshError::of(SshError::Kind::KeyLoad, *why);
  KeyPtr key = std::move(std::get<KeyPtr>(loaded));
  int rc = co_await drive_auth(c, [&] { return ssh_userauth_publickey(c.s, nullptr, key.get()); });
  co_return auth_answer(c, rc);
}

// One agent (the one at SSH_AUTH_SOCK): its identities in its order, certificates offered as the
// plain key they certify, a refused or failed identity passing on to the next.
Awaitable<AuthResult> try_agent(ConnectionCore& c) {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  std::string path = sock ? sock : "";
  auto listed = co_await list_agent(c, std::move(path));
  if (auto* e = std::get_if<std::string>(&listed)) co_return SshError::of(SshError::Kind::AgentUnavailable, *e);
  auto& [fd, ids] = std::get<0>(listed);
  AgentRelay relay(fd);
  if (ids.empty()) co_return SshError::of(SshError::Kind::AgentUnavailable, "the agent holds no identities");
  if (!relay.ok()) co_return SshError::of(SshError::Kind::AgentUnavailable, "could not relay to the agent");
  ssh_set_agent_socket(c.s, ::fcntl(relay.libssh_fd(), F_DUPFD_CLOEXEC, 3));
  bool refused = false;
  for (const auto& id : ids) {
    relay.offer(id.offered, id.comment);
    int rc = co_await drive_auth(c, [&] { return ssh_userauth_agent(c.s, nullptr); });
    if (rc == SSH_AUTH_SUCCESS) co_return AuthAnswer::Accepted;
    // A server that hangs up after refusing keys has had too many of them: a refusal.
    if (!ssh_is_connected(c.s)) {
      if (refused) break;
      co_return lost_during_auth(c);
    }
    refused = refused || rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL;
  }
  co_return AuthAnswer::Refused;
}

// This platform has one agent, the one SSH_AUTH_SOCK names; its failure is told as the agent's
// name and the full text of what went wrong.
Awaitable<AuthResult> auth_agent(ConnectionCore& c) {
  AuthResult tried = co_await try_agent(c);
  if (tried.ok()) co_return tried;
  co_return SshError::of(SshError::Kind::AgentUnavailable, "SSH agent (SSH_AUTH_SOCK): " + tried.error().message());
}

Awaitable<AuthResult> authenticate(ConnectionCore& c, const SshAuth& auth) {
  if (auto* p = std::get_if<PasswordAuth>(&auth)) co_return co_await auth_password(c, *p);
  if (auto* k = std::get_if<KeyFileAuth>(&auth)) co_return co_await auth_key(c, *k);
  co_return co_await auth_agent(c);
}

void configure(ssh_session s, const SshTarget& t, int fd) {
  const auto& cfg = client_config();
  int off = 0;
  int verbosity = library_log_verbosity();  // setting it also sets this thread's level
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, lookup_name(t.host).c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, t.username.c_str());
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, std::string(cfg.key_exchange).c_str());
  ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, std::string(cfg.host_keys).c_str());
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, std::string(cfg.host_keys).c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, std::string(cfg.ciphers).c_str());
  ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, std::string(cfg.ciphers).c_str());
  ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, std::string(cfg.macs).c_str());
  ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, std::string(cfg.macs).c_str());
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, std::string(cfg.compression).c_str());
  ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, std::string(cfg.compression).c_str());
  std::uint64_t rekey = cfg.rekey_bytes;
  ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey);
  std::uint32_t rekey_time = cfg.rekey_seconds;
  ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time);
  socket_t sfd = fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sfd);
  ssh_set_blocking(s, 0);
}

// Handshake, server-key check and authentication of one hop over fd (which the core owns).
Awaitable<Result<Done>> handshake_and_authenticate(std::shared_ptr<ConnectionCore> core, int fd, const SshTarget& t,
                                                   const HostKeyVerifier& verifier, const ConnectProgress& progress, bool jump) {
  auto& c = *core;
  c.host = t.host;
  c.port = t.port;
  c.s = ssh_new();
  if (!c.s) co_return SshError::of(SshError::Kind::Handshake, "could not create a session");
  ssh_set_counters(c.s, &c.scount, &c.rcount);
  configure(c.s, t, fd);
  const int watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (watch < 0) co_return SshError::of(SshError::Kind::Handshake, std::string("could not watch the socket: ") + std::strerror(errno));
  c.sock = std::make_unique<asio::posix::stream_descriptor>(c.strand, watch);
  if (t.keepalive_interval.count() > 0) c.keepalive_interval = t.keepalive_interval;
  if (t.keepalive_max_unanswered > 0) c.keepalive_max_unanswered = t.keepalive_max_unanswered;

  if (progress) progress(ConnectStep::Handshake);
  std::optional<HostKeyRejection> verdict;
  bool verified = false;
  auto handshake = [&]() -> Awaitable<Result<Done>> {
    for (;;) {
      int rc = ssh_connect(c.s);
      if (rc == SSH_OK) break;
      if (rc != SSH_AGAIN) co_return SshError::of(SshError::Kind::Handshake, c.error_text());
      co_await c.wait_socket();
    }
    if (progress) progress(ConnectStep::HostVerify);
    ssh_key k = nullptr;
    if (ssh_get_server_publickey(c.s, &k) != SSH_OK || !k) co_return SshError::of(SshError::Kind::Handshake, c.error_text());
    KeyPtr key(k);
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != 0)
      co_return SshError::of(SshError::Kind::Handshake, "could not fingerprint the server key");
    ServerKey sk{key_algorithm(key.get()), "SHA256:" + b64_nopad(hash, hlen)};
    ssh_clean_pubkey_hash(&hash);
    // No verifier trusts nothing. (One co_await per statement: GCC 12 mis-destroys the temporaries of a co_await inside ?:.)
    verdict = HostKeyRejection::UserRejected;
    if (verifier) verdict = co_await verifier(t.host, t.port, sk);
    verified = true;
    logger()->info("host key verification host={} port={} algorithm={} fingerprint={} accepted={}", t.host, t.port, sk.algorithm,
                   sk.fingerprint, !verdict.has_value());
    if (verdict) co_return SshError::host_key(*verdict);
    co_return Done{};
  };
  auto hs = co_await within(handshake(), t.handshake_timeout);
  if (!hs) co_return SshError::of(SshError::Kind::HandshakeTimeout);
  if (!hs->ok()) {
    if (verified && verdict) co_return SshError::host_key(*verdict);
    co_return hs->error();
  }

  if (progress) progress(ConnectStep::Authenticating);
  auto au = co_await within(authenticate(c, t.auth), t.auth_timeout);
  if (!au) co_return SshError::of(SshError::Kind::AuthTimeout);
  if (!au->ok()) co_return au->error();
  if (au->value() == AuthAnswer::Refused) {
    c.end("authentication failed");
    co_return SshError::of(SshError::Kind::AuthFailed);
  }
  logger()->info("SSH authenticated host={} port={} user={} jump={}", t.host, t.port, t.username, jump);
  co_return Done{};
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Resolves and connects the first hop; returns a connected descriptor.
Awaitable<Result<int>> tcp_connect(const SshTarget& t, const ConnectProgress& progress) {
  auto ex = co_await asio::this_coro::executor;
  if (progress) progress(ConnectStep::Resolving);
  asio::ip::tcp::resolver res(ex);
  auto name = lookup_name(t.host);
  auto resolved = co_await within(
      [&]() -> Awaitable<std::tuple<boost::system::error_code, asio::ip::tcp::resolver::results_type>> {
        co_return co_await res.async_resolve(name, std::to_string(t.port), asio::ip::tcp::resolver::numeric_service, kTuple);
      }(),
      t.dns_timeout);
  if (!resolved) co_return SshError::of(SshError::Kind::DnsTimeout);
  auto& [rec, eps] = *resolved;
  if (rec) co_return SshError::of(SshError::Kind::Resolve, rec.message());
  if (eps.empty()) co_return SshError::of(SshError::Kind::NoAddresses);
  if (progress) progress(ConnectStep::Connecting);
  SshError last = SshError::of(SshError::Kind::NoAddresses);
  for (const auto& entry : eps) {
    auto ep = entry.endpoint();
    asio::ip::tcp::socket sock(ex);
    auto r = co_await within(
        [&]() -> Awaitable<boost::system::error_code> {
          auto [ec] = co_await sock.async_connect(ep, kTuple);
          co_return ec;
        }(),
        t.tcp_timeout);
    if (!r) {
      last = SshError::of(SshError::Kind::TcpTimeout);
      continue;
    }
    if (*r) {
      last = SshError::of(SshError::Kind::TcpConnect, endpoint_text(ep) + ": " + r->message());
      continue;
    }
    boost::system::error_code ig;
    sock.set_option(asio::ip::tcp::no_delay(true), ig);
    int fd = sock.release();
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    co_return fd;
  }
  co_return last;
}

Awaitable<Result<Done>> connect_on_strand(std::shared_ptr<ConnectionCore> core, SshTarget t, HostKeyVerifier verifier, ConnectProgress progress,
                                        std::shared_ptr<ConnectionOwner> via_owner) {
  int fd = -1;
  if (!via_owner) {
    auto r = co_await tcp_connect(t, progress);
    if (!r.ok()) co_return r.error();
    fd = r.value();
    core->own_fd(fd);  // before anything else is awaited
  } else {
    if (progress) progress(ConnectStep::Resolving);
    if (progress) progress(ConnectStep::Connecting);
    Connection prev;
    ChannelAccess::owner(prev) = via_owner;
    const std::string next_host = lookup_name(t.host), originator = "127.0.0.1";
  auto opening = prev.open_direct_tcpip(next_host, t.port, originator, 0);
  auto ch = co_await within(std::move(opening), t.tcp_timeout);
    if (!ch) co_return SshError::of(SshError::Kind::TcpTimeout);
    if (!ch->ok()) co_return SshError::of(SshError::Kind::TcpConnect, "via jump host: " + ch->error().message());
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      co_return SshError::of(SshError::Kind::TcpConnect, std::string("via jump host: ") + std::strerror(errno));
    core->own_fd(sv[1]);
    auto st = std::move(ChannelAccess::state(ch->value()));  // the relay owns the channel from here
    ChannelAccess::owner(ch->value()).reset();  // the relay must not keep the previous hop alive by itself
    asio::co_spawn(via_owner->core->strand, relay_hop(st, sv[0]), asio::detached);
    fd = sv[1];
    core->via = via_owner;
  }
  co_return co_await handshake_and_authenticate(core, fd, t, verifier, progress, via_owner != nullptr);
}

}  // namespace

Awaitable<Result<Connection>> connect_hop(const Runtime& rt, const SshTarget& t, const HostKeyVerifier& verifier,
                                          const ConnectProgress& progress, const Connection* via) {
  init_libssh();
  auto core = std::make_shared<ConnectionCore>(rt);
  std::shared_ptr<ConnectionOwner> via_owner;
  if (via) via_owner = ChannelAccess::owner(*via);
  auto connecting = connect_on_strand(core, t, verifier, progress, via_owner);
  auto r = co_await detail::spawn_on(core->strand, std::move(connecting));
  if (!r.ok()) {
    co_await detail::spawn_on(core->strand, end_on_strand(core, "connect failed"));
    co_return r.error();
  }
  co_await detail::spawn_on(core->strand, start_on_strand(core));
  Connection c;
  ChannelAccess::owner(c) = std::make_shared<ConnectionOwner>(core);
  co_return c;
}

Awaitable<Result<Connection>> connect_ssh(const Runtime& rt, const std::vector<Hop>& jumps, const Hop& target, HostKeyVerifier verifier,
                                          ConnectProgress progress, NoticeSink notices) {
  Connection prev;
  for (std::size_t i = 0; i <= jumps.size(); ++i) {
    const bool is_jump = i < jumps.size();
    const Hop& hop = is_jump ? jumps[i] : target;
    if (is_jump && notices) {
      try {
        notices("Connecting via jump host " + hop.name + " (" + hop.username + "@" + hop.host + ")");
      } catch (...) {
      }
    }
    SshTarget t = target_from_hop(hop);
    Runtime hop_rt = rt;
    if (is_jump) hop_rt.home = {};  // the caller's strand is for the target's channels
    auto r = co_await connect_hop(hop_rt, t, verifier, progress, prev ? &prev : nullptr);
    if (!r.ok()) co_return is_jump ? describe_jump_hop(r.error(), hop.name) : r.error();
    prev = std::move(r.value());
  }
  co_return prev;
}

namespace {
Awaitable<Result<ExecOutput>> exec_on_strand(std::shared_ptr<ChannelState> st, std::string command, std::size_t output_cap) {
  ExecOutput out;
  auto req = co_await st->request([&] { return ssh_channel_request_exec(st->ch, command.c_str()); });
  // A refused exec is no error: collect until the server closes the channel. A request that
  // could not be sent (the channel or connection is gone) is.
  if (!req.ok() && !st->usable()) co_return req.error();
  // A buffer larger than libssh's window, so that the window grows to about its size (see
  // ChannelState::read); only the part that data reaches is ever touched.
  constexpr std::size_t kExecBuffer = 3u << 20;
  auto storage = std::make_unique_for_overwrite<std::byte[]>(kExecBuffer);
  std::span<std::byte> buf(storage.get(), kExecBuffer);
  for (;;) {
    auto r = co_await st->read(buf);
    if (!r.ok() || r->eof) break;
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), r->size);
    if (append_capped(r->extended ? out.stderr_data : out.stdout_data, bytes, output_cap)) out.truncated = true;
  }
  auto exit = co_await st->wait_closed();
  out.exit_status = exit.status;
  out.exit_signal = exit.signal;
  co_return out;
}
}  // namespace

Awaitable<Result<ExecOutput>> exec_command(const Connection& connection, const std::string& command, std::size_t output_cap) {
  auto ch = co_await const_cast<Connection&>(connection).open_session_channel();
  if (!ch.ok()) co_return ch.error();
  Channel channel = std::move(ch.value());
  auto st = ChannelAccess::state(channel);
  auto core = st->core;
  co_return co_await detail::spawn_on(core->strand, exec_on_strand(st, command, output_cap));
}

}  // namespace mvk::ssh
