// The process-wide broadcast of CRDT updates that the engine writes by itself (board
// conflict records, conflict resolutions, merges of a peer's board copy). These have no
// file-system event behind them, so the watcher never sees them; the sync manager's
// forwarder subscribes and passes them on to peers. Publishing never blocks and costs
// one check while nobody listens; a subscriber more than 256 items behind loses the
// oldest and is told how many.
// Threads: publish and subscribe from any thread; a subscription belongs to its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channel.h"

namespace tarv::crdt::own_writes {

inline constexpr std::size_t kCapacity = 256;

struct OwnWrite {
  std::string path;                  // the file's full path, as its actor holds it
  std::vector<std::uint8_t> update;  // a version-1 update; may be empty
  bool conflicts_changed = false;
};

// The one sender, created on first use and never replaced or closed.
async::BroadcastSender<OwnWrite>& channel();

// Drops the item when the path is absent, or when there is no update and no conflict change.
void publish(const std::optional<std::string>& path, std::vector<std::uint8_t> update,
             bool conflicts_changed);

}  // namespace tarv::crdt::own_writes
