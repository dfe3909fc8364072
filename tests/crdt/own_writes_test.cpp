/*
 * Checks which published writes a subscriber of the process-wide channel receives and how it
 * learns of lost ones. Items without a path, or with neither update bytes nor changed conflicts,
 * are not delivered.
 */
#include "crdt/own_writes.h"

#include <gtest/gtest.h>

namespace tarv::crdt::own_writes {
namespace {

// The channel is process-wide; each case uses paths of its own and drains what it reads.
TEST(OwnWrites, OnlyItemsPublishedAfterSubscribingArriveAndEmptyOnesAreDropped) {
  publish(std::string("/s/before.yxwb"), {1}, false);
  auto rx = channel().subscribe();
  publish(std::nullopt, {1}, true);
  publish(std::string("/s/a.yxwb"), {}, false);
  // The update is empty, but the changed conflicts alone make this worth delivering, so it is the
  // first item read below.
  publish(std::string("/s/a.yxwb"), {}, true);
  publish(std::string("/s/a.yxwb"), {7, 8}, false);

  auto first = rx.try_recv();
  ASSERT_TRUE(first.value);
  EXPECT_EQ(first.value->path, "/s/a.yxwb");
  EXPECT_TRUE(first.value->update.empty());
  EXPECT_TRUE(first.value->conflicts_changed);
  auto second = rx.try_recv();
  ASSERT_TRUE(second.value);
  EXPECT_EQ(second.value->update, (std::vector<std::uint8_t>{7, 8}));
  EXPECT_TRUE(rx.try_recv().empty);
}

TEST(OwnWrites, ASubscriberThatFallsBehindIsToldHowManyItMissed) {
  auto rx = channel().subscribe();
  // One more than the 256 kept for a slow reader, so item 0 is lost and reading resumes at 1. The
  // last item, 256, wraps to byte 0, as does the expected value.
  for (int i = 0; i < 257; ++i) publish(std::string("/s/lag.yxwb"), {static_cast<std::uint8_t>(i)}, false);
  auto lagged = rx.try_recv();
  EXPECT_EQ(lagged.lagged, 1u);
  std::size_t received = 0;
  for (auto r = rx.try_recv(); r.value; r = rx.try_recv()) {
    EXPECT_EQ(r.value->update.at(0), static_cast<std::uint8_t>(received + 1));
    ++received;
  }
  EXPECT_EQ(received, 256u);
}

}  // namespace
}  // namespace tarv::crdt::own_writes
