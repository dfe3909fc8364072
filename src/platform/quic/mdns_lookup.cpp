/*
 * Keeps a table of peers heard over mDNS and announces this endpoint through the same beacon. A
 * report runs from the beacon's callback into State::report, which decodes the peer id, updates
 * the table and calls the listeners only when something changed. The callback and the
 * subscriptions hold State weakly, so neither keeps it alive. State has its own locks, but the
 * setters and close() touch config_ and beacon_ outside them, so callers must not run those
 * concurrently.
 */
#include "platform/quic/mdns_lookup.h"

#include <map>
#include <mutex>

#include "platform/log/log.h"
#include "platform/mdns/beacon.h"

namespace tarv::quic {

namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
using Attributes = std::map<std::string, std::optional<std::string>>;
}  // namespace

// Takes five bits at a time from the top of the pending ones; bits already written stay in the
// buffer above them and are masked off by & 31. The 256 bits of a key give 51 full groups and one
// bit over, which is shifted left by 4, so the last letter is "a" (0) or "q" (16).
std::string mdns_peer_id(const EndpointId& id) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : id.bytes()) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// Reverses mdns_peer_id, taking capitals as well. Two characters bring 10 bits: the upper 8 become
// a byte and 2 wait for the next character. Refusing non-zero bits at the end leaves one spelling
// per key, letter case aside.
std::optional<EndpointId> endpoint_from_mdns_peer_id(std::string_view peer_id) {
  if (peer_id.size() != 52) return std::nullopt;
  EndpointId::Bytes bytes{};
  std::size_t n = 0;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : peer_id) {
    const auto pos = kAlphabet.find(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (pos == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      if (n == bytes.size()) return std::nullopt;
      bytes[n++] = static_cast<std::uint8_t>(buffer >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 characters carry 260 bits: 256 of key and 4 that must be zero.
  if (n != bytes.size() || (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return EndpointId(bytes);
}

// Lock order is delivery, then mu. Listeners run with delivery held, so a listener must not call
// subscribe(), which would wait for the same mutex on the same thread.
struct MdnsAddressLookup::State {
  EndpointId self;
  // Held over a report's change and its events, and over a new listener's replay of the
  // known peers, so that a listener hears each peer's events in the order they happened.
  std::mutex delivery;
  // Guards the two maps and the counter. It is released before a listener is called, so a listener
  // may look up addresses or drop a subscription.
  mutable std::mutex mu;
  struct Known {
    std::vector<asio::ip::udp::endpoint> addresses;
    Attributes attributes;
  };
  std::map<EndpointId, Known> known;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners;
  // Keys are not reused, so ending one subscription cannot remove another's listener.
  std::uint64_t next_listener = 0;

  void notify(const DiscoveryEvent& event) {
    // Shared copies keep a listener alive when it is unsubscribed during the calls; it may then
    // still receive this one event.
    std::vector<std::shared_ptr<Listener>> all;
    {
      std::lock_guard lock(mu);
      for (auto& [k, l] : listeners) all.push_back(l);
    }
    for (auto& l : all) (*l)(event);
  }

  // On discovery's own task: keep it short.
  void report(const std::string& peer_id, const mdns::Peer& peer) {
    auto id = endpoint_from_mdns_peer_id(peer_id);
    // Drops ids that are not a key in base32, and this endpoint's own announcement.
    if (!id || *id == self) return;
    std::lock_guard order(delivery);
    if (peer.is_expiry()) {
      {
        std::lock_guard lock(mu);
        // An expiry of a peer not in the table makes no event, so Expired is reported only for a
        // peer that was known.
        if (known.erase(*id) == 0) return;
      }
      notify({DiscoveryEvent::Kind::Expired, {*id, {}}, {}});
      return;
    }
    Known now;
    for (const auto& [addr, port] : peer.addrs) now.addresses.emplace_back(addr, port);
    now.attributes = peer.txt;
    {
      std::lock_guard lock(mu);
      auto it = known.find(*id);
      // Addresses compare in order, so the same ones in another order count as a change.
      if (it != known.end() && it->second.addresses == now.addresses && it->second.attributes == now.attributes)
        return;  // heard again, nothing new
      known[*id] = now;
    }
    notify({DiscoveryEvent::Kind::Discovered, {*id, now.addresses}, now.attributes});
  }
};

namespace {
// The beacon takes one port with its addresses: three endpoints, two on port 4000 and one on 5000,
// become two entries.
std::map<std::uint16_t, std::vector<asio::ip::address>> by_port(const std::vector<asio::ip::udp::endpoint>& addrs) {
  std::map<std::uint16_t, std::vector<asio::ip::address>> out;
  for (const auto& e : addrs) out[e.port()].push_back(e.address());
  return out;
}
}  // namespace

Result<std::shared_ptr<MdnsAddressLookup>> MdnsAddressLookup::create(MdnsLookupConfig config,
                                                                      asio::any_io_executor executor) {
  // The constructor is private, out of reach of std::make_shared.
  std::shared_ptr<MdnsAddressLookup> lookup(new MdnsAddressLookup());
  lookup->state_ = std::make_shared<State>();
  lookup->state_->self = config.public_key;
  // A report that arrives while the lookup goes away either holds State until it is done or finds
  // it gone and does nothing.
  std::weak_ptr<State> weak = lookup->state_;
  mdns::BeaconBuilder builder(config.service_word, mdns_peer_id(config.public_key));
  builder.with_callback([weak](const std::string& peer_id, const mdns::Peer& peer) {
    if (auto s = weak.lock()) s->report(peer_id, peer);
  });
  if (config.advertise)
    for (const auto& [port, addrs] : by_port(config.direct_addresses)) builder.with_addrs(port, addrs);
  auto handle = mdns::spawn(std::move(builder), executor);
  // The lookup dropped here has no beacon yet, so its destructor's close() returns at once.
  if (!handle) return fail(handle.error().to_string());
  lookup->beacon_ = std::make_unique<mdns::BeaconHandle>(std::move(*handle));
  lookup->config_ = std::move(config);
  // announce() reads beacon_ and config_, so both are set first. The builder already carried the
  // addresses; only a relay URL or user data needs this second pass.
  if (lookup->config_.advertise && (lookup->config_.relay_url || lookup->config_.user_data)) lookup->announce();
  return lookup;
}

MdnsAddressLookup::~MdnsAddressLookup() { close(); }

std::vector<asio::ip::udp::endpoint> MdnsAddressLookup::addresses_of(const EndpointId& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->known.find(id);
  // An empty result means either an unknown peer or one that announced no addresses; attributes_of
  // tells the two apart.
  return it == state_->known.end() ? std::vector<asio::ip::udp::endpoint>{} : it->second.addresses;
}

std::optional<Attributes> MdnsAddressLookup::attributes_of(const EndpointId& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->known.find(id);
  if (it == state_->known.end()) return std::nullopt;
  return it->second.attributes;
}

AddressLookup::Subscription MdnsAddressLookup::subscribe(Listener listener) {
  // A peer is announced again and again, but reported only when first heard or changed: a
  // listener that came later would never hear of the peers heard before it. It hears them
  // first, as discovered, then what comes after.
  std::lock_guard order(state_->delivery);
  auto shared = std::make_shared<Listener>(std::move(listener));
  std::vector<DiscoveryEvent> known;
  std::uint64_t key = 0;
  {
    std::lock_guard lock(state_->mu);
    key = state_->next_listener++;
    // Registering and copying the table under one lock, with delivery held, means a report either
    // is in the copy or waits until the replay is over: none is lost or heard twice.
    state_->listeners[key] = shared;
    for (const auto& [id, k] : state_->known)
      known.push_back({DiscoveryEvent::Kind::Discovered, {id, k.addresses}, k.attributes});
  }
  // Runs on the subscriber's thread, before subscribe() returns.
  for (const auto& event : known) (*shared)(event);
  std::weak_ptr<State> weak = state_;
  return Subscription([weak, key] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mu);
      s->listeners.erase(key);
    }
  });
}

void MdnsAddressLookup::announce() {
  if (!beacon_ || !config_.advertise) return;
  // Starts from nothing, so an address that left the configuration does not stay announced.
  beacon_->remove_all();
  for (const auto& [port, addrs] : by_port(config_.direct_addresses)) beacon_->add_addrs(port, addrs);
  const std::pair<const char*, const std::optional<std::string>*> attrs[] = {{"relay", &config_.relay_url},
                                                                             {"user-data", &config_.user_data}};
  for (const auto& [key, value] : attrs) {
    // Tests the optional, not the pointer: an unset value is skipped, while one set to an empty
    // string is still passed on.
    if (!*value) continue;
    if (auto ok = beacon_->set_txt_attribute(key, **value); !ok)
      log::warn("[QUIC] mdns_lookup: attribute not announced",
                {{"op", "mdns_attribute_refused"}, {"key", key}, {"error", mdns::to_string(ok.error())}});
  }
}

void MdnsAddressLookup::set_direct_addresses(std::vector<asio::ip::udp::endpoint> addresses) {
  // Stored even when not advertising or after close(); announce() then returns without sending it.
  config_.direct_addresses = std::move(addresses);
  announce();
}

void MdnsAddressLookup::set_relay_url(std::optional<std::string> url) {
  config_.relay_url = std::move(url);
  announce();
}

void MdnsAddressLookup::set_user_data(std::optional<std::string> data) {
  config_.user_data = std::move(data);
  announce();
}

void MdnsAddressLookup::close() {
  if (!beacon_) return;
  beacon_->remove_all();
  // Without a beacon, later calls to announce() and close() return early. The table is not
  // cleared, so lookups still answer with the peers last known.
  beacon_.reset();
}

}  // namespace tarv::quic
