// A value behind its own asynchronous lock. The sync manager keeps each item of its state in
// one of these, so that a session takes one lock at a time, for one look-up or one change,
// and never holds it across a network operation, a timer or a wait for the user.
#pragma once

#include <asio/awaitable.hpp>

#include <utility>

#include "platform/async/mutex.h"

namespace tarv::sync::manager {

template <class T>
class Guarded {
 public:
  // The value, locked for as long as this lives.
  class Locked {
   public:
    Locked(async::AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    async::AsyncMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  asio::awaitable<Locked> lock() {
    auto op = mu_.lock();
    auto guard = co_await std::move(op);
    co_return Locked(std::move(guard), value_);
  }

  // Runs `f` on the value under the lock and gives its result.
  template <class F>
  asio::awaitable<std::invoke_result_t<F, T&>> with(F f) {
    auto op = mu_.lock();
    auto guard = co_await std::move(op);
    co_return f(value_);
  }

 private:
  async::AsyncMutex mu_;
  T value_{};
};

}  // namespace tarv::sync::manager
