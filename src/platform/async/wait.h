// The one suspension primitive under every channel and lock here: a coroutine parks a
// Waiter, and whoever changes the state wakes it (or it is cancelled, e.g. by a time-out
// racing it). Waking and cancelling may happen on any thread; exactly one of them wins.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace tarv::async::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Completes the parked coroutine unless someone else already did; true when this call did.
  bool wake() { return finish({}); }
  bool cancel() { return finish(asio::error::operation_aborted); }
  bool expire() { return finish(asio::error::timed_out); }
  bool done() const { return done_.load(); }

  // Called once by whoever parks the waiter, as its last step. A completion that comes
  // sooner (another thread may wake it mid-way) is held until then: resuming the coroutine
  // would free the frame that the parking code is still using.
  void armed() {
    if (state_.fetch_or(kArmed) & kFinished) complete(ec_);
  }

 protected:
  virtual void complete(std::error_code ec) = 0;

 private:
  static constexpr int kArmed = 1;
  static constexpr int kFinished = 2;
  bool finish(std::error_code ec) {
    if (done_.exchange(true)) return false;
    ec_ = ec;
    if (state_.fetch_or(kFinished) & kArmed) complete(ec_);
    return true;
  }
  std::atomic<bool> done_{false};
  std::atomic<int> state_{0};
  std::error_code ec_;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)), work_(asio::get_associated_executor(handler_)) {}

 protected:
  void complete(std::error_code ec) override {
    // The work guard travels with the handler: releasing it here, after the post, could
    // touch an io_context that the woken task already let finish.
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), work = std::move(work_), ec]() mutable { std::move(h)(ec); });
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// Parked waiters in arrival order. Not thread-safe: the owner's mutex guards it. Every
// channel holds a few of these and most never see a waiter, so an empty list allocates
// nothing: the waiters live in a vector read from `head_`, compacted as it drains.
class WaiterList {
 public:
  void push(std::shared_ptr<Waiter> w) {
    // Cancelled waiters stay parked until someone looks; drop them before they pile up.
    if (waiters_.size() - head_ >= 16) {
      compact();
      std::erase_if(waiters_, [](const auto& x) { return x->done(); });
    }
    waiters_.push_back(std::move(w));
  }
  // Wakes the oldest waiter that was not cancelled meanwhile.
  void wake_one() {
    while (head_ < waiters_.size()) {
      auto w = std::move(waiters_[head_++]);
      if (head_ == waiters_.size()) {
        waiters_.clear();
        head_ = 0;
      } else if (head_ >= 32 && head_ * 2 >= waiters_.size()) {
        compact();
      }
      if (w->wake()) return;
    }
  }
  void wake_all() {
    auto all = take_all();
    for (auto& w : all) w->wake();
  }
  void cancel_all() {
    auto all = take_all();
    for (auto& w : all) w->cancel();
  }
  bool empty() const { return head_ == waiters_.size(); }

 private:
  void compact() {
    waiters_.erase(waiters_.begin(), waiters_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  std::vector<std::shared_ptr<Waiter>> take_all() {
    compact();
    auto all = std::move(waiters_);
    waiters_.clear();
    return all;
  }
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::size_t head_ = 0;  // waiters_[0, head_) are taken already
};

// Suspends the calling coroutine. `arm(waiter)` runs first, synchronously: it either wakes
// the waiter at once (the awaited condition already holds) or parks it where a later state
// change will wake it. Cancellation resumes it by throwing asio's operation_aborted error,
// so a cancelled wait unwinds its coroutine. Callers loop and re-check after a wake.
template <class Arm>
asio::awaitable<void> suspend(Arm arm) {
  auto parked = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [&arm](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler));
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = waiter;
          slot.assign([weak](asio::cancellation_type) {
            if (auto w = weak.lock()) w->cancel();
          });
        }
        arm(std::shared_ptr<Waiter>(waiter));
        waiter->armed();
      },
      asio::use_awaitable);
  co_await std::move(parked);
}

// suspend() with a deadline: true when woken, false when the deadline passed first. The
// timer races the waker through the waiter itself, so exactly one of them wins. A receiver
// built on this never takes an item that it then drops, which racing suspend() against a
// timer with `||` can do: there the receive may finish after the timer has already won.
template <class Arm>
asio::awaitable<bool> suspend_until(std::optional<std::chrono::steady_clock::time_point> deadline, Arm arm) {
  if (!deadline) {
    auto parked = suspend(std::move(arm));
    co_await std::move(parked);
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  bool expired = false;
  try {
    auto parked = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [&arm, &timer](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<HandlerWaiter<decltype(handler)>>(std::move(handler));
          std::weak_ptr<Waiter> weak = waiter;
          if (slot.is_connected()) {
            slot.assign([weak](asio::cancellation_type) {
              if (auto w = weak.lock()) w->cancel();
            });
          }
          timer.async_wait([weak](std::error_code ec) {
            if (ec) return;
            if (auto w = weak.lock()) w->expire();
          });
          arm(std::shared_ptr<Waiter>(waiter));
          waiter->armed();
        },
        asio::use_awaitable);
    co_await std::move(parked);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::timed_out) throw;
    expired = true;
  }
  timer.cancel();
  co_return !expired;
}

}  // namespace tarv::async::detail
