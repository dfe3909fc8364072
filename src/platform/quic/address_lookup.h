// Where an endpoint can be reached. Dialling by id asks the endpoint's AddressLookup for
// the peer's UDP addresses. The static lookup holds addresses it was told; a discovery
// service (mDNS) implements the same interface and tells subscribers which endpoints
// appeared and which expired. Thread-safe.
#pragma once

#include <asio/ip/udp.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/identity.h"

namespace tarv::quic {

struct EndpointAddr {
  EndpointId id;
  std::vector<asio::ip::udp::endpoint> addresses;
};

struct DiscoveryEvent {
  enum class Kind { Discovered, Expired };
  Kind kind;
  EndpointAddr endpoint;  // Expired: only the id is meaningful
  // What a discovery service learned beside the addresses (mDNS: the TXT attributes).
  std::map<std::string, std::optional<std::string>> attributes = {};
};

class AddressLookup {
 public:
  using Listener = std::function<void(const DiscoveryEvent&)>;

  // Unsubscribes when dropped.
  class Subscription {
   public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        cancel_ = std::exchange(other.cancel_, nullptr);
      }
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (cancel_) std::exchange(cancel_, nullptr)();
    }

   private:
    std::function<void()> cancel_;
  };

  virtual ~AddressLookup() = default;
  // Empty when nothing is known of `id`.
  virtual std::vector<asio::ip::udp::endpoint> addresses_of(const EndpointId& id) const = 0;
  // `listener` is called, on the thread that learned it, for each later event.
  virtual Subscription subscribe(Listener listener) = 0;
};

// Addresses given by the program itself (configuration, tests, a discovery service that
// feeds it).
class StaticAddressLookup final : public AddressLookup, public std::enable_shared_from_this<StaticAddressLookup> {
 public:
  // Replaces what was known of the endpoint, and tells subscribers it was discovered.
  void add(EndpointAddr endpoint);
  // Forgets the endpoint, and tells subscribers it expired; nothing when it was unknown.
  void remove(const EndpointId& id);

  std::vector<asio::ip::udp::endpoint> addresses_of(const EndpointId& id) const override;
  Subscription subscribe(Listener listener) override;

 private:
  void notify(const DiscoveryEvent& event);

  mutable std::mutex mu_;
  std::map<EndpointId, std::vector<asio::ip::udp::endpoint>> known_;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_;
  std::uint64_t next_listener_ = 0;
};

}  // namespace tarv::quic
