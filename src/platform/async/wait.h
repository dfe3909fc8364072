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
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <system_error>

namespace tarv::async::detail {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Completes the parked coroutine unless someone else already did; true when this call did.
  bool wake() { return finish({}); }
  bool cancel() { return finish(asio::error::operation_aborted); }
  bool done() const { return done_.load(); }

 protected:
  virtual void complete(std::error_code ec) = 0;

 private:
  bool finish(std::error_code ec) {
    if (done_.exchange(true)) return false;
    complete(ec);
    return true;
  }
  std::atomic<bool> done_{false};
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

// Parked waiters in arrival order. Not thread-safe: the owner's mutex guards it.
class WaiterList {
 public:
  void push(std::shared_ptr<Waiter> w) {
    // Cancelled waiters stay parked until someone looks; drop them before they pile up.
    if (waiters_.size() >= 16) std::erase_if(waiters_, [](const auto& x) { return x->done(); });
    waiters_.push_back(std::move(w));
  }
  // Wakes the oldest waiter that was not cancelled meanwhile.
  void wake_one() {
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.pop_front();
      if (w->wake()) return;
    }
  }
  void wake_all() {
    auto all = std::move(waiters_);
    waiters_.clear();
    for (auto& w : all) w->wake();
  }
  void cancel_all() {
    auto all = std::move(waiters_);
    waiters_.clear();
    for (auto& w : all) w->cancel();
  }
  bool empty() const { return waiters_.empty(); }

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Suspends the calling coroutine. `arm(waiter)` runs first, synchronously: it either wakes
// the waiter at once (the awaited condition already holds) or parks it where a later state
// change will wake it. Cancellation resumes it by throwing asio's operation_aborted error,
// so a cancelled wait unwinds its coroutine. Callers loop and re-check after a wake.
template <class Arm>
asio::awaitable<void> suspend(Arm arm) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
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
      },
      asio::use_awaitable);
}

}  // namespace tarv::async::detail
