#include "platform/async/channel.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "platform/async/mutex.h"
#include "platform/async/runtime.h"

namespace tarv::async {
namespace {

using namespace std::chrono_literals;

TEST(Unbounded, ThreadProducerAsyncConsumerSeesAllInOrderThenClose) {
  Runtime rt;
  auto [tx, rx] = unbounded<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  });
  auto got = rt.block_on([](UnboundedReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  }(std::move(rx)));
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Unbounded, BlockingReceiverAndDroppedReceiverFailsSend) {
  auto [tx, rx] = unbounded<std::string>();
  std::thread actor([rx = std::move(rx)]() mutable {
    while (auto v = rx.recv_blocking())
      if (*v == "stop") return;
  });
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("stop"));
  actor.join();  // receiver dropped with the thread's lambda
  EXPECT_FALSE(tx.send("late"));
}

TEST(Bounded, SenderWaitsWhileFullAndBlockingSendBlocks) {
  Runtime rt;
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  std::atomic<bool> sent{false};
  std::thread t([&, tx = tx]() mutable {
    tx.send_blocking(3);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*rx.try_recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_TRUE(rt.block_on([](BoundedSender<int> tx) -> asio::awaitable<bool> { co_return co_await tx.send(4); }(tx)));
  { auto drop = std::move(rx); }
  EXPECT_FALSE(tx.try_send(5));
}

TEST(OneShot, DeliversAcrossThreadsAndReportsDroppedSender) {
  Runtime rt;
  auto [tx, rx] = oneshot<int>();
  std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(rt.block_on(rx.recv()), std::optional<int>(7));
  t.join();
  auto [tx2, rx2] = oneshot<int>();
  { auto drop = std::move(tx2); }
  EXPECT_EQ(rx2.recv_blocking(), std::nullopt);
}

// A reply that is there already is taken at once, without a trip through the executor (a
// handler posted just before the wait has not run yet); an empty reply too; a reply that
// comes later still wakes the parked task.
TEST(OneShot, AReadyReplyIsTakenAtOnceAndALateOneStillWakes) {
  Runtime rt(1, 1);
  auto [sent, sent_rx] = oneshot<int>();
  sent.send(5);
  auto [dropped, dropped_rx] = oneshot<int>();
  { auto gone = std::move(dropped); }
  auto [late, late_rx] = oneshot<int>();
  std::thread later([tx = std::move(late)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(9);
  });
  struct Got {
    std::optional<int> sent, dropped, late;
    bool passed_through_executor = false;
  };
  Got got = rt.block_on([](OneShotReceiver<int> a, OneShotReceiver<int> b,
                           OneShotReceiver<int> c) -> asio::awaitable<Got> {
    Got g;
    auto ex = co_await asio::this_coro::executor;
    auto ran = std::make_shared<bool>(false);
    asio::post(ex, [ran] { *ran = true; });
    auto wait_a = a.recv();
    g.sent = co_await std::move(wait_a);
    auto wait_b = b.recv();
    g.dropped = co_await std::move(wait_b);
    g.passed_through_executor = *ran;
    auto wait_c = c.recv_for(5s);
    auto timed = co_await std::move(wait_c);
    if (timed) g.late = *timed;
    co_return g;
  }(std::move(sent_rx), std::move(dropped_rx), std::move(late_rx)));
  later.join();
  EXPECT_EQ(got.sent, 5);
  EXPECT_EQ(got.dropped, std::nullopt);
  EXPECT_FALSE(got.passed_through_executor);
  EXPECT_EQ(got.late, 9);
}

// send_all is send() of each value in turn: the same items, lag and wake-ups; with no
// receiver it delivers nothing and leaves the values with the caller.
TEST(Broadcast, SendAllIsSendOfEachInTurn) {
  struct Case {
    std::size_t capacity;
    std::vector<std::vector<int>> batches;
  };
  const Case cases[] = {
      {8, {{1, 2, 3}}},
      {4, {{1, 2}, {3, 4, 5, 6, 7}}},  // one batch larger than the ring
      {4, {{}, {1}, {2, 3, 4, 5, 6, 7, 8, 9, 10}}},
  };
  for (const auto& c : cases) {
    auto one = broadcast<int>(c.capacity);
    auto all = broadcast<int>(c.capacity);
    auto rx_one = one.subscribe();
    auto rx_all = all.subscribe();
    for (auto batch : c.batches) {
      for (int v : batch) EXPECT_EQ(one.send(v), 1u);
      const bool had = !batch.empty();
      EXPECT_EQ(all.send_all(batch), 1u);
      EXPECT_TRUE(batch.empty() || !had);
    }
    for (;;) {
      auto a = rx_one.try_recv();
      auto b = rx_all.try_recv();
      EXPECT_EQ(a.value, b.value) << "capacity " << c.capacity;
      EXPECT_EQ(a.lagged, b.lagged);
      EXPECT_EQ(a.empty, b.empty);
      if (a.empty || b.empty) break;
    }
  }
  auto nobody = broadcast<int>(4);
  std::vector<int> kept{1, 2};
  EXPECT_EQ(nobody.send_all(kept), 0u);
  EXPECT_EQ(kept, (std::vector<int>{1, 2}));

  // A parked receiver wakes for a batch and finds all of it.
  Runtime rt;
  auto tx = broadcast<int>(8);
  auto rx = tx.subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    std::vector<int> batch{4, 5, 6};
    tx.send_all(batch);
  });
  auto first = rt.block_on(rx.recv_for(5s));
  t.join();
  ASSERT_TRUE(first && first->value);
  EXPECT_EQ(*first->value, 4);
  EXPECT_EQ(rx.try_recv().value, 5);
  EXPECT_EQ(rx.try_recv().value, 6);
}

