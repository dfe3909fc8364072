#include "platform/async/task_handle.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <utility>

namespace tarv::async {

TaskHandle::TaskHandle(asio::any_io_executor executor)
    : executor_(asio::make_strand(std::move(executor))), signal_(std::make_shared<asio::cancellation_signal>()) {}

void TaskHandle::abort() {
  // The signal belongs to the task's strand; it is emitted there.
  asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
}

asio::cancellation_slot TaskHandle::slot() { return signal_->slot(); }

}  // namespace tarv::async
