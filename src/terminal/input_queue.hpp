#pragma once
// An unbounded first-in first-out queue from the command tasks to a stream session's writer
// thread. A send never waits; the receiver sees the end once every sender is gone and the queue
// is empty; sends fail once the receiver is gone.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mvk::terminal {

template <class T>
class InputQueue {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    int senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) { add(); }
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (the item is dropped).
    bool send(T item) const {
      if (!s_) return false;
      {
        std::lock_guard lock(s_->mutex);
        if (s_->receiver_gone) return false;
        s_->items.push_back(std::move(item));
      }
      s_->ready.notify_one();
      return true;
    }
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mutex);
        --s_->senders;
      }
      s_->ready.notify_all();
      s_.reset();
    }

   private:
    void add() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      ++s_->senders;
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->receiver_gone = true;
      s_->items.clear();
    }
    // The next item; none once every sender is gone and the queue is empty.
    std::optional<T> receive() {
      std::unique_lock lock(s_->mutex);
      s_->ready.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      return item;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace mvk::terminal
