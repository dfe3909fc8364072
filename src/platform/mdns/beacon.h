// mDNS discovery: announces this device's record (addresses and TXT attributes) under a
// service name on the local networks and reports every peer it hears, and every peer that
// fell silent, to a callback. Configure a BeaconBuilder, spawn() it on a running executor,
// and keep the BeaconHandle: its operations change the own record at run time; dropping it
// stops everything and closes every socket.
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/actor/actor.h"
#include "platform/mdns/guardian.h"
#include "platform/mdns/names.h"
#include "platform/mdns/peer.h"
#include "platform/mdns/socket.h"

namespace tarv::mdns {

struct BeaconBuilder {
  BeaconBuilder(std::string name, std::string peer_id);

  // Appends (address, port) for each address to the own record, kept sorted and unique.
  BeaconBuilder& with_addrs(std::uint16_t port, const std::vector<asio::ip::address>& addrs);
  BeaconBuilder& with_callback(PeerCallback cb);

  std::string name;
  std::string peer_id;
  Protocol protocol = Protocol::Udp;
  PeerMap record;  // the own record, under peer_id
  PeerCallback callback;
  Duration cadence = std::chrono::milliseconds(700);
  float response_rate = 2.5f;
  IpClass ip_class = IpClass::Auto;
  std::vector<asio::ip::address_v4> interfaces;  // empty: found by spawn
};

class BeaconHandle {
 public:
  BeaconHandle(BeaconHandle&&) noexcept = default;
  BeaconHandle& operator=(BeaconHandle&&) noexcept;
  ~BeaconHandle();

  // Each only queues a message; nothing is sent at once. Withdraws the whole own record.
  void remove_all();
  void add_addrs(std::uint16_t port, std::vector<asio::ip::address> addrs);
  std::expected<void, TxtAttributeError> set_txt_attribute(std::string key, std::optional<std::string> value);

 private:
  friend std::expected<BeaconHandle, BeaconError> spawn(BeaconBuilder, asio::any_io_executor);
  struct RuntimeSlot {
    std::shared_mutex mu;
    std::shared_ptr<actor::ActorSystem> runtime;
  };
  BeaconHandle() = default;
  void send(guardian::Input change);
  void stop();

  actor::TaskHandle guardian_task_;
  actor::ActorRef<guardian::Event> guardian_;
  std::shared_ptr<RuntimeSlot> slot_;
};

// Starts the package on `executor` (a running io_context's); see BeaconBuilder.
std::expected<BeaconHandle, BeaconError> spawn(BeaconBuilder builder, asio::any_io_executor executor);

struct InterfaceAddr {
  std::string name;
  asio::ip::address_v4 addr;
  bool up = false;
  bool loopback = false;
};
// The system's interfaces with their IPv4 addresses, in the system's order.
std::vector<InterfaceAddr> list_interfaces();
// The addresses spawn opens a socket for: of interfaces that are up and not loopback, not
// 0.0.0.0, 127/8 or 169.254/16; ascending, without repeats.
std::vector<asio::ip::address_v4> usable_interface_addrs(const std::vector<InterfaceAddr>& interfaces);

}  // namespace tarv::mdns