TEST(Broadcast, EveryReceiverSeesItemsAndASlowOneIsToldItLagged) {
  auto tx = broadcast<int>(4);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(*fast.try_recv().value, i);
  }
  auto r = slow.try_recv();
  EXPECT_EQ(r.lagged, 2u);
  EXPECT_EQ(*slow.try_recv().value, 2);
  EXPECT_TRUE(fast.try_recv().empty);
}

// lag() follows the slowest receiver: as it takes items, as it is told it lagged, as it
// moves to another receiver object and when it goes away.
TEST(Broadcast, LagFollowsTheSlowestReceiver) {
  auto tx = broadcast<int>(4);
  EXPECT_FALSE(tx.lag().has_value());
  auto fast = tx.subscribe();
  std::optional<BroadcastReceiver<int>> slow = tx.subscribe();
  for (int i = 0; i < 6; ++i) tx.send(i);
  for (int i = 0; i < 6; ++i) (void)fast.try_recv();
  ASSERT_TRUE(tx.lag().has_value());
  EXPECT_EQ(tx.lag()->behind, 6u);
  EXPECT_EQ(tx.lag()->slowest, 0u);
  EXPECT_EQ(slow->try_recv().lagged, 2u);  // overwritten: it now waits for item 2
  EXPECT_EQ(tx.lag()->behind, 4u);
  BroadcastReceiver<int> moved = std::move(*slow);
  slow.reset();
  EXPECT_EQ(*moved.try_recv().value, 2);
  EXPECT_EQ(tx.lag()->behind, 3u);
  EXPECT_EQ(tx.lag()->slowest, 3u);
  { auto gone = std::move(moved); }
  EXPECT_EQ(tx.lag()->behind, 0u);
  EXPECT_EQ(tx.lag()->slowest, 6u);
}

// Parked waiters are woken oldest first and each once, also after the waiter list has
// dropped the ones it handed out.
TEST(AsyncMutexTest, ManyWaitersTakeTheLockInArrivalOrder) {
  constexpr int kWaiters = 100;
  Runtime rt(1, 1);
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto mu = std::make_shared<AsyncMutex>();
    auto out = std::make_shared<std::vector<int>>();
    auto ex = co_await asio::this_coro::executor;
    auto first_op = mu->lock();
    auto first = co_await std::move(first_op);
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(
          ex,
          [](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::vector<int>> o, int k) -> asio::awaitable<void> {
            auto op = m->lock();
            auto guard = co_await std::move(op);
            o->push_back(k);
          }(mu, out, i),
          asio::detached);
    }
    for (int y = 0; y < 3; ++y) co_await asio::post(ex, asio::use_awaitable);  // every waiter parks
    first.unlock();
    for (int y = 0; y < 10'000 && out->size() < static_cast<std::size_t>(kWaiters); ++y)
      co_await asio::post(ex, asio::use_awaitable);
    co_return *out;
  }());
  std::vector<int> want;
  for (int i = 0; i < kWaiters; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
}

