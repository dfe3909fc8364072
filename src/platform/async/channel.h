// Channels between tasks and threads: one-shot, unbounded and bounded queues with one
// receiver, a broadcast that reports lag, and a watch of the latest value.
//
// Every end is thread-safe and RAII: dropping the last sender closes the channel (a
// receiver then drains what is queued and gets nullopt), dropping the receiver makes sends
// fail. Receivers can wait as coroutines (`co_await rx.recv()`, cancellable, so a time-out
// can race them) or block an OS thread (`recv_blocking`), e.g. an actor thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/wait.h"

namespace tarv::async {
namespace detail {

// Counts the live copies of a sender: the last one to go runs `on_last`.
class SenderCount {
 public:
  template <class F>
  explicit SenderCount(F on_last) : guard_(std::make_shared<Guard>(std::move(on_last))) {}

 private:
  struct Guard {
    template <class F>
    explicit Guard(F f) : on_last(std::move(f)) {}
    ~Guard() { on_last(); }
    std::function<void()> on_last;
  };
  std::shared_ptr<Guard> guard_;
};

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // for blocking receivers
  std::condition_variable writable;  // for blocking senders of a bounded queue
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  bool senders_gone = false;
  bool receiver_gone = false;
  WaiterList recv_waiters;
  WaiterList send_waiters;

  bool full() const { return capacity != 0 && items.size() >= capacity; }

  void close_senders() {
    std::lock_guard lock(mu);
    senders_gone = true;
    readable.notify_all();
    recv_waiters.wake_all();
  }
  void close_receiver() {
    std::lock_guard lock(mu);
    receiver_gone = true;
    items.clear();
    writable.notify_all();
    send_waiters.wake_all();
  }
  // Caller holds `mu`.
  void push_locked(T value) {
    items.push_back(std::move(value));
    readable.notify_one();
    recv_waiters.wake_one();
  }
  // Caller holds `mu`; items is not empty.
  T pop_locked() {
    T v = std::move(items.front());
    items.pop_front();
    if (capacity != 0) {
      writable.notify_one();
      send_waiters.wake_one();
    }
    return v;
  }
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueReceiver() { release(); }

  // The next item; nullopt once every sender is gone and the queue is drained.
  asio::awaitable<std::optional<T>> recv() {
    auto wait = recv_until(std::nullopt);
    auto r = co_await std::move(wait);
    co_return std::move(*r);
  }

  // recv() with a time-out: nullopt when `d` passed with nothing to take, else what recv()
  // gives. Use it rather than with_timeout(recv(), d): an item is either returned or left
  // queued, never taken and dropped as the timer wins.
  asio::awaitable<std::optional<std::optional<T>>> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->mu);
    s_->readable.wait(lock, [&] { return !s_->items.empty() || s_->senders_gone; });
    if (s_->items.empty()) return std::nullopt;
    return s_->pop_locked();
  }

  // An item if one is queued now; nullopt when empty (or closed).
  std::optional<T> try_recv() {
    auto v = try_take();
    return v ? std::optional<T>(std::move(*v)) : std::nullopt;
  }

  // True when no item is queued and every sender is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders_gone;
  }

 private:
  using Timed = std::optional<std::optional<T>>;
  asio::awaitable<Timed> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      if (auto v = try_take()) co_return Timed(std::in_place, std::move(*v));
      bool closed = false;
      auto arm = [&](std::shared_ptr<Waiter> w) {
        std::lock_guard lock(s_->mu);
        if (!s_->items.empty() || s_->senders_gone) {
          closed = s_->items.empty();
          w->wake();
        } else {
          s_->recv_waiters.push(std::move(w));
        }
      };
      auto wait = detail::suspend_until(deadline, std::move(arm));
      const bool woken = co_await std::move(wait);
      if (closed) co_return Timed(std::in_place, std::nullopt);
      if (!woken) {
        if (auto v = try_take()) co_return Timed(std::in_place, std::move(*v));
        co_return std::nullopt;
      }
    }
  }
  std::optional<T> try_take() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return s_->pop_locked();
  }
  void release() {
    if (s_) s_->close_receiver();
    s_.reset();
  }
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> s)
      : s_(s), count_([s] { s->close_senders(); }) {}

  // Unbounded: never blocks. Bounded: fails when full. False when the receiver is gone.
  bool try_send(T value) {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone || s_->full()) return false;
    s_->push_locked(std::move(value));
    return true;
  }

 protected:
  std::shared_ptr<QueueState<T>> s_;

 private:
  SenderCount count_;
};

}  // namespace detail

