// A peer's subscription to the space's local changes, and what it makes of a lag report:
// the files a lag lost, named from the replay ring's keys.
#include "sync/manager/file_sync/feed.h"

#include <algorithm>
#include <set>

#include "sync/manager/file_sync/stream.h"
#include "watcher/local_changes.h"

namespace tarv::sync::manager::file_sync {
namespace stream {

// Turns ring keys into the files to bring up to date, each target once and in the order first
// lost. Keys for an edit of a.md, a file update of a.md and an opaque update of b.bin give (false,
// a.md) and (true, b.bin).
std::vector<std::pair<bool, std::string>> lost_delta_targets(const std::vector<std::string>& keys) {
  using Kind = watcher::DeltaKey::Kind;
  std::vector<std::pair<bool, std::string>> out;
  std::set<std::pair<bool, std::string>> seen;
  for (const auto& text : keys) {
    const auto key = watcher::DeltaKey::parse(text);
    if (!key || key->path.empty()) continue;
    std::pair<bool, std::string> target;
    if (key->kind == Kind::Edit || key->kind == Kind::FileUpdate) {
      target = {false, key->path};
    } else if (key->kind == Kind::OpaqueUpdate) {
      target = {true, key->path};
    } else {
      // Other kinds name no file content to send again; next() has already answered StructuralLost
      // when the range held a structural one.
      continue;
    }
    if (!seen.insert(target).second) continue;
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace stream

LocalDeltaFeed subscribe_local_changes(watcher::LocalChangeSender& sender, const watcher::SharedReplayRing& ring,
                                      std::string peer) {
  // Subscribing and reading the counts under one lock leaves no gap: a change is either counted in
  // the totals or delivered to the receiver, never both or neither. The totals thus become the
  // numbers the first item is expected to carry.
  std::lock_guard lock(ring->mu);
  return LocalDeltaFeed{sender.subscribe(), ring, std::move(peer), ring->recorded_total, ring->structural_total, 0,
                        std::nullopt};
}

asio::awaitable<LocalDeltaFeed::Outcome> LocalDeltaFeed::next() {
  // The item that arrived after a lag was put aside so that the lag could be reported first. It is
  // handed out now, before anything newer, and the counters already include it.
  if (stashed) {
    watcher::StampedDelta item = std::move(*stashed);
    stashed.reset();
    co_return Item{std::move(item)};
  }
  watcher::StampedDelta item;
  // Each round either returns or takes a lag report; lag reports never come twice in a row.
  for (int round = 0;; ++round) {
    auto op = receiver.recv();
    auto got = co_await std::move(op);
    if (got.closed) co_return Closed{};
    if (!got.value) {
      lag += got.lagged;
      continue;
    }
    item = std::move(*got.value);
    break;
  }
  // Structural changes recorded before this item, less those this feed knew of: with 3 expected
  // and 5 in the item, 2 were missed. The comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t missed_structural =
      item.structural_before > expected_structural ? item.structural_before - expected_structural : 0;
  expected_structural = item.structural_before + (watcher::local_changes::is_structural_key(item.delta.key) ? 1 : 0);
  // The old value is kept because it is the sequence number of the first lost item, where the
  // search in the ring starts.
  const std::uint64_t old_expected = expected_seq;
  expected_seq = item.seq + 1;
  const std::uint64_t skipped = std::exchange(lag, 0);
  if (skipped == 0) co_return Item{std::move(item)};
  const std::uint64_t item_seq = item.seq;
  stashed = std::move(item);
  // Answered from the counts alone, without the ring, so it holds even when the ring has dropped
  // the keys.
  if (missed_structural > 0) co_return StructuralLost{skipped, missed_structural};
  std::vector<std::string> keys;
  {
    std::lock_guard lock(ring->mu);
    // The ring's first entry has sequence number dropped_total, so a loss that began earlier can't
    // be fully named. With 100 expected, 90 dropped and item 105 received, `from` is 10 and `to`
    // is 15, which names items 100 to 104; the received item itself is left out.
    if (old_expected < ring->dropped_total) co_return LagUnnameable{skipped};
    const std::uint64_t from = old_expected - ring->dropped_total;
    const std::uint64_t to = std::min<std::uint64_t>(item_seq > ring->dropped_total ? item_seq - ring->dropped_total : 0,
                                                     ring->entries.size());
    for (std::uint64_t i = from; i < to; ++i) keys.push_back(ring->entries[i].key);
  }
  // A structural change relayed from another peer is lost as surely as one of ours.
  std::uint64_t structural = 0;
  for (const auto& k : keys) {
    const auto key = watcher::DeltaKey::parse(k);
    if (key && key->structural_kind()) ++structural;
  }
  if (structural > 0) co_return StructuralLost{skipped, structural};
  co_return LagRecoverable{skipped, stream::lost_delta_targets(keys)};
}

}  // namespace tarv::sync::manager::file_sync