TEST(Broadcast, ClosesWhenSendersGoAndAsyncReceiverWakes) {
  Runtime rt;
  std::optional<BroadcastSender<int>> tx = broadcast<int>(8);
  auto rx = tx->subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    tx->send(1);
    tx.reset();
  });
  auto first = rt.block_on(rx.recv());
  EXPECT_EQ(first.value, std::optional<int>(1));
  t.join();
  EXPECT_TRUE(rt.block_on(rx.recv()).closed);
}

TEST(Watch, ChangedWakesOnNewValueAndEndsWithSender) {
  Runtime rt;
  auto [tx, rx] = watch<int>(0);
  tx.send(5);
  EXPECT_TRUE(rt.block_on(rx.changed()));
  EXPECT_EQ(rx.borrow(), 5);
  { auto drop = std::move(tx); }
  EXPECT_FALSE(rt.block_on(rx.changed()));
}

TEST(Timeout, CancelsAParkedReceiveAndLetsAReadyOneThrough) {
  Runtime rt;
  auto [tx, rx] = unbounded<int>();
  auto timed_out = rt.block_on(with_timeout(rx.recv(), 20ms));
  EXPECT_FALSE(timed_out.has_value());
  tx.send(3);
  auto got = rt.block_on(with_timeout(rx.recv(), 1s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 3);
  EXPECT_FALSE(rt.block_on(with_timeout(sleep_for(1s), 10ms)));
}

// A receive raced against a timer that both finish at once, on a runtime of several
// threads: the side that wins cancels the other while the other may be finishing on
// another thread. Under the sanitizers a race on the loser's cancellation shows as a use
// after free. Either the item or the time-out comes back.
TEST(Timeout, AReadyItemAndAnExpiredTimerOnSeveralThreadsAreSound) {
  Runtime rt(4);
  for (int round = 0; round < 4000; ++round) {
    auto [tx, rx] = unbounded<int>();
    (void)tx.send(round);
    auto got = rt.block_on(with_timeout(rx.recv(), std::chrono::microseconds(round % 3)));
    if (got) {
      ASSERT_EQ(*got, std::optional<int>(round));
    }
  }
}

// Receives that time out while items arrive: every item is taken exactly once, in order,
// whichever of the timer and the sender wins each race.
TEST(TimedReceive, ItemsArrivingAsTheTimerFiresAreNeverLost) {
  constexpr int kItems = 3000;
  auto produce = [](auto send) {
    return std::thread([send]() mutable {
      for (int i = 0; i < kItems; ++i) {
        send(i);
        if (i % 8 == 0) std::this_thread::sleep_for(30us);
      }
    });
  };
  auto take_all = [](auto recv_for) {
    std::vector<int> out;
    int quiet = 0;
    // Short waits race the producer; a long one at the end drains what is left.
    for (int round = 0; round < 200000 && quiet < 3; ++round) {
      auto limit = out.size() < kItems ? std::chrono::microseconds(round % 50) : std::chrono::microseconds(200000);
      auto got = recv_for(limit);
      if (got) {
        out.push_back(*got);
        quiet = 0;
      } else if (out.size() >= kItems) {
        ++quiet;
      }
    }
    return out;
  };
  auto expect_all_in_order = [](const std::vector<int>& got) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  };

  Runtime rt;
  {
    auto [tx, rx] = unbounded<int>();
    auto producer = produce([tx = std::move(tx)](int i) mutable { (void)tx.send(i); });
    auto got = take_all([&](auto d) -> std::optional<int> {
      auto r = rt.block_on(rx.recv_for(d));
      return r && *r ? std::optional<int>(**r) : std::nullopt;
    });
    producer.join();
    expect_all_in_order(got);
  }
  {
    auto tx = std::make_shared<BroadcastSender<int>>(broadcast<int>(kItems));
    auto rx = tx->subscribe();
    auto producer = produce([tx](int i) { tx->send(i); });
    auto got = take_all([&](auto d) -> std::optional<int> {
      auto r = rt.block_on(rx.recv_for(d));
      return r && r->value ? r->value : std::nullopt;
    });
    producer.join();
    expect_all_in_order(got);
  }
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = oneshot<int>();
    std::thread sender([tx = std::move(tx), i]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 40));
      tx.send(i);
    });
    auto first = rt.block_on(rx.recv_for(std::chrono::microseconds(i % 40)));
    auto value = first ? *first : *rt.block_on(rx.recv_for(5s));
    sender.join();
    ASSERT_EQ(value, std::optional<int>(i));
  }
}

