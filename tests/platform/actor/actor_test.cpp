// The actor runtime on a real io_context: lanes and their limits, supervision of how an
// actor ended, and shutdown of everything a system started.
#include "platform/actor/actor.h"

#include "platform/async/runtime.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarv::actor {
namespace {

using namespace std::chrono_literals;

// Polls `cond` for at most `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that became true during the final sleep.
  return cond();
}

// Each lane has its own limit and keeps its own order. Control goes ahead of data even when it was
// sent later, so -1 and -2 come out before 0.
TEST(ActorMailbox, EachLaneHoldsAtMost128AndControlIsServedFirst) {
  Mailbox<int> mb(next_actor_id());
  auto data = mb.ref(Lane::Data);
  auto control = mb.ref(Lane::Control);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(data.send(i));
  auto refused = data.try_send(999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SendError::Full);
  // A full data lane leaves the control lane open, and its messages come out first.
  ASSERT_TRUE(control.send(-1));
  ASSERT_TRUE(control.send(-2));
  EXPECT_EQ(mb.try_recv(), -1);
  EXPECT_EQ(mb.try_recv(), -2);
  EXPECT_EQ(mb.try_recv(), 0);
  // 128 accepted less the one taken; the refused 999 never entered the queue.
  EXPECT_EQ(mb.queued(Lane::Data), 127u);
}

TEST(ActorMailbox, SendsFailClosedOnceTheActorIsGoneAndRecvEndsWhenNoRefIsLeft) {
  async::Runtime rt(1, 1);
  // Outlives the mailbox below, so the send meets an actor that is gone while the reference itself
  // is still valid.
  std::optional<ActorRef<int>> keep;
  {
    Mailbox<int> mb(next_actor_id());
    keep = mb.ref(Lane::Data);
  }
  auto r = keep->try_send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SendError::Closed);

  Mailbox<int> mb(next_actor_id());
  {
    // The only reference ends with this block. recv() still hands out the queued 7 first and then
    // reports the end; a surviving reference would leave it waiting.
    auto ref = mb.ref(Lane::Control);
    ASSERT_TRUE(ref.send(7));
  }
  // The closure is a temporary that lives until block_on returns, so the coroutine can use its
  // captured references throughout.
  auto drained = rt.block_on([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {  // bounded: the queue holds one item, then it ends
      auto v = co_await mb.recv();
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  }());
  EXPECT_EQ(drained, std::vector<int>{7});
}

// Collects reports that arrive on runtime threads, hence the mutex. The sink captures this, so the
// object must stay in place while an actor holding the sink can still report.
struct Reports {
  std::mutex mu;
  std::vector<ChildEnded> ended;
  Supervision sink() {
    return [this](ChildEnded e) {
      std::lock_guard lock(mu);
      ended.push_back(std::move(e));
    };
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return ended.size();
  }
};

TEST(ActorSystem, SupervisorHearsHowEachChildEnded) {
  async::Runtime rt(2, 1);
  auto sys = ActorSystem::create("test", rt.executor());
  Reports reports;
  const ActorId a = next_actor_id(), b = next_actor_id(), c = next_actor_id();
  sys->spawn_actor(a, "stops", []() -> asio::awaitable<Status> { co_return Status{}; }(), reports.sink());
  sys->spawn_actor(b, "fails", []() -> asio::awaitable<Status> { co_return fail("Could not receive"); }(),
                   reports.sink());
  sys->spawn_actor(c, "panics", []() -> asio::awaitable<Status> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // test at the call, not inside the actor.
    co_return Status{};
  }(), reports.sink());
  ASSERT_TRUE(eventually([&] { return reports.size() == 3; }));
  std::lock_guard lock(reports.mu);
  // The three actors run on two threads, so reports come in no fixed order and are matched by id.
  for (const auto& e : reports.ended) {
    if (e.id == a) {
      EXPECT_EQ(e.how, ChildEnded::How::Stopped);
      EXPECT_EQ(e.name, "stops");
    } else if (e.id == b) {
      EXPECT_EQ(e.how, ChildEnded::How::Failed);
      EXPECT_EQ(e.detail, "Could not receive");
    } else {
      EXPECT_EQ(e.id, c);
      EXPECT_EQ(e.how, ChildEnded::How::Aborted);
      EXPECT_NE(e.detail.find("boom"), std::string::npos);
    }
  }
  EXPECT_EQ(ActorId{42}.to_string(), "ActorId(42)");
}

TEST(ActorSystem, ShutdownEndsWaitingActorsAndTimersWithoutReports) {
  async::Runtime rt(2, 1);
  auto sys = ActorSystem::create("test", rt.executor());
  Reports reports;
  std::atomic<int> timer_fired{0};
  auto mb = std::make_shared<Mailbox<int>>(next_actor_id());
  // Keeps a reference alive so that recv() stays parked; without it the actor would stop by itself
  // and send a report.
  auto keep_open = mb->ref(Lane::Data);
  sys->spawn_actor(mb->id(), "waits", [](std::shared_ptr<Mailbox<int>> m) -> asio::awaitable<Status> {
    while (co_await m->recv()) {
    }
    co_return Status{};
  }(mb), reports.sink());
  auto timer = sys->spawn_task([](std::atomic<int>& fired) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 10s);
    co_await t.async_wait(asio::use_awaitable);
    ++fired;
  }(timer_fired));
  // Both must be running before shutdown, or the test would not show that waiting work is ended.
  ASSERT_TRUE(eventually([&] { return sys->live() == 2; }));
  sys->shutdown();
  ASSERT_TRUE(eventually([&] { return sys->live() == 0; }));
  EXPECT_EQ(reports.size(), 0u);
  EXPECT_EQ(timer_fired.load(), 0);
  // Nothing new starts on a stopped system.
  EXPECT_FALSE(sys->spawn_task([]() -> asio::awaitable<void> { co_return; }()));
}

TEST(ActorSystem, AbortCancelsOneTaskOnly) {
  async::Runtime rt(2, 1);
  auto sys = ActorSystem::create("test", rt.executor());
  std::atomic<int> fired{0};
  // The counter and delay are parameters, not captures, so they are stored in each coroutine's own
  // frame.
  auto task = [](std::atomic<int>& f, std::chrono::milliseconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    ++f;
  };
  auto slow = sys->spawn_task(task(fired, 5s));
  sys->spawn_task(task(fired, 20ms));
  slow.abort();
  // The wait gives up after 3 s and the slow timer needs 5 s, so reaching zero shows that abort
  // ended the task early.
  ASSERT_TRUE(eventually([&] { return sys->live() == 0; }));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace tarv::actor
