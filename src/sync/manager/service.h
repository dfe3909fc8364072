// The running sync manager of one process: what `tarv serve` and the command executor start
// for a space (or for no space, to wait for one offered by a peer) and stop again.
//
// SyncManager::start builds, in a fixed order, the QUIC endpoint with its address lookup
// (mDNS, or a static one for tests),
// one CRDT actor per file of the space, the local-change broadcast and its replay ring, the
// trusted-peer set, the shared state, the background tasks (accept, discovery, reconnect,
// own-writes forwarder), the relay router and the space's watcher. stop() forgets the
// anti-loop credits of every path of the space, closes the endpoint, shuts the actors down
// and ends every task the manager started; a second stop is refused.
//
// The peer operations are the executor's sync and peer commands; each reply is the text the
// user sees, an error its text.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/address_lookup.h"
#include "platform/quic/mdns_lookup.h"
#include "platform/util/result.h"
#include "sync/manager/relay_router.h"
#include "sync/manager/state.h"
#include "sync/manager/tasks.h"

namespace tarv::sync::manager {

struct StartOptions {
  std::string space_id;
  std::string space_name;
  std::filesystem::path space_path;  // empty: no space
  std::string device_name;
  std::filesystem::path data_dir;
  std::optional<std::string> relay_url;  // none: the default relay service
  std::shared_ptr<workspace::EventSink> event_sink;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  asio::any_io_executor executor;

  // Where the endpoint binds; 0.0.0.0 on an ephemeral port by default.
  asio::ip::udp::endpoint bind_address{asio::ip::address_v4::any(), 0};
  // How peers are found and dialled by id. Mdns (the product's way): the endpoint's mDNS
  // lookup announces this device and hears its peers on the local networks. Static: a
  // lookup of the manager's own, fed through SyncManager::add_peer_address, for tests on
  // 127.0.0.1 that must not send multicast on the host's networks.
  enum class Discovery { Mdns, Static };
  Discovery discovery = Discovery::Mdns;
  // Devices find each other only under the same word; the default is every device's.
  std::string mdns_service_word = quic::MdnsLookupConfig{}.service_word;
  // A lookup asked before the manager's own ones (tests); none by default.
  std::shared_ptr<quic::AddressLookup> address_lookup;
  SessionSettings settings;
  ReconnectSchedule reconnect;
  AcceptLimits accept;
  RelaySettings relay = RelaySettings::from_environment();
  std::shared_ptr<FileSyncHooks> file_sync;  // none: the real file synchronisation
  Tier2Server tier2_server;                  // none: chunk connections are closed
  // The watcher's settle window (tests shorten it).
  std::chrono::milliseconds settle_window{300};
};

// The space a start without one resumes: of the spaces registered in `data_dir`, the one
// registered last whose configuration names another device as its origin (a space this
// device accepted from a peer). None when there is none. Blocking.
std::optional<std::filesystem::path> accepted_space_to_resume(const std::filesystem::path& data_dir);

struct PeerListEntry {
  std::string id;
  std::string name;
  bool connected = true;
};

struct DiscoveredPeerInfo {
  std::string peer_id;
  std::string short_name;
  std::optional<std::string> device_name;
};

class SyncManager : public std::enable_shared_from_this<SyncManager> {
 public:
  // The error text when the endpoint cannot be bound; nothing is left running then.
  static asio::awaitable<Result<std::shared_ptr<SyncManager>>> start(StartOptions options);

  ~SyncManager();

  // Ends everything the manager runs; "No active sync session" once stopped.
  asio::awaitable<Status> stop();
  bool stopped() const { return stopped_.load(); }

  asio::awaitable<SyncStatusSnapshot> status();
  // Waits, at most `limit`, until peers are taken: with a space, once the watcher's first
  // reconcile pass is done (or the watcher could not start); true when that happened.
  asio::awaitable<bool> wait_space_ready(std::chrono::milliseconds limit);
  std::string endpoint_id() const;
  // Where backups of the space's files are submitted to the relay router (a key with the
  // file's CRDT actor); none without a space or once stopped.
  std::optional<RelayCommandSender> relay_commands() const;
  // This endpoint's id with its bound address (loopback when bound to every interface).
  quic::EndpointAddr endpoint_addr() const;
  // Tells the static lookup where a peer is (announced like a discovery); only when the
  // manager was started with the static discovery.
  void add_peer_address(const quic::EndpointAddr& peer);
  void remove_peer_address(const quic::EndpointId& peer);

  // Dials a discovered peer (full id or unique prefix), pairs by PIN when untrusted and
  // starts the session; returns once the session runs.
  asio::awaitable<Status> connect(std::string peer);
  // "PIN accepted." / "PIN rejected."
  asio::awaitable<Result<std::string>> respond_to_pin(std::string peer, bool accepted);
  // "Space offer accepted. Downloading space…" / "Space offer rejected."
  asio::awaitable<Result<std::string>> respond_to_space_offer(std::string peer, bool accepted,
                                                              std::optional<std::string> target_path);
  // "Trust withdrawn from <peer>; it must pair again."
  asio::awaitable<Result<std::string>> revoke(std::string peer);
  // "Disconnected from <peer>." Ends the session and stops redials of the peer.
  asio::awaitable<Result<std::string>> disconnect(std::string peer);
  // The connected peers, in id order.
  asio::awaitable<std::vector<PeerListEntry>> peers();
  asio::awaitable<std::vector<DiscoveredPeerInfo>> discovered_peers();

  // The state the sessions share (tests and the executor's other commands read it).
  const SharedManager& state() const { return state_; }

  struct Impl;

 private:
  SyncManager() = default;
  SharedManager state_;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarv::sync::manager
