// The updater's table on a virtual clock: reports, counts and expiry.
#include "platform/mdns/updater.h"

#include <gtest/gtest.h>

namespace tarv::mdns::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterTiming, TickIntervalAndExpiryAge) {
  EXPECT_EQ(tick_interval(700ms).count(), 864'236'423);
  EXPECT_EQ(tick_interval(1s).count(), 1'234'623'462);  // 12345 / 9999 s
  EXPECT_EQ(tick_interval(3s + 1ns).count(), (3'000'000'001LL * 12345) / 9999);
  struct Case {
    std::size_t n;
    Duration want;
  };
  const Case cases[] = {{1, 2100ms}, {2, 2100ms}, {3, 3150ms}, {4, 4200ms}, {10, 10500ms}};
  for (const auto& c : cases) {
    const auto got = expiry_age(700ms, 2.5f, c.n);
    EXPECT_LT(std::chrono::abs(got - c.want), 2us) << c.n << ": " << got.count();
  }
}

struct Harness {
  std::vector<std::pair<std::string, Peer>> calls;
  std::vector<std::uint64_t> counts;
  UpdaterCore core{700ms, 2.5f, [this](const std::string& id, const Peer& p) { calls.emplace_back(id, p); }};
  VirtualClock clock;
  Harness() { core.subscribe({actor::ActorId{5}, [this](std::uint64_t n) { counts.push_back(n); }}); }
  Peer peer(Duration ago = Duration(0)) {
    Peer p;
    p.addrs = {{asio::ip::make_address("192.0.2.9"), 7}};
    p.last_seen = clock.now() - ago;
    return p;
  }
};

TEST(UpdaterCore, ReportsAndCounts) {
  Harness h;
  h.core.peers({});
  h.core.tick(h.clock.now());
  EXPECT_TRUE(h.calls.empty());
  EXPECT_TRUE(h.counts.empty());

  h.core.peers({{"b", h.peer()}});
  h.core.peers({{"b", h.peer()}});
  EXPECT_EQ(h.calls.size(), 2u);
  EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{1}));

  // Two new peers and a known one: three calls in id order, two rising counts.
  h.calls.clear();
  h.core.peers({{"c", h.peer()}, {"a", h.peer()}, {"b", h.peer()}});
  ASSERT_EQ(h.calls.size(), 3u);
  EXPECT_EQ(h.calls[0].first, "a");
  EXPECT_EQ(h.calls[1].first, "b");
  EXPECT_EQ(h.calls[2].first, "c");
  EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{1, 2, 3}));

  // The same subscriber twice still hears each count once.
  h.core.subscribe({actor::ActorId{5}, [](std::uint64_t) { FAIL() << "second subscription was kept"; }});
  EXPECT_EQ(h.core.subscribers(), 1u);
  h.core.tick(h.clock.now());
  EXPECT_EQ(h.counts.back(), 3u);
}

TEST(UpdaterCore, ExpiryAtTheAgeExactly) {
  const Duration age = expiry_age(700ms, 2.5f, 2);
  struct Case {
    const char* what;
    Duration ago;
    bool expires;
  };
  const Case cases[] = {
      {"exactly the age", age, true},
      {"one nanosecond less", age - 1ns, false},
      {"later than the tick's clock", -5s, false},
      {"long ago", 1h, true},
  };
  for (const auto& c : cases) {
    Harness h;
    // A fresh companion keeps the table at two, so the age stays the one computed above.
    h.core.peers({{"x", h.peer(c.ago)}, {"y", h.peer()}});
    h.calls.clear();
    h.counts.clear();
    h.core.tick(h.clock.now());
    const bool expired = !h.core.table().contains("x");
    EXPECT_EQ(expired, c.expires) << c.what;
    if (c.expires) {
      ASSERT_EQ(h.calls.size(), 1u) << c.what;
      EXPECT_EQ(h.calls[0].first, "x");
      EXPECT_TRUE(h.calls[0].second.is_expiry());
      EXPECT_EQ(h.calls[0].second.last_seen, h.clock.now() - c.ago);
      EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{1}));
    } else {
      EXPECT_TRUE(h.calls.empty()) << c.what;
      EXPECT_EQ(h.counts, (std::vector<std::uint64_t>{2})) << c.what;
    }
  }
}

TEST(UpdaterCore, ASilentPeerGoesWithinTheWindowAndTheLastCountIsZero) {
  // Ticks every tick_interval on the virtual clock: a lone peer last heard at 0 goes at the
  // first tick at or after 2.1 s, which is before 2.1 s + one interval.
  Harness h;
  h.core.peers({{"p", h.peer()}});
  const TimePoint heard = h.clock.now();
  const Duration interval = tick_interval(700ms);
  std::optional<Duration> gone;
  for (int i = 1; i <= 10 && !gone; ++i) {
    h.clock.advance(interval);
    h.core.tick(h.clock.now());
    if (!h.core.table().contains("p")) gone = h.clock.now() - heard;
  }
  ASSERT_TRUE(gone);
  EXPECT_GE(*gone, 2100ms);
  EXPECT_LT(*gone, 2100ms + interval);
  EXPECT_EQ(h.counts.back(), 0u);
  // With ten peers none goes before 10.5 s.
  Harness ten;
  PeerMap batch;
  for (int i = 0; i < 10; ++i) batch["p" + std::to_string(i)] = ten.peer();
  ten.core.peers(batch);
  ten.clock.advance(10400ms);
  ten.core.tick(ten.clock.now());
  EXPECT_EQ(ten.core.table().size(), 10u);
  ten.clock.advance(200ms);
  ten.core.tick(ten.clock.now());
  EXPECT_TRUE(ten.core.table().empty());
}

}  // namespace
}  // namespace tarv::mdns::updater