template <class T>
using UnboundedReceiver = detail::QueueReceiver<T>;
template <class T>
using BoundedReceiver = detail::QueueReceiver<T>;

template <class T>
class UnboundedSender : public detail::QueueSender<T> {
 public:
  using detail::QueueSender<T>::QueueSender;
  // Never blocks; false when the receiver is gone.
  bool send(T value) { return this->try_send(std::move(value)); }
};

template <class T>
class BoundedSender : public detail::QueueSender<T> {
 public:
  using detail::QueueSender<T>::QueueSender;

  // Waits while the queue is full; false when the receiver is gone.
  asio::awaitable<bool> send(T value) {
    auto& s = this->s_;
    for (;;) {
      bool gone = false, sent = false;
      auto parked = detail::suspend([&](std::shared_ptr<detail::Waiter> w) {
        std::lock_guard lock(s->mu);
        if (s->receiver_gone) {
          gone = true;
        } else if (!s->full()) {
          s->push_locked(std::move(value));
          sent = true;
        } else {
          s->send_waiters.push(std::move(w));
          return;
        }
        w->wake();
      });
      co_await std::move(parked);
      if (gone) co_return false;
      if (sent) co_return true;
    }
  }

  // Blocks the calling thread while the queue is full; false when the receiver is gone.
  bool send_blocking(T value) {
    auto& s = this->s_;
    std::unique_lock lock(s->mu);
    s->writable.wait(lock, [&] { return s->receiver_gone || !s->full(); });
    if (s->receiver_gone) return false;
    s->push_locked(std::move(value));
    return true;
  }
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded() {
  auto s = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

// ---- one-shot ----

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  WaiterList waiters;
  bool ready() const { return value.has_value() || sender_gone; }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }

  // Delivers the value; later calls do nothing. Never blocks.
  void send(T value) {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->value.emplace(std::move(value));
      s_->sender_gone = true;
      s_->cv.notify_all();
      s_->waiters.wake_all();
    }
    s_.reset();
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->sender_gone = true;
    s_->cv.notify_all();
    s_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // The value, or nullopt when the sender was dropped without sending.
  asio::awaitable<std::optional<T>> recv() {
    auto wait = recv_until(std::nullopt);
    auto r = co_await std::move(wait);
    co_return std::move(*r);
  }

  // recv() with a time-out: nullopt when `d` passed first. A value sent as the timer fires
  // is returned or left for the next call, never dropped.
  asio::awaitable<std::optional<std::optional<T>>> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->ready(); });
    return std::exchange(s_->value, std::nullopt);
  }

 private:
  using Timed = std::optional<std::optional<T>>;
  asio::awaitable<Timed> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    {
      // An answer that is there already is taken without parking: no trip through the
      // executor, so no thread is woken for it.
      std::lock_guard lock(s_->mu);
      if (s_->ready()) co_return Timed(std::in_place, std::exchange(s_->value, std::nullopt));
    }
    auto arm = [&](std::shared_ptr<detail::Waiter> w) {
      std::lock_guard lock(s_->mu);
      if (s_->ready())
        w->wake();
      else
        s_->waiters.push(std::move(w));
    };
    auto wait = detail::suspend_until(deadline, std::move(arm));
    (void)co_await std::move(wait);
    std::lock_guard lock(s_->mu);
    if (!s_->ready()) co_return std::nullopt;
    co_return Timed(std::in_place, std::exchange(s_->value, std::nullopt));
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---- broadcast ----

template <class T>
struct BroadcastResult {
  std::optional<T> value;
  std::uint64_t lagged = 0;  // that many items were overwritten before this receiver saw them
  bool closed = false;       // every sender is gone and nothing is left to read
  bool empty = false;        // try_recv only: nothing new yet
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<T> ring;  // ring.front() has sequence number `first_seq`
  std::uint64_t first_seq = 0;
  std::size_t capacity;
  std::size_t receivers = 0;
  bool senders_gone = false;
  WaiterList waiters;
  std::list<std::uint64_t> cursors;  // the next sequence number of each receiver
  std::uint64_t next_seq() const { return first_seq + ring.size(); }
};
}  // namespace detail

// How far the slowest receiver of a broadcast is behind its newest value.
struct BroadcastLag {
  std::uint64_t behind = 0;   // values sent that the slowest receiver has not taken yet
  std::uint64_t slowest = 0;  // the sequence number that receiver takes next
};

