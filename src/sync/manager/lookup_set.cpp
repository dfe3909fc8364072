#include "sync/manager/lookup_set.h"

namespace tarv::sync::manager {

namespace {
// Forwards to the subscriber's listener for as long as it is subscribed.
quic::AddressLookup::Listener forward(const std::shared_ptr<quic::AddressLookup::Listener>& listener) {
  return [weak = std::weak_ptr(listener)](const quic::DiscoveryEvent& event) {
    if (auto l = weak.lock()) (*l)(event);
  };
}
}  // namespace

void AddressLookupSet::add(std::shared_ptr<quic::AddressLookup> lookup) {
  if (!lookup) return;
  std::lock_guard lock(mu_);
  lookups_.push_back(lookup);
  // Members call listeners outside their own locks, and never ours: subscribing under our
  // lock cannot deadlock.
  for (auto& [key, s] : subscribers_) s.members.push_back(lookup->subscribe(forward(s.listener)));
}

std::size_t AddressLookupSet::size() const {
  std::lock_guard lock(mu_);
  return lookups_.size();
}

std::vector<asio::ip::udp::endpoint> AddressLookupSet::addresses_of(const quic::EndpointId& id) const {
  std::vector<std::shared_ptr<quic::AddressLookup>> lookups;
  {
    std::lock_guard lock(mu_);
    lookups = lookups_;
  }
  for (const auto& l : lookups)
    if (auto found = l->addresses_of(id); !found.empty()) return found;
  return {};
}

quic::AddressLookup::Subscription AddressLookupSet::subscribe(Listener listener) {
  std::lock_guard lock(mu_);
  const auto key = next_++;
  Subscriber& s = subscribers_[key];
  s.listener = std::make_shared<Listener>(std::move(listener));
  for (const auto& l : lookups_) s.members.push_back(l->subscribe(forward(s.listener)));
  std::weak_ptr<AddressLookupSet> self = weak_from_this();
  return Subscription([self, key] {
    if (auto set = self.lock()) set->unsubscribe(key);
  });
}

void AddressLookupSet::unsubscribe(std::uint64_t key) {
  Subscriber gone;
  {
    std::lock_guard lock(mu_);
    auto it = subscribers_.find(key);
    if (it == subscribers_.end()) return;
    gone = std::move(it->second);
    subscribers_.erase(it);
  }
  // `gone` unsubscribes from every member here, outside our lock.
}

}  // namespace tarv::sync::manager
