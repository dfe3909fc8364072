/*
 * Worker threads run one io_context and record their Runtime in a thread-local, which is how
 * default_blocking_pool() picks a pool. Callers waiting on work elsewhere register through
 * park_caller() in a service owned by their execution context. When that context shuts down, the
 * service drops those still alive and refuses newcomers.
 */
#include "platform/async/runtime.h"

#include "platform/async/blocking_check.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace tarv::async {
namespace {
thread_local Runtime* t_current = nullptr;
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      RuntimeThreadMark mark;
      // Blocking pool threads never set this, so current() is null there and
      // default_blocking_pool() gives the process-wide pool.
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
  // Waits for blocking jobs already queued or running; io_ still exists, so a job that ends now
  // can post to it, though no thread runs the handler.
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

namespace {

// The callers of one execution context that wait on work elsewhere.
class WorkCallers final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WorkCallers(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  bool add(std::weak_ptr<ParkedCaller> p) {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    if (parked_.size() >= prune_at_) {
      std::erase_if(parked_, [](const auto& w) { return w.expired(); });
      // Doubling spreads the cost of the sweep: 50 survivors set the next one at 100 entries, 10
      // leave it at 64.
      prune_at_ = std::max<std::size_t>(64, parked_.size() * 2);
    }
    parked_.push_back(std::move(p));
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<ParkedCaller>> all;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      // Dropping happens after mu_ is released, since destroying a handler may run code that calls
      // add().
      all.swap(parked_);
    }
    for (auto& w : all)
      if (auto p = w.lock()) p->drop();
  }

  std::mutex mu_;
  bool shut_ = false;
  std::vector<std::weak_ptr<ParkedCaller>> parked_;
  std::size_t prune_at_ = 64;
};

asio::execution_context::id WorkCallers::id;

}  // namespace

bool park_caller(asio::execution_context& context, std::weak_ptr<ParkedCaller> caller) {
  return asio::use_service<WorkCallers>(context).add(std::move(caller));
}

asio::thread_pool& default_blocking_pool() {
  if (auto* rt = Runtime::current()) return rt->blocking_pool();
  static asio::thread_pool pool(4);
  return pool;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace tarv::async
