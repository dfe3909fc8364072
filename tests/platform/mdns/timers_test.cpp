// The sender's and the updater's timers on a real runtime: a tick that finds its lane full
// is tried again until it fits, and a mailbox that has gone drops it.
#include "platform/mdns/sender.h"
#include "platform/mdns/updater.h"

#include "platform/async/runtime.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarv::mdns {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Fills the control lane, lets the timer fire into it, frees the lane, and expects the
// tick to arrive after all.
template <class T, class Schedule, class IsTick>
void tick_survives_a_full_lane(Schedule schedule, T filler, IsTick is_tick) {
  async::Runtime rt(2, 1);
  auto sys = actor::ActorSystem::create("test", rt.executor());
  actor::Mailbox<T> mb(actor::next_actor_id());
  auto control = mb.ref(actor::Lane::Control);
  for (std::size_t i = 0; i < actor::kMailboxCapacity; ++i) ASSERT_TRUE(control.send(filler));
  schedule(*sys, mb.ref(actor::Lane::Control), Duration(5ms));
  std::this_thread::sleep_for(60ms);  // the timer has fired into the full lane meanwhile
  // Freeing the lane lets a retry in (possibly while it drains).
  std::size_t fillers = 0;
  bool ticked = false;
  ASSERT_TRUE(eventually([&] {
    while (auto m = mb.try_recv()) {
      if (is_tick(*m))
        ticked = true;
      else
        ++fillers;
    }
    return ticked;
  })) << "the tick was lost to the full lane";
  EXPECT_EQ(fillers, actor::kMailboxCapacity);
  EXPECT_TRUE(eventually([&] { return sys->live() == 0; }));
}

TEST(MdnsTimers, SenderTimerIsRetriedUntilTheLaneTakesIt) {
  tick_survives_a_full_lane<sender::MdnsMsg>(
      [](actor::ActorSystem& s, actor::ActorRef<sender::MdnsMsg> to, Duration d) {
        sender::schedule_timer(s, std::move(to), d, 42);
      },
      sender::MdnsMsg{sender::PeerCount{1}},
      [](const sender::MdnsMsg& m) {
        const auto* t = std::get_if<sender::Timer>(&m);
        return t && t->cycle == 42;
      });
}

TEST(MdnsTimers, UpdaterTickIsRetriedUntilTheLaneTakesIt) {
  tick_survives_a_full_lane<updater::Input>(
      [](actor::ActorSystem& s, actor::ActorRef<updater::Input> to, Duration d) {
        updater::schedule_tick(s, std::move(to), d);
      },
      updater::Input{updater::Peers{}},
      [](const updater::Input& m) { return std::holds_alternative<updater::Tick>(m); });
}

TEST(MdnsTimers, ATickForAGoneMailboxIsDropped) {
  async::Runtime rt(2, 1);
  auto sys = actor::ActorSystem::create("test", rt.executor());
  std::optional<actor::Mailbox<sender::MdnsMsg>> mb(std::in_place, actor::next_actor_id());
  sender::schedule_timer(*sys, mb->ref(actor::Lane::Control), Duration(20ms), 1);
  mb.reset();
  EXPECT_TRUE(eventually([&] { return sys->live() == 0; }));
}

}  // namespace
}  // namespace tarv::mdns
