#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "tarnbeck/base/cancellation.hpp"

namespace tarnbeck::base {

namespace detail {
[[noreturn]] void throw_bad_capacity();
[[noreturn]] void throw_not_a_value();
// eventfd helpers, kept out of the header with the system headers they need.
int open_event_fd(bool signalled);
void signal_event_fd(int fd);
void clear_event_fd(int fd);
void close_event_fd(int fd);
}  // namespace detail

// The receiver fell more than the channel's capacity behind and `missed`
// values were dropped for it; it goes on with the oldest value still kept.
struct Lagged {
  uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
// Every sender is gone and nothing is left to read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// The wait was cancelled through its token.
struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
// Nothing to read yet (try_recv, or recv_for timed out).
struct Empty {
  bool operator==(const Empty&) const = default;
};

template <class T>
struct RecvResult : std::variant<T, Lagged, Closed, Cancelled, Empty> {
  using std::variant<T, Lagged, Closed, Cancelled, Empty>::variant;

  bool has_value() const { return this->index() == 0; }
  T& value() {
    if (!has_value()) detail::throw_not_a_value();
    return std::get<0>(*this);
  }
  const T& value() const {
    if (!has_value()) detail::throw_not_a_value();
    return std::get<0>(*this);
  }
  // The number of missed values when this is Lagged.
  std::optional<uint64_t> lagged() const {
    if (auto* l = std::get_if<Lagged>(this)) return l->missed;
    return std::nullopt;
  }
  bool is_closed() const { return std::holds_alternative<Closed>(*this); }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(*this); }
  bool is_empty() const { return std::holds_alternative<Empty>(*this); }
};

namespace detail {
template <class T>
struct BroadcastState {
  struct Slot {
    uint64_t seq;
    T value;
    std::size_t remaining;  // receivers that have not read it yet
  };

  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any cv;
  const std::size_t capacity;
  std::deque<Slot> slots;  // ascending seq, at most capacity
  uint64_t next_seq = 0;
  std::size_t senders = 0;
  std::size_t receivers = 0;

  // The descriptors of the receivers that asked for one. `signalled` spares a
  // write for every value while the receiver has not caught up anyway.
  struct Watch {
    int fd;
    bool signalled;
  };
  std::list<Watch> watches;

  // Drops the values every receiver has read, so that a value lives only as
  // long as some receiver still needs it.
  void pop_read() {
    while (!slots.empty() && slots.front().remaining == 0) slots.pop_front();
  }

  // Under the lock: every receiver has something new (a value or the close).
  void signal_all() {
    for (auto& w : watches) {
      if (w.signalled) continue;
      signal_event_fd(w.fd);
      w.signalled = true;
    }
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side of a broadcast channel. Copies are further senders of the
// same channel; the channel closes when the last one is gone.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add_ref(); }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Gives value to every receiver alive now and returns how many that is.
  // Without receivers the value is dropped and 0 returned; that is not an
  // error. When the channel holds `capacity` values already, the oldest is
  // dropped and receivers that had not read it learn so as Lagged.
  std::size_t send(T value) const {
    if (!state_) return 0;
    std::size_t reached;
    {
      std::lock_guard lock(state_->mutex);
      reached = state_->receivers;
      if (reached == 0) return 0;
      state_->slots.push_back({state_->next_seq++, std::move(value), reached});
      if (state_->slots.size() > state_->capacity) state_->slots.pop_front();
      state_->signal_all();
    }
    state_->cv.notify_all();
    return reached;
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);

  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    add_ref();
  }
  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool closed;
    {
      std::lock_guard lock(state_->mutex);
      closed = --state_->senders == 0;
      if (closed) state_->signal_all();
    }
    if (closed) state_->cv.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// The receiving side of a broadcast channel: movable, not copyable. Values
// are read in the order sent. A dropped receiver no longer holds values back.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)),
        pos_(other.pos_),
        fd_(std::exchange(other.fd_, -1)),
        watch_(other.watch_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      pos_ = other.pos_;
      fd_ = std::exchange(other.fd_, -1);
      watch_ = other.watch_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Blocks until a value, a lag report or the close.
  RecvResult<T> recv() {
    if (!state_) return Closed{};
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return ready(); });
    return take();
  }

