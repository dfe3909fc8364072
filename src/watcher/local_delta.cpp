/*
 * Stamps local changes, notes their keys in the replay ring and hands them to the broadcast's
 * receivers, then logs those that reached nobody. Single items pass through record_and_send and
 * batches through broadcast_deltas, and both leave the counters to record_locked. Recording does
 * not depend on delivery, so an item without receivers still uses up a sequence number. Logging
 * waits until the ring's lock is released.
 */
#include "watcher/local_delta.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "watcher/delta_key.h"

namespace tarv::watcher::local_changes {

// A key that does not parse counts as not structural and leaves structural_total alone.
bool is_structural_key(std::string_view key) {
  const auto parsed = watcher::DeltaKey::parse(key);
  return parsed && !parsed->relayed && parsed->structural_kind();
}

namespace {

// Awareness goes to whoever is attached now; nobody attached is no failure.
bool is_awareness(std::string_view key) {
  const auto parsed = watcher::DeltaKey::parse(key);
  return parsed && !parsed->relayed && parsed->kind == watcher::DeltaKey::Kind::Awareness;
}

// Caller holds ring.mu. The stamp of the item recorded now.
StampedDelta record_locked(DeltaReplayRing& ring, LocalDelta delta) {
  // Read before the increment so that an item never counts itself: at a total of 3, a structural
  // item is stamped 3 and leaves 4.
  const std::uint64_t structural_before = ring.structural_total;
  const std::uint64_t seq = ring.recorded_total;
  if (is_structural_key(delta.key)) ++ring.structural_total;
  ring.entries.push_back(ReplayEntry{delta.key, delta.origin_peer});
  ++ring.recorded_total;
  // Each drop moves dropped_total along with the front entry: at capacity 4096, recording seq 4096
  // drops seq 0 and the front becomes seq 1.
  while (ring.entries.size() > ring.capacity) {
    ring.entries.pop_front();
    ++ring.dropped_total;
  }
  return StampedDelta{std::move(delta), structural_before, seq};
}

}  // namespace

std::expected<std::size_t, LocalDelta> record_and_send(LocalChangeSender& sender,
                                                       DeltaReplayRing& ring, LocalDelta delta) {
  std::lock_guard lock(ring.mu);
  // Checked before delta is moved, so the caller gets it back with its payload.
  if (sender.receiver_count() == 0) {
    (void)record_locked(ring, LocalDelta{delta.key, {}, delta.trace_id, delta.origin_peer});
    return std::unexpected(std::move(delta));
  }
  LocalDelta key_fields{delta.key, {}, delta.trace_id, delta.origin_peer};
  std::size_t receivers = sender.send(record_locked(ring, std::move(delta)));
  if (receivers == 0) return std::unexpected(std::move(key_fields));
  return receivers;
}

namespace {

void report_unsent(std::size_t counted, const std::string& key) {
  if (counted == 0 || is_awareness(key)) {
    log::debug("[SYNC] no peers attached, delta not broadcast", {{"op", "delta_without_peers"}, {"key", key}});
    return;
  }
  log::error(fmt::format("[SYNC] a local change did not reach {} attached peer(s): channel closed", counted),
             {{"op", "delta_broadcast_failed"}, {"key", key}, {"receivers", counted}});
}

}  // namespace

void broadcast_deltas(LocalChangeSender& sender, DeltaReplayRing& ring, std::vector<LocalDelta> deltas) {
  if (deltas.empty()) return;
  // Taken before the lock, so receivers may come or go before the send. It picks the log level and
  // message; send_all's result decides whether keys are reported.
  const std::size_t counted = sender.receiver_count();
  std::vector<std::string> unsent;
  {
    std::lock_guard lock(ring.mu);
    std::vector<StampedDelta> stamped;
    stamped.reserve(deltas.size());
    for (auto& d : deltas) stamped.push_back(record_locked(ring, std::move(d)));
    if (sender.send_all(stamped) == 0)
      for (const auto& d : stamped) unsent.push_back(d.delta.key);
  }
  for (const auto& key : unsent) report_unsent(counted, key);
}

void broadcast_delta(LocalChangeSender& sender, DeltaReplayRing& ring, std::string key,
                     std::vector<std::uint8_t> payload, std::optional<std::string> trace_id) {
  const std::size_t counted = sender.receiver_count();
  const bool awareness = is_awareness(key);
  // The key is moved into the delta below, and the log lines still need it.
  std::string key_copy = key;
  auto sent = record_and_send(sender, ring,
                              LocalDelta{std::move(key), std::move(payload), std::move(trace_id), std::nullopt});
  if (sent) return;
  if (counted == 0 || awareness) {
    log::debug("[SYNC] no peers attached, delta not broadcast", {{"op", "delta_without_peers"}, {"key", key_copy}});
    return;
  }
  log::error(fmt::format("[SYNC] a local change did not reach {} attached peer(s): channel closed", counted),
             {{"op", "delta_broadcast_failed"}, {"key", key_copy}, {"receivers", counted}});
}

}  // namespace tarv::watcher::local_changes
