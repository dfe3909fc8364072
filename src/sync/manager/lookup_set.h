// The endpoint's registry of address lookups: the endpoint is bound with one of these and
// the manager adds its lookups to it afterwards (the mDNS lookup needs the bound port
// before it can announce it). A dial asks every lookup in the order they were added and
// takes the addresses of the first that knows the peer; a subscriber hears the events of
// every lookup, those added after it subscribed included. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/quic/address_lookup.h"

namespace tarv::sync::manager {

class AddressLookupSet final : public quic::AddressLookup, public std::enable_shared_from_this<AddressLookupSet> {
 public:
  void add(std::shared_ptr<quic::AddressLookup> lookup);
  std::size_t size() const;

  std::vector<asio::ip::udp::endpoint> addresses_of(const quic::EndpointId& id) const override;
  Subscription subscribe(Listener listener) override;

 private:
  struct Subscriber {
    std::shared_ptr<Listener> listener;
    std::vector<Subscription> members;  // one per lookup of the set
  };
  void unsubscribe(std::uint64_t key);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<quic::AddressLookup>> lookups_;
  std::map<std::uint64_t, Subscriber> subscribers_;
  std::uint64_t next_ = 0;
};

}  // namespace tarv::sync::manager
