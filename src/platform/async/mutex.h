// An asynchronous mutex: a coroutine that waits for it suspends instead of blocking its
// thread, so it may be held across co_await (e.g. while waiting for an actor's reply).
#pragma once

#include <mutex>
#include <optional>

#include "platform/async/wait.h"

namespace tarv::async {

class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }

   private:
    AsyncMutex* m_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    // A free mutex is taken without parking (no trip through the executor).
    if (auto free = try_lock()) co_return std::move(*free);
    for (;;) {
      bool acquired = false;
      auto parked = detail::suspend([&](std::shared_ptr<detail::Waiter> w) {
        std::lock_guard l(mu_);
        if (!locked_) {
          locked_ = acquired = true;
          w->wake();
        } else {
          waiters_.push(std::move(w));
        }
      });
      co_await std::move(parked);
      if (acquired) co_return Guard(this);
    }
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void release() {
    std::lock_guard l(mu_);
    locked_ = false;
    waiters_.wake_one();
  }

  std::mutex mu_;
  bool locked_ = false;
  detail::WaiterList waiters_;
};

}  // namespace tarv::async