template <class T>
class BroadcastReceiver {
 public:
  // Called by subscribe() with the state's lock held.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : s_(std::move(s)), next_(next), cursor_(s_->cursors.insert(s_->cursors.end(), next)) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_), cursor_(o.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
      cursor_ = o.cursor_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  asio::awaitable<BroadcastResult<T>> recv() {
    auto wait = recv_until(std::nullopt);
    auto r = co_await std::move(wait);
    co_return std::move(*r);
  }

  // recv() with a time-out: nullopt when `d` passed with nothing new. An item is either
  // returned or still waits for the next call, never skipped as the timer wins.
  asio::awaitable<std::optional<BroadcastResult<T>>> recv_for(std::chrono::steady_clock::duration d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }

  BroadcastResult<T> try_recv() {
    std::lock_guard lock(s_->mu);
    BroadcastResult<T> r;
    if (next_ < s_->first_seq) {
      r.lagged = s_->first_seq - next_;
      next_ = s_->first_seq;
      *cursor_ = next_;
      return r;
    }
    if (next_ < s_->next_seq()) {
      r.value.emplace(s_->ring[next_ - s_->first_seq]);
      *cursor_ = ++next_;
      return r;
    }
    if (s_->senders_gone)
      r.closed = true;
    else
      r.empty = true;
    return r;
  }

 private:
  asio::awaitable<std::optional<BroadcastResult<T>>> recv_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
      auto r = try_recv();
      if (!r.empty) co_return r;
      auto arm = [&](std::shared_ptr<detail::Waiter> w) {
        std::lock_guard lock(s_->mu);
        if (next_ < s_->next_seq() || s_->senders_gone)
          w->wake();
        else
          s_->waiters.push(std::move(w));
      };
      auto wait = detail::suspend_until(deadline, std::move(arm));
      if (!co_await std::move(wait)) {
        auto last = try_recv();
        if (!last.empty) co_return last;
        co_return std::nullopt;
      }
    }
  }
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
    s_->cursors.erase(cursor_);
    s_.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_;
  typename std::list<std::uint64_t>::iterator cursor_;  // valid while s_ is set
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s)
      : s_(s), count_([s] {
          std::lock_guard lock(s->mu);
          s->senders_gone = true;
          s->waiters.wake_all();
        }) {}

  // Number of receivers that will see the value; 0 means it was dropped.
  std::size_t send(T value) {
    std::lock_guard lock(s_->mu);
    if (s_->receivers == 0) return 0;
    s_->ring.push_back(std::move(value));
    if (s_->ring.size() > s_->capacity) {
      s_->ring.pop_front();
      ++s_->first_seq;
    }
    s_->waiters.wake_all();
    return s_->receivers;
  }

  // send() of several values, in order, under one lock: waiting receivers are woken once
  // for all of them. The values are moved out when sent; with no receiver they stay.
  std::size_t send_all(std::vector<T>& values) {
    std::lock_guard lock(s_->mu);
    if (s_->receivers == 0) return 0;
    for (auto& value : values) {
      s_->ring.push_back(std::move(value));
      if (s_->ring.size() > s_->capacity) {
        s_->ring.pop_front();
        ++s_->first_seq;
      }
    }
    if (!values.empty()) s_->waiters.wake_all();
    values.clear();
    return s_->receivers;
  }

  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next_seq());
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }

  // The slowest receiver's place; none without receivers. A sender that produces in
  // bursts can pace itself by it (the channel itself never waits for anyone).
  std::optional<BroadcastLag> lag() const {
    std::lock_guard lock(s_->mu);
    if (s_->cursors.empty()) return std::nullopt;
    std::uint64_t slowest = s_->cursors.front();
    for (std::uint64_t c : s_->cursors) slowest = std::min(slowest, c);
    const std::uint64_t newest = s_->next_seq();
    return BroadcastLag{newest > slowest ? newest - slowest : 0, slowest};
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
  detail::SenderCount count_;
};

template <class T>
BroadcastSender<T> broadcast(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity));
}

// ---- watch ----

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaiterList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // Waits for a value newer than the last one seen; false when the sender is gone.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->sender_gone) co_return false;
      }
      auto parked = detail::suspend([&](std::shared_ptr<detail::Waiter> w) {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_ || s_->sender_gone)
          w->wake();
        else
          s_->waiters.push(std::move(w));
      });
      co_await std::move(parked);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s)
      : s_(s), count_([s] {
          std::lock_guard lock(s->mu);
          s->sender_gone = true;
          s->waiters.wake_all();
        }) {}
  void send(T value) {
    std::lock_guard lock(s_->mu);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.wake_all();
  }
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  detail::SenderCount count_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s)};
}

}  // namespace tarv::async
