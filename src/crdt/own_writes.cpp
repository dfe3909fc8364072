#include "crdt/own_writes.h"

#include <utility>

namespace tarv::crdt::own_writes {

async::BroadcastSender<OwnWrite>& channel() {
  // The broadcast keeps no receiver of its own: until the forwarder subscribes, sends
  // are dropped at the receiver-count check.
  static async::BroadcastSender<OwnWrite>* sender =
      new async::BroadcastSender<OwnWrite>(async::broadcast<OwnWrite>(kCapacity));
  return *sender;
}

void publish(const std::optional<std::string>& path, std::vector<std::uint8_t> update,
             bool conflicts_changed) {
  if (!path) return;
  if (!conflicts_changed && update.empty()) return;
  channel().send(OwnWrite{*path, std::move(update), conflicts_changed});
}

}  // namespace tarv::crdt::own_writes
