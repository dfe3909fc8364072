/*
 * Checks how a local change is stamped, remembered and sent. Each item gets a sequence number and
 * the count of structural items before it, goes into a bounded replay ring, and is then offered to
 * the subscribers. Recording doesn't depend on anyone listening, so the stamps keep counting while
 * no peer is attached. Sending several changes in one call must give the same stamps and ring
 * entries as sending them singly.
 */
#include "watcher/local_delta.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace tarv::watcher {
namespace {
using namespace local_changes;

// The marker counts only at the very start of the key, so a relayed creation is not structural. A
// history update is not either, though its key has a similar marker, while a folder marker counts
// even with no path after it.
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
  // Sends one item more than the ring holds, with stamps from 0 up to the capacity, so exactly the
  // item with stamp 0 is pushed out.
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
  // Odd stamps are the structural ones. With a capacity of 4, for example, stamps 0 to 4 would
  // include 1 and 3, which is half the capacity.
  EXPECT_EQ(ring.structural_total, kReplayRingCapacity / 2);

  // The receiver lags: it lost the oldest items and continues with consecutive stamps.
  auto first = rx.try_recv();
  EXPECT_GT(first.lagged, 0u);
  std::uint64_t last_seq = 0, last_structural = 0;
  bool have = false;
  for (;;) {
    auto r = rx.try_recv();
    if (!r.value) break;
    // The first stamp seen here depends on how much was lost, so checking for consecutive stamps
    // starts with the second.
    if (have) {
      EXPECT_EQ(r.value->seq, last_seq + 1);
      EXPECT_GE(r.value->structural_before, last_structural);
    }
    last_seq = r.value->seq;
    last_structural = r.value->structural_before;
    have = true;
  }
  // Stamps start at 0, so the newest item carries the capacity itself: lagging costs old items,
  // not the last one.
  EXPECT_EQ(last_seq, kReplayRingCapacity);
}

TEST(LocalChangeBroadcast, AnItemNobodyReceivesIsStillRecordedAndLoggedAtTheRightLevel) {
  auto sender = local_change_broadcast();
  DeltaReplayRing ring;
  auto back = record_and_send(sender, ring, LocalDelta{"a.md", {1, 2}, "t", "peer"});
  ASSERT_FALSE(back);
  // With no receiver, the item comes back whole as the error. The ring entry keeps the key and the
  // last field, but not the payload.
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

  // A late subscriber gets nothing sent earlier, but the stamps count it: two items came before,
  // one of them structural, hence 2 and 1.
  auto rx = sender.subscribe();
  broadcast_delta(sender, ring, "b.md", {7}, "trace");
  auto got = rx.try_recv();
  ASSERT_TRUE(got.value);
  EXPECT_EQ(got.value->seq, 2u);
  EXPECT_EQ(got.value->structural_before, 1u);
  EXPECT_EQ(got.value->delta, (LocalDelta{"b.md", {7}, "trace", std::nullopt}));
  // Still the one record from before: a delivered item logs nothing.
  EXPECT_EQ(capture.records().size(), 1u);
}

// Changes broadcast together are stamped, recorded and received exactly as the same
// changes broadcast one by one; with nobody subscribed each is still recorded and logged.
TEST(LocalChangeBroadcast, ChangesBroadcastTogetherMatchThemOneByOne) {
  const std::vector<LocalDelta> changes = {
      {"__file_created__a.md", {1}, "t", std::nullopt},
      {"__file_update__a.md", {2}, "t", std::nullopt},
      {"b.md", {3}, std::nullopt, std::nullopt},
      {"__file_deleted__c.md", {}, std::nullopt, std::nullopt},
  };
  auto one_sender = local_change_broadcast();
  auto all_sender = local_change_broadcast();
  DeltaReplayRing one_ring, all_ring;
  auto one_rx = one_sender.subscribe();
  auto all_rx = all_sender.subscribe();
  // An item sent beforehand makes the group start at stamp 1 with one structural item behind it,
  // so a group call that counted from zero would be caught.
  broadcast_delta(one_sender, one_ring, "__folder_renamed__x", {}, std::nullopt);
  broadcast_delta(all_sender, all_ring, "__folder_renamed__x", {}, std::nullopt);
  for (const auto& c : changes) broadcast_delta(one_sender, one_ring, c.key, c.payload, c.trace_id);
  broadcast_deltas(all_sender, all_ring, changes);
  EXPECT_EQ(all_ring.entries, one_ring.entries);
  EXPECT_EQ(all_ring.structural_total, one_ring.structural_total);
  EXPECT_EQ(all_ring.recorded_total, 5u);
  // Runs once more than there are changes, because the folder rename comes first.
  for (std::size_t i = 0; i <= changes.size(); ++i) {
    auto a = one_rx.try_recv();
    auto b = all_rx.try_recv();
    ASSERT_TRUE(a.value && b.value) << i;
    EXPECT_EQ(b.value->delta, a.value->delta);
    EXPECT_EQ(b.value->seq, a.value->seq);
    EXPECT_EQ(b.value->structural_before, a.value->structural_before);
  }
  EXPECT_TRUE(all_rx.try_recv().empty);

  auto nobody = local_change_broadcast();
  DeltaReplayRing ring;
  log::Capture capture;
  // Without subscribers the group is logged item by item, in order, not as one record for the
  // whole call.
  broadcast_deltas(nobody, ring, changes);
  EXPECT_EQ(ring.recorded_total, changes.size());
  auto records = capture.records();
  ASSERT_EQ(records.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(records[i].level, log::Level::Debug);
    EXPECT_EQ(records[i].field("key"), changes[i].key);
  }
}

}  // namespace
}  // namespace tarv::watcher
