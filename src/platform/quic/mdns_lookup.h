// The endpoint's address lookup over mDNS discovery: announces this endpoint's direct
// addresses on the local networks under a fixed service word and learns the addresses of
// the endpoints that announce themselves the same way. Peers appear as Discovered events
// (when first heard, and again when what they announce changes) and leave as Expired
// events when they fall silent. A new subscriber first hears every peer known already as
// Discovered, so a peer heard before anyone listened is not missed for good. Closing (or dropping) the lookup withdraws the
// announcement and stops discovery.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/quic/address_lookup.h"
#include "platform/util/result.h"

namespace tarv::mdns {
class BeaconHandle;
}

namespace tarv::quic {

struct MdnsLookupConfig {
  // Devices find each other only under the same word.
  std::string service_word = "qpeers";
  bool advertise = true;
  EndpointId public_key;
  // Announced when advertising, grouped by port.
  std::vector<asio::ip::udp::endpoint> direct_addresses;
  std::optional<std::string> relay_url;
  std::optional<std::string> user_data;
};

class MdnsAddressLookup final : public AddressLookup {
 public:
  // Starts discovery at once on `executor`; fails with discovery's own error text (for
  // instance "Cannot bind to IPv4 or IPv6").
  static Result<std::shared_ptr<MdnsAddressLookup>> create(MdnsLookupConfig config, asio::any_io_executor executor);
  ~MdnsAddressLookup() override;

  std::vector<asio::ip::udp::endpoint> addresses_of(const EndpointId& id) const override;
  Subscription subscribe(Listener listener) override;
  // The TXT attributes the peer announced, or nothing when it is not known.
  std::optional<std::map<std::string, std::optional<std::string>>> attributes_of(const EndpointId& id) const;

  // The endpoint's direct addresses changed: announce these instead, with the relay URL and
  // user data as attributes. A refused attribute is logged.
  void set_direct_addresses(std::vector<asio::ip::udp::endpoint> addresses);
  void set_relay_url(std::optional<std::string> url);
  void set_user_data(std::optional<std::string> data);
  // Withdraws the announcement and stops discovery; later calls do nothing.
  void close();

  struct State;

 private:
  MdnsAddressLookup() = default;
  void announce();

  std::shared_ptr<State> state_;
  std::unique_ptr<mdns::BeaconHandle> beacon_;
  MdnsLookupConfig config_;
};

// The peer id under which an endpoint announces itself: its key in RFC 4648 base32 without
// padding, in small letters (52 characters).
std::string mdns_peer_id(const EndpointId& id);
std::optional<EndpointId> endpoint_from_mdns_peer_id(std::string_view peer_id);

}  // namespace tarv::quic
