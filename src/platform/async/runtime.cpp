#include "platform/async/runtime.h"

#include <cstdio>

namespace tarv::async {
namespace {
thread_local Runtime* t_current = nullptr;
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_current = this;
      io_.run();
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "task failed: %s\n", ex.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
  });
}

Runtime* Runtime::current() { return t_current; }

asio::thread_pool& default_blocking_pool() {
  if (auto* rt = Runtime::current()) return rt->blocking_pool();
  static asio::thread_pool pool(4);
  return pool;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace tarv::async
