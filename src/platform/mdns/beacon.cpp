/*
 * Turns a BeaconBuilder into running mDNS discovery and gives its owner a handle to change or end
 * it. spawn picks the IPv4 interfaces, opens the sockets and checks the names, and only then
 * creates an actor system whose root is the guardian. The handle's operations become guardian
 * messages, while stop tears down the guardian and then the system.
 */
#include "platform/mdns/beacon.h"

#include <fmt/format.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

namespace tarv::mdns {
namespace {
constexpr std::string_view kTarget = "mdns_beacon";
}

BeaconBuilder::BeaconBuilder(std::string n, std::string id) : name(std::move(n)), peer_id(std::move(id)) {}

// The entry is keyed by peer_id as it stands at this call, and last_seen is set only when the
// entry is new. Repeated calls add up, since each appends before normalizing.
BeaconBuilder& BeaconBuilder::with_addrs(std::uint16_t port, const std::vector<asio::ip::address>& addrs) {
  auto [it, inserted] = record.try_emplace(peer_id);
  if (inserted) it->second.last_seen = steady_clock().now();
  for (const auto& a : addrs) it->second.addrs.emplace_back(a, port);
  normalize_addrs(it->second.addrs);
  return *this;
}

BeaconBuilder& BeaconBuilder::with_callback(PeerCallback cb) {
  callback = std::move(cb);
  return *this;
}

std::vector<InterfaceAddr> list_interfaces() {
  std::vector<InterfaceAddr> out;
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // getifaddrs lists one entry per address, so an interface with two IPv4 addresses appears
    // twice; ifa_addr may be null.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.push_back(InterfaceAddr{i->ifa_name ? i->ifa_name : "", asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)),
                                (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(all);
  return out;
}

std::vector<asio::ip::address_v4> usable_interface_addrs(const std::vector<InterfaceAddr>& interfaces) {
  std::vector<asio::ip::address_v4> out;
  for (const auto& i : interfaces) {
    if (!i.up || i.loopback) continue;
    const auto b = i.addr.to_bytes();
    if (i.addr.is_unspecified() || b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    out.push_back(i.addr);
  }
  // std::unique removes only adjacent repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<BeaconHandle, BeaconError> spawn(BeaconBuilder builder, asio::any_io_executor executor) {
  // Addresses set in the builder are used as given, without the filter or the sort.
  std::vector<asio::ip::address_v4> interfaces =
      builder.interfaces.empty() ? usable_interface_addrs(list_interfaces()) : builder.interfaces;
  std::string listed;
  for (const auto& a : interfaces) listed += (listed.empty() ? "" : ", ") + a.to_string();
  detail::log(log::Level::Debug, kTarget, "interfaces", "mDNS IPv4 interfaces",
              log::Field("interfaces", "[" + listed + "]"));

  auto sockets = Sockets::create(executor, builder.ip_class, interfaces);
  if (!sockets) return std::unexpected(BeaconError{BeaconError::Sockets{sockets.error()}});
  detail::log(log::Level::Trace, kTarget, "sockets_created", "created new sockets",
              log::Field("sockets", sockets->debug_string()));

  auto service = check_names(builder.name, builder.protocol, builder.peer_id);
  if (!service) return std::unexpected(service.error());

  auto runtime = actor::ActorSystem::create("mdns-beacon", executor);
  const actor::ActorId guardian_id = actor::next_actor_id();
  actor::Mailbox<guardian::Event> mailbox(guardian_id);
  // The canceller and the reference below must be taken before the mailbox moves into
  // guardian::run.
  runtime->at_shutdown(mailbox.canceller());

  BeaconHandle handle;
  handle.guardian_ = mailbox.ref(actor::Lane::Control);
  handle.slot_ = std::make_shared<BeaconHandle::RuntimeSlot>();
  handle.slot_->runtime = runtime;
  guardian::Start start{
      sender::SenderSettings{builder.peer_id, std::move(builder.record), builder.cadence, builder.response_rate},
      std::move(builder.callback), std::move(*sockets), std::move(*service)};
  handle.guardian_task_ =
      runtime->spawn_actor(guardian_id, "guardian", guardian::run(runtime, std::move(mailbox), std::move(start)));
  return handle;
}

// Stopping first keeps the old discovery from running on without a handle. The move empties
// o.slot_, so o's destructor does nothing.
BeaconHandle& BeaconHandle::operator=(BeaconHandle&& o) noexcept {
  if (this != &o) {
    stop();
    guardian_task_ = std::move(o.guardian_task_);
    guardian_ = std::move(o.guardian_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

BeaconHandle::~BeaconHandle() { stop(); }

// An empty slot_ marks a handle that was moved from or already stopped, which makes a second call
// harmless.
void BeaconHandle::stop() {
  if (!slot_) return;
  // The guardian first, then everything it started, timers included.
  guardian_task_.abort();
  guardian_task_ = {};
  std::shared_ptr<actor::ActorSystem> runtime;
  {
    std::unique_lock lock(slot_->mu);
    // Moved out under the lock, so that shutdown runs without holding it.
    runtime = std::move(slot_->runtime);
  }
  if (runtime) runtime->shutdown();
  guardian_.reset();
  runtime.reset();
  slot_.reset();
}

void BeaconHandle::send(guardian::Input change) {
  if (!guardian_) return;
  // Never waits: a change that cannot be queued is logged and lost, and the caller is not told.
  auto sent = guardian_.try_send(guardian::Event{std::move(change)});
  if (!sent)
    detail::log(log::Level::Warn, kTarget, "own_record_dropped",
                sent.error() == actor::SendError::Full ? "own record change dropped: the guardian's mailbox is full"
                                                       : "own record change dropped: discovery has ended");
}

void BeaconHandle::remove_all() { send(sender::RemoveAll{}); }

void BeaconHandle::add_addrs(std::uint16_t port, std::vector<asio::ip::address> addrs) {
  send(sender::AddAddrs{port, std::move(addrs)});
}

std::expected<void, TxtAttributeError> BeaconHandle::set_txt_attribute(std::string key, std::optional<std::string> value) {
  // Checked before queueing, so a bad attribute reaches the caller as an error; success does not
  // mean the change was delivered.
  if (auto ok = check_txt_attribute(key, value); !ok) return ok;
  send(sender::SetTxt{std::move(key), std::move(value)});
  return {};
}

}  // namespace tarv::mdns
