// The runtime: one io_context run by a few threads for tasks (C++20 coroutines), and one
// blocking pool for work that blocks (file walks, hashing, reconcile passes). Time-outs
// race an operation against a timer in one helper, with_timeout.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarv::async {

class Runtime {
 public:
  explicit Runtime(std::size_t threads = 2, std::size_t blocking_threads = 4);
  ~Runtime();  // stops the io_context (parked tasks are dropped) and joins every thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a detached task; an exception escaping it is logged and swallowed.
  void spawn(asio::awaitable<void> task);

  // Runs `task` on the runtime and waits for it from a thread that is not the runtime's
  // (main, a test). An exception inside the task is rethrown here.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(io_, std::move(task), [&done](std::exception_ptr e, auto... value) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(value)...);
    });
    return result.get();
  }

  // The runtime whose thread calls this, or null.
  static Runtime* current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// The blocking pool of the current runtime, or a process-wide one off the runtime.
asio::thread_pool& default_blocking_pool();

// A caller parked, by the execution context that resumes it, until work elsewhere (a
// blocking pool, another thread's event loop) completes. The context (a runtime's
// io_context, say) may be destroyed while that work still runs; its shutdown drops the
// callers then, while it can still take their handlers, so that the work, when it
// finishes, finds nobody to resume and posts nothing.
class ParkedCaller {
 public:
  virtual ~ParkedCaller() = default;
  virtual void drop() = 0;  // any thread; destroys the caller's handler if still held
};

// False once `context` is shutting down: the caller must be dropped at once.
bool park_caller(asio::execution_context& context, std::weak_ptr<ParkedCaller> caller);

namespace detail {

// What the pool's job and the caller share: the function, its result and the way back.
template <class F>
class BlockingJob final : public ParkedCaller {
 public:
  using R = std::invoke_result_t<F>;
  explicit BlockingJob(F fn) : f_(std::move(fn)) {}

  void run() {
    try {
      if constexpr (std::is_void_v<R>)
        (*f_)();
      else
        result.emplace((*f_)());
    } catch (...) {
      error = std::current_exception();
    }
    // The function's captures go before the caller resumes, as they would had the caller
    // run it: a capture that cleans up (a temporary file) must be gone when it goes on.
    f_.reset();
    std::move_only_function<void()> resume;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    resume = std::move(resume_);
    resume_ = nullptr;
    if (resume) resume();  // posts, under the lock: the caller's context is still whole
  }
  void drop() override {
    std::move_only_function<void()> gone;
    std::lock_guard lock(mu_);
    gone = std::move(resume_);
    resume_ = nullptr;
  }
  void set_resume(std::move_only_function<void()> resume) {
    std::lock_guard lock(mu_);
    resume_ = std::move(resume);
  }

  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;

 private:
  std::optional<F> f_;
  std::mutex mu_;
  std::move_only_function<void()> resume_;
};

}  // namespace detail

// Runs `f` on `pool` and resumes the caller on its own executor with f's result; an
// exception from f is rethrown in the caller. When the caller's execution context is
// destroyed first, f still runs to its end but nobody is resumed.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<detail::BlockingJob<F>>(std::move(f));
  // Named before it is awaited: a temporary with a destructor inside a co_await expression
  // may be destroyed twice by this compiler.
  auto parked = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool, job](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto& context = asio::query(work.get_executor(), asio::execution::context);
        // The work guard travels with the handler: released after the post, it could
        // outlive the caller's context.
        job->set_resume([h = std::move(handler), work = std::move(work)]() mutable {
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(h), work = std::move(work)]() mutable { std::move(h)(); });
        });
        if (!park_caller(context, job)) {
          job->drop();  // the caller's context is shutting down: the work never starts
          return;
        }
        asio::post(pool, [job] { job->run(); });
      },
      asio::use_awaitable);
  co_await std::move(parked);
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking(default_blocking_pool(), std::move(f));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

// Races `op` against a timer. The loser is cancelled. For a value: nullopt on time-out;
// for void: false on time-out. An op that finishes just as the timer wins has its result
// dropped, so never race a channel's recv() with it: the receivers' recv_for() keeps
// every item.
namespace detail {

template <class T>
asio::awaitable<TimeoutResult<T>> race_timer(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto either = std::move(op) || timer.async_wait(asio::use_awaitable);
  auto r = co_await std::move(either);
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
}

}  // namespace detail

// The race runs in a strand of its own: the side that finishes first cancels the other from
// its completion, and on a runtime of several threads that completion could otherwise run
// beside the other side's own, both touching its cancellation slot at once.
template <class T>
asio::awaitable<TimeoutResult<T>> with_timeout(asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto race = asio::co_spawn(strand, detail::race_timer<T>(std::move(op), d), asio::use_awaitable);
  co_return co_await std::move(race);
}

}  // namespace tarv::async
