/*
 * Hands out job indexes from one shared atomic counter that the caller and its helpers drain
 * alike, so a slow job holds up one thread and not a fixed share of the work.
 */
#include "platform/util/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarv {

void side_by_side(std::size_t count, std::size_t per_thread, const std::function<void(std::size_t)>& job) {
  constexpr std::size_t kMostHelpers = 3;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // With 8 cores, 10 jobs and per_thread 4 this is min(7, 3, 2) = 2.
  const std::size_t helpers = std::min({cores - 1, kMostHelpers, count / std::max<std::size_t>(per_thread, 1)});
  std::atomic<std::size_t> next{0};
  std::mutex failed_mu;
  std::exception_ptr failed;
  auto drain = [&] {
    try {
      for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i);
    } catch (...) {
      // Ends the other threads' loops after their current job.
      next.store(count);
      std::lock_guard lock(failed_mu);
      if (!failed) failed = std::current_exception();
    }
  };
  {
    // Leaving this block joins the helpers, so `failed` needs no lock below.
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    try {
      for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(drain);
    } catch (const std::system_error&) {
      // No further thread now: the ones started, and this one, do the rest.
    }
    drain();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace tarv
