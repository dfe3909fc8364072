// Cancels a running task (when asked; releasing the handle does not). The task runs on
// `executor()`, a strand of its own, and the abort is emitted there: emitted from any other
// thread it could meet the task's own operation installing or clearing its cancellation.
// Spawn the task on executor() bound to slot().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

#include <memory>

namespace tarv::async {

class TaskHandle {
 public:
  explicit TaskHandle(asio::any_io_executor executor);
  void abort();
  asio::cancellation_slot slot();
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

}  // namespace tarv::async
