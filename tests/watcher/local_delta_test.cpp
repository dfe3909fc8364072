#include "watcher/local_delta.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace tarv::sync::manager {
namespace {
using namespace local_changes;

TEST(LocalChangeBroadcast, StructuralKeysAreRecognisedByTheirMarkerOnly) {
  struct Case {
    std::string key;
    bool structural;
  };
  const Case cases[] = {
      {"__file_created__notes/a.md", true},  {"__relay____file_created__notes/a.md", false},
      {"__file_update__notes/a.md", false},  {"__folder_created__", true},
      {"__folder_renamed__docs", true},      {"__file_deleted__a", true},
      {"__file_renamed__a", true},           {"__folder_deleted__d", true},
      {"notes/a.md", false},                 {"__awareness__a.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_structural_key(c.key), c.structural) << c.key;
}

TEST(LocalChangeBroadcast, RingStampsItemsAndDropsTheOldestPastCapacity) {
  auto sender = local_change_broadcast();
  DeltaReplayRing ring;
  auto rx = sender.subscribe();
  for (std::uint64_t i = 0; i < kReplayRingCapacity + 1; ++i) {
    std::string key = i % 2 ? "__file_deleted__f" + std::to_string(i) : "f" + std::to_string(i);
    auto r = record_and_send(sender, ring, LocalDelta{key, {1}, std::nullopt, std::nullopt});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1u);
  }
  EXPECT_EQ(ring.recorded_total, kReplayRingCapacity + 1);
  EXPECT_EQ(ring.dropped_total, 1u);
  EXPECT_EQ(ring.entries.size(), kReplayRingCapacity);
  EXPECT_EQ(ring.entries.front().key, "__file_deleted__f1");  // the item with seq 1
  EXPECT_EQ(ring.structural_total, kReplayRingCapacity / 2);

  // The receiver lags: it lost the oldest items and continues with consecutive stamps.
  auto first = rx.try_recv();
  EXPECT_GT(first.lagged, 0u);
  std::uint64_t last_seq = 0, last_structural = 0;
  bool have = false;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.value) break;
    if (have) {
      EXPECT_EQ(r.value->seq, last_seq + 1);
      EXPECT_GE(r.value->structural_before, last_structural);
    }
    last_seq = r.value->seq;
    last_structural = r.value->structural_before;
    have = true;
  }
  EXPECT_EQ(last_seq, kReplayRingCapacity);
}

TEST(LocalChangeBroadcast, AnItemNobodyReceivesIsStillRecordedAndLoggedAtTheRightLevel) {
  auto sender = local_change_broadcast();
  DeltaReplayRing ring;
  auto back = record_and_send(sender, ring, LocalDelta{"a.md", {1, 2}, "t", "peer"});
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), (LocalDelta{"a.md", {1, 2}, "t", "peer"}));
  EXPECT_EQ(ring.recorded_total, 1u);
  EXPECT_EQ(ring.entries.back(), (ReplayEntry{"a.md", "peer"}));

  log::Capture capture;
  broadcast_delta(sender, ring, "__folder_renamed__docs", {}, std::nullopt);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, "[SYNC] no peers attached, delta not broadcast");
  EXPECT_EQ(records[0].field("key"), "__folder_renamed__docs");
  EXPECT_EQ(ring.structural_total, 1u);

  auto rx = sender.subscribe();
  broadcast_delta(sender, ring, "b.md", {7}, "trace");
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->seq, 2u);
  EXPECT_EQ(got.value->structural_before, 1u);
  EXPECT_EQ(got.value->delta, (LocalDelta{"b.md", {7}, "trace", std::nullopt}));
  EXPECT_EQ(capture.records().size(), 1u);
}

}  // namespace
}  // namespace tarv::sync::manager
