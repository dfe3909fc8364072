/*
 * Keeps a table of addresses and a table of listeners under one mutex. add() and remove() change
 * the addresses first and then, with the lock released, tell the listeners through notify(), so a
 * listener that looks up finds the change already made.
 */
#include "platform/quic/address_lookup.h"

namespace tarv::quic {

void StaticAddressLookup::add(EndpointAddr endpoint) {
  {
    std::lock_guard lock(mu_);
    known_[endpoint.id] = endpoint.addresses;
  }
  notify({DiscoveryEvent::Kind::Discovered, std::move(endpoint), {}});
}

void StaticAddressLookup::remove(const EndpointId& id) {
  {
    std::lock_guard lock(mu_);
    if (known_.erase(id) == 0) return;
  }
  notify({DiscoveryEvent::Kind::Expired, {id, {}}, {}});
}

std::vector<asio::ip::udp::endpoint> StaticAddressLookup::addresses_of(const EndpointId& id) const {
  std::lock_guard lock(mu_);
  auto it = known_.find(id);
  return it == known_.end() ? std::vector<asio::ip::udp::endpoint>{} : it->second;
}

AddressLookup::Subscription StaticAddressLookup::subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  const auto key = next_listener_++;
  listeners_[key] = std::make_shared<Listener>(std::move(listener));
  // Held weakly, so a Subscription may outlive the lookup and then cancels nothing.
  std::weak_ptr<StaticAddressLookup> self = weak_from_this();
  return Subscription([self, key] {
    if (auto lookup = self.lock()) {
      std::lock_guard lock(lookup->mu_);
      lookup->listeners_.erase(key);
    }
  });
}

void StaticAddressLookup::notify(const DiscoveryEvent& event) {
  // The copied pointers keep a listener alive if it unsubscribes during its own call; one removed
  // meanwhile may still be called.
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, l] : listeners_) listeners.push_back(l);
  }
  // Called outside the lock, so a listener may look addresses up or unsubscribe.
  for (auto& l : listeners) (*l)(event);
}

}  // namespace tarv::quic
