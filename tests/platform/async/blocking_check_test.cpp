/*
 * Shows where expect_may_block lets a call through and where it ends the process with a message
 * naming the call. Runtime threads are refused; the blocking pool, the test's own thread and a
 * plain std::thread are allowed.
 */
#include "platform/async/blocking_check.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/runtime.h"

namespace tarv::async {
namespace {

asio::awaitable<void> block_here() {
  expect_may_block("the blocking call");
  co_return;
}

void block_on_a_runtime_thread() {
  Runtime rt(1, 1);
  rt.block_on(block_here());
}

asio::awaitable<void> block_on_the_pool() {
  auto op = run_blocking([] { expect_may_block("the blocking call"); });
  co_await std::move(op);
}

TEST(BlockingCheck, ABlockingCallOnARuntimeThreadAbortsInTheSanitizerBuild) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the check is on in the sanitizer build only";
#else
  // This style runs the binary afresh for the child instead of only forking, which suits code that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(block_on_a_runtime_thread(), "the blocking call blocks and was called on a runtime thread");
  // The blocking pool, and any thread that is not the runtime's, may block.
  Runtime rt{1, 1};
  rt.block_on(block_on_the_pool());
  expect_may_block("the blocking call");
  std::thread other([] { expect_may_block("the blocking call"); });
  other.join();
  EXPECT_FALSE(on_runtime_thread());
#endif
}

}  // namespace
}  // namespace tarv::async