// A free lock is taken at once, without a trip through the executor; a held one still
// makes the next taker wait its turn.
TEST(AsyncMutexTest, AFreeLockIsTakenAtOnceAndAHeldOneWaits) {
  Runtime rt(1, 1);
  auto steps = rt.block_on([]() -> asio::awaitable<std::vector<std::string>> {
    auto mu = std::make_shared<AsyncMutex>();
    auto out = std::make_shared<std::vector<std::string>>();
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [out] { out->push_back("posted"); });
    auto op = mu->lock();
    auto held = co_await std::move(op);
    out->push_back("taken");
    EXPECT_FALSE(mu->try_lock().has_value());
    asio::co_spawn(
        ex,
        [](std::shared_ptr<AsyncMutex> m, std::shared_ptr<std::vector<std::string>> o) -> asio::awaitable<void> {
          auto wait = m->lock();
          auto guard = co_await std::move(wait);
          o->push_back("second");
        }(mu, out),
        asio::detached);
    for (int y = 0; y < 3; ++y) co_await asio::post(ex, asio::use_awaitable);
    out->push_back("first done");
    held.unlock();
    for (int y = 0; y < 1000 && out->size() < 4; ++y) co_await asio::post(ex, asio::use_awaitable);
    co_return *out;
  }());
  EXPECT_EQ(steps, (std::vector<std::string>{"taken", "posted", "first done", "second"}));
}

TEST(AsyncMutexTest, SerialisesTasksHeldAcrossSuspension) {
  Runtime rt(4);
  AsyncMutex mu;
  int inside = 0, max_inside = 0, done = 0;
  std::mutex count_mu;
  auto task = [&]() -> asio::awaitable<void> {
    auto guard = co_await mu.lock();
    {
      std::lock_guard l(count_mu);
      max_inside = std::max(max_inside, ++inside);
    }
    co_await sleep_for(1ms);
    {
      std::lock_guard l(count_mu);
      --inside;
      ++done;
    }
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (task() && task() && task() && task());
  }());
  EXPECT_EQ(done, 4);
  EXPECT_EQ(max_inside, 1);
}

TEST(RunBlocking, RunsOffTheRuntimeAndRethrows) {
  Runtime rt;
  auto caller = std::this_thread::get_id();
  auto id = rt.block_on(run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); }));
  EXPECT_NE(id, caller);
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::runtime_error("x"); })), std::runtime_error);
}

// The caller's runtime may go while its work still runs on a pool that outlives it: the
// finished work must neither post to that runtime nor touch the caller's coroutine, however
// its finishing races with the runtime's teardown, and the pool goes on serving others.
TEST(RunBlocking, ACallersRuntimeMayGoWhileItsWorkRuns) {
  asio::thread_pool pool(2);
  std::atomic<int> finished{0};
  for (int round = 0; round < 8; ++round) {
    auto started = std::make_shared<std::promise<void>>();
    auto started_f = started->get_future();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    std::optional<Runtime> rt(std::in_place, 1, 1);
    rt->spawn([](asio::thread_pool* pool, std::shared_ptr<std::promise<void>> started,
                 std::shared_future<void> released, std::atomic<int>* finished) -> asio::awaitable<void> {
      auto work = run_blocking(*pool, [started, released, finished] {
        started->set_value();
        released.wait_for(5s);
        finished->fetch_add(1);
        return std::vector<int>(1000, 7);  // a result for the caller's frame
      });
      auto got = co_await std::move(work);
      EXPECT_EQ(got.size(), 1000u);
    }(&pool, started, released, &finished));
    ASSERT_EQ(started_f.wait_for(5s), std::future_status::ready);
    // Even rounds: the work finishes only after the runtime is gone. Odd rounds: it
    // finishes while the runtime is being destroyed.
    std::thread releaser;
    if (round % 2 == 1)
      releaser = std::thread([release, round] {
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        release->set_value();
      });
    rt.reset();
    if (round % 2 == 0) release->set_value();
    if (releaser.joinable()) releaser.join();
  }
  {
    Runtime after(1, 1);
    EXPECT_EQ(after.block_on(run_blocking(pool, [] { return 42; })), 42) << "the pool serves callers on another runtime";
  }
  pool.join();  // every job has ended, its finish included
  EXPECT_EQ(finished.load(), 8);
}

}  // namespace
}  // namespace tarv::async
