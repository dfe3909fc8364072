// The local-change broadcast of a space and its replay ring.
//
// Every change a space's peers must hear about is one LocalDelta on one broadcast of 256
// slots per space, stamped with its sequence number; the DeltaReplayRing remembers the
// keys of the last 4096 items so that a writer that fell behind can name what it missed.
// The ring's mutex is held across the send, so ring order, `seq` stamps and broadcast
// order agree for every producer. Lock order: ring, then the broadcast's own lock.
//
// Keys: a watcher::DeltaKey's text. An item whose key has a marker carries a complete
// encoded message as its payload; a plain path's payload is a CRDT update of that file.
// Threads: any thread sends and subscribes; the ring's mutex orders the producers.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/channel.h"

namespace tarv::watcher {

struct LocalDelta {
  std::string key;
  std::vector<std::uint8_t> payload;
  std::optional<std::string> trace_id;
  std::optional<std::string> origin_peer;
  bool operator==(const LocalDelta&) const = default;
};

struct StampedDelta {
  LocalDelta delta;
  std::uint64_t structural_before = 0;  // structural items recorded before this one
  std::uint64_t seq = 0;                // position in the space's channel, from 0
};

struct ReplayEntry {
  std::string key;
  std::optional<std::string> origin_peer;
  bool operator==(const ReplayEntry&) const = default;
};

inline constexpr std::size_t kLocalChangeSlots = 256;
inline constexpr std::uint64_t kReplayRingCapacity = 4096;

// Fields are read and written only under `mu`.
struct DeltaReplayRing {
  std::mutex mu;
  std::deque<ReplayEntry> entries;  // oldest first; entry i has seq dropped_total + i
  std::uint64_t structural_total = 0;
  std::uint64_t recorded_total = 0;
  std::uint64_t dropped_total = 0;
  std::uint64_t capacity = kReplayRingCapacity;
};

using LocalChangeSender = async::BroadcastSender<StampedDelta>;
using SharedReplayRing = std::shared_ptr<DeltaReplayRing>;

inline LocalChangeSender local_change_broadcast() {
  return async::broadcast<StampedDelta>(kLocalChangeSlots);
}

namespace local_changes {

// True when the key names a creation, deletion or rename of a file or folder made here; a
// relayed change is never counted as structural.
bool is_structural_key(std::string_view key);

// Records the item in the ring and sends it stamped. The number of receivers it was
// handed to, or the item back when nobody was subscribed. (Should every receiver go away
// between the count and the send, the item is gone and only its key fields come back.)
std::expected<std::size_t, LocalDelta> record_and_send(LocalChangeSender& sender,
                                                       DeltaReplayRing& ring, LocalDelta delta);

// record_and_send for a change made on this device (no origin peer), logging the case
// where it reached nobody.
void broadcast_delta(LocalChangeSender& sender, DeltaReplayRing& ring, std::string key,
                     std::vector<std::uint8_t> payload, std::optional<std::string> trace_id);

// broadcast_delta for several changes made on this device, in order: one hold of the
// ring's lock and one wake-up of the waiting receivers for all of them.
void broadcast_deltas(LocalChangeSender& sender, DeltaReplayRing& ring, std::vector<LocalDelta> deltas);

}  // namespace local_changes
}  // namespace tarv::watcher