  // As recv, but gives Cancelled as soon as token is cancelled, even when a
  // value is waiting.
  RecvResult<T> recv(const CancellationToken& token) {
    if (!state_) return Closed{};
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait(lock, token.stop_token(), [&] { return ready(); }) || token.is_cancelled()) {
      return Cancelled{};
    }
    return take();
  }

  // As recv, but gives Empty when nothing came within d.
  RecvResult<T> recv_for(std::chrono::steady_clock::duration d) {
    if (!state_) return Closed{};
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, d, [&] { return ready(); })) return Empty{};
    return take();
  }

  // Never blocks: Empty when nothing is there yet.
  RecvResult<T> try_recv() {
    if (!state_) return Closed{};
    std::lock_guard lock(state_->mutex);
    if (!ready()) return Empty{};
    return take();
  }

  // A descriptor (an eventfd) that polls readable while a value, a lag
  // report or the close waits for this receiver, and stops being readable
  // once the receiver has read them all, so that a main loop can watch the
  // channel without a thread of its own: on readable, try_recv until Empty.
  // The receiver owns it; the caller neither reads nor closes it. An empty
  // receiver's descriptor is always readable, as it reads as closed.
  int fd() {
    if (fd_ >= 0) return fd_;
    if (!state_) {
      fd_ = detail::open_event_fd(true);
      return fd_;
    }
    std::lock_guard lock(state_->mutex);
    const bool signalled = ready();
    fd_ = detail::open_event_fd(signalled);
    watch_ = state_->watches.insert(state_->watches.end(), {fd_, signalled});
    return fd_;
  }

 private:
  friend class BroadcastSender<T>;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, uint64_t pos)
      : state_(std::move(state)), pos_(pos) {}

  // Under the lock.
  bool ready() const { return pos_ < state_->next_seq || state_->senders == 0; }

  // Under the lock, with ready() true.
  RecvResult<T> take() {
    RecvResult<T> out = take_next();
    if (fd_ >= 0 && watch_->signalled && !ready()) {
      detail::clear_event_fd(fd_);
      watch_->signalled = false;
    }
    return out;
  }

  // Under the lock, with ready() true.
  RecvResult<T> take_next() {
    auto& s = *state_;
    if (pos_ == s.next_seq) return Closed{};
    if (s.slots.empty() || pos_ < s.slots.front().seq) {
      const uint64_t resume = s.slots.empty() ? s.next_seq : s.slots.front().seq;
      const uint64_t missed = resume - pos_;
      pos_ = resume;
      return Lagged{missed};
    }
    auto& slot = s.slots[static_cast<std::size_t>(pos_ - s.slots.front().seq)];
    ++pos_;
    if (--slot.remaining == 0) {
      // The last reader takes the value itself instead of a copy.
      RecvResult<T> out(std::in_place_index<0>, std::move(slot.value));
      s.pop_read();
      return out;
    }
    return RecvResult<T>(std::in_place_index<0>, slot.value);
  }

  void release() {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      for (auto& slot : state_->slots) {
        if (slot.seq >= pos_) --slot.remaining;
      }
      state_->pop_read();
      --state_->receivers;
      // Gone from the list under the lock, so no sender writes to it once closed.
      if (fd_ >= 0) state_->watches.erase(watch_);
    }
    state_.reset();
    if (fd_ >= 0) detail::close_event_fd(std::exchange(fd_, -1));
  }

  using Watch = typename detail::BroadcastState<T>::Watch;

  std::shared_ptr<detail::BroadcastState<T>> state_;
  uint64_t pos_ = 0;
  int fd_ = -1;
  // Valid while fd_ is open on a channel.
  typename std::list<Watch>::iterator watch_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq);
}

// A channel that keeps at most `capacity` unread values (capacity >= 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  if (capacity == 0) detail::throw_bad_capacity();
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(state);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace tarnbeck::base
