// A value behind its own asynchronous lock: the only way to reach the value is to hold the
// lock, for as long as the Locked view lives. Keeping each item of shared state in one of
// these lets a task take one lock at a time, for one look-up or one change.
#pragma once

#include <asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "platform/async/mutex.h"

namespace tarv::async {

template <class T>
class Guarded {
 public:
  // The value, locked for as long as this lives.
  class Locked {
   public:
    Locked(AsyncMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    AsyncMutex::Guard guard_;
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
  AsyncMutex mu_;
  T value_{};
};

}  // namespace tarv::async
