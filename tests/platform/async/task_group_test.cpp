/*
 * Checks that a wait on a TaskGroup ends only after its members have let go. Each test starts its
 * own Runtime and drives a coroutine on it with block_on. Tasks raise a shared counter before
 * their Member goes, so the count read after the wait shows a wait that ended too early.
 */
#include "platform/async/task_group.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/async/runtime.h"

namespace tarv::async {
namespace {

using namespace std::chrono_literals;

// The unnamed Member is kept in the coroutine frame, so it outlives the count and the throw.
asio::awaitable<void> finish_after(std::chrono::milliseconds delay, std::atomic<int>* ended, bool throws,
                                   TaskGroup::Member) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
  ++*ended;
  if (throws) throw std::runtime_error("the task failed");
}

// The wait ends once every task has, however each one ended; tasks on a pool thread let
// their Member go as well as tasks of the runtime.
TEST(TaskGroup, WaitsForEveryTaskHoweverItEnds) {
  Runtime rt(2, 2);
  std::atomic<int> ended{0};
  rt.block_on([](std::atomic<int>* ended) -> asio::awaitable<void> {
    TaskGroup group;
    auto ex = co_await asio::this_coro::executor;
    // Delays are 0, 10, 20 and 30 ms; the third task throws, and detached drops the exception.
    for (int i = 0; i < 4; ++i)
      asio::co_spawn(ex, finish_after(std::chrono::milliseconds(10 * i), ended, i == 2, group.join()),
                     asio::detached);
    std::thread off_runtime([member = group.join(), ended]() mutable {
      std::this_thread::sleep_for(30ms);
      ++*ended;
      member.leave();
    });
    auto wait = group.wait();
    co_await std::move(wait);
    EXPECT_EQ(ended->load(), 5);
    // A std::thread destroyed while joinable ends the program.
    off_runtime.join();
  }(&ended));
  EXPECT_EQ(ended.load(), 5);
}

TEST(TaskGroup, AGroupWithoutTasksIsDoneAtOnce) {
  Runtime rt(1, 1);
  bool done = false;
  rt.block_on([](bool* done) -> asio::awaitable<void> {
    TaskGroup group;
    auto wait = group.wait();
    co_await std::move(wait);
    *done = true;
  }(&done));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace tarv::async
