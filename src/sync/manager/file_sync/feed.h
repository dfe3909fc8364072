// A peer's subscription to the space's local changes: taken by the space handshake before
// its manifest walk, so that no change made while the handshakes run is lost, and
// consumed by the peer's writer task. It counts what it has seen, so that after the
// broadcast overflowed it can tell what was lost from the replay ring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/async/channel.h"
#include "watcher/local_delta.h"

namespace tarv::sync::manager::file_sync {

struct LocalDeltaFeed {
  struct Item {
    watcher::StampedDelta item;
  };
  struct LagRecoverable {
    std::uint64_t skipped = 0;
    std::vector<std::pair<bool, std::string>> targets;  // (kept whole, relative path)
  };
  struct LagUnnameable {
    std::uint64_t skipped = 0;
  };
  struct StructuralLost {
    std::uint64_t skipped = 0;
    std::uint64_t missed = 0;
  };
  struct Closed {};
  using Outcome = std::variant<Item, LagRecoverable, LagUnnameable, StructuralLost, Closed>;

  async::BroadcastReceiver<watcher::StampedDelta> receiver;
  watcher::SharedReplayRing ring;
  std::string peer;
  std::uint64_t expected_seq = 0;
  std::uint64_t expected_structural = 0;
  std::uint64_t lag = 0;
  std::optional<watcher::StampedDelta> stashed;

  // The next item, or what a lag report means for this peer.
  asio::awaitable<Outcome> next();
};

// A receiver at the current end of the broadcast, with the ring's counts taken under the
// ring's lock (the lock every producer holds while it records and sends).
LocalDeltaFeed subscribe_local_changes(watcher::LocalChangeSender& sender, const watcher::SharedReplayRing& ring, std::string peer);

}  // namespace tarv::sync::manager::file_sync
