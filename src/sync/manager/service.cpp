#include "sync/manager/service.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "crdt/board_format.h"
#include "crdt/own_writes.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/mdns/beacon.h"
#include "sync/manager/commands.h"
#include "sync/manager/file_sync/file_sync.h"
#include "sync/manager/file_sync/receipts.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/probe.h"
#include "sync/manager/helpers/trusted_peers.h"
#include "sync/manager/lookup_set.h"
#include "sync/manager/peer_session/lifecycle.h"
#include "sync/manager/space_load.h"
#include "sync/manager/tasks.h"
#include "watcher/engine.h"
#include "watcher/local_changes.h"
#include "watcher/local_watcher.h"
#include "workspace/endpoint_key.h"
#include "workspace/manifest.h"
#include "workspace/registry.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager {

// The tasks the manager started, each with its abort handle, and a count of those still
// running so that stop can wait until every one has ended.
struct SyncManager::Impl {
  StartOptions options;
  std::shared_ptr<quic::StaticAddressLookup> static_lookup;  // only with the static discovery
  std::shared_ptr<quic::MdnsAddressLookup> mdns_lookup;      // only with mDNS; closed by stop
  std::shared_ptr<TaskCounter> running = std::make_shared<TaskCounter>();
  std::vector<std::shared_ptr<SessionTaskHandle>> tasks;  // accept, discovery, reconnect, forwarder, ...
  std::optional<watcher::engine::WatcherHandle> watcher;
  // How a space acquired while the manager runs reaches `watcher` and `tasks`: through the
  // gate, which stop and the destructor close, so a late acquisition finds nobody.
  struct AcquireGate {
    std::mutex mu;
    Impl* impl = nullptr;
  };
  std::shared_ptr<AcquireGate> gate = std::make_shared<AcquireGate>();
  void close_gate() {
    std::lock_guard lock(gate->mu);
    gate->impl = nullptr;
  }
  ~Impl() { close_gate(); }
  std::optional<async::WatchReceiver<bool>> ready;  // the start gate of the accept and reconnect tasks
  std::mutex relay_mu;  // relay_router is read by relay_commands() while stop may drop it
  std::optional<RelayCommandSender> relay_router;
};

namespace {

class NullEventSink final : public workspace::EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

std::shared_ptr<SessionTaskHandle> spawn_task(const asio::any_io_executor& executor,
                                              const std::shared_ptr<TaskCounter>& running,
                                              asio::awaitable<void> task) {
  auto handle = std::make_shared<SessionTaskHandle>(executor);
  running->add();
  asio::co_spawn(handle->executor(), std::move(task),
                 asio::bind_cancellation_slot(handle->slot(), [keep = handle, running](std::exception_ptr) {
                   running->done();
                 }));
  return handle;
}

// Starts the space's watcher and its event loop, from start or under the acquire gate. A folder
// that cannot be watched is logged and the manager goes on without local changes.
void start_watching(SyncManager::Impl& impl, const SharedManager& state, const std::string& space_id,
                    const std::filesystem::path& space_path, std::chrono::milliseconds settle_window,
                    std::optional<async::WatchSender<bool>> first_pass) {
  // Files received just before this device last stopped take the ids they were written with
  // before the watcher's first pass can give them ids of their own.
  if (auto settled = file_sync::receipts::recover(space_path); !settled)
    log::warn("[SYNC] " + settled.error(), {{"op", "received_files_settle_failed"}, {"space", space_path}});
  auto [events_sender, events_receiver] = watcher::workspace_event_channel();
  watcher::engine::EngineOptions engine_options;
  engine_options.settle_window = settle_window;
  auto watcher = watcher::engine::start(state->executor, space_path, space_id, std::move(events_sender),
                                        state->anti_loop, std::move(first_pass), engine_options);
  if (!watcher) {
    log::warn("[WATCHER] failed to start for '" + space_id + "': " + watcher.error(), {{"op", "watcher_start_failed"}});
    return;
  }
  impl.watcher.emplace(std::move(*watcher));
  watcher::LocalWatcherContext ctx{
      .space_id = space_id,
      .space_root = space_path.string(),
      .registry = state->actors,
      .anti_loop = state->anti_loop,
      .event_sink = state->event_sink,
      .broadcast = state->local_changes,
      .ring = state->replay_ring,
  };
  impl.tasks.push_back(spawn_task(state->executor, impl.running,
                                  watcher::local_watcher::run_event_loop(std::move(ctx), std::move(events_receiver))));
  log::info("[WATCHER] started for space '" + space_id + "'", {{"op", "watcher_started"}});
}

// What the mDNS lookup announces: the bound address, or, bound to every interface, each
// usable interface address with the bound port.
std::vector<asio::ip::udp::endpoint> direct_addresses(const asio::ip::udp::endpoint& bound) {
  if (!bound.address().is_unspecified()) return {bound};
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& a : mdns::usable_interface_addrs(mdns::list_interfaces()))
    out.emplace_back(a, bound.port());
  return out;
}

// Backups are posted for the other members of the space that this device trusts: those
// that sync it with us and may be offline. Read at every flush, so a pairing or a revoke
// counts from the next backup on; an unreadable space configuration gives nobody.
RelayRecipients backup_recipients(const SharedManager& state) {
  return [weak = std::weak_ptr<SpaceSyncManager>(state)]() -> asio::awaitable<std::vector<quic::EndpointId>> {
    std::vector<quic::EndpointId> out;
    auto m = weak.lock();
    if (!m) co_return out;
    const std::set<std::string> members = helpers::space_member_ids(m->space_path);
    auto trusted_op = m->trusted.with([](auto& s) { return s; });
    const std::set<std::string> trusted = co_await std::move(trusted_op);
    const std::string own = m->own_id();
    for (const auto& id : members) {
      if (id == own || !trusted.contains(id)) continue;
      if (auto key = quic::EndpointId::parse(id)) out.push_back(*key);
    }
    co_return out;
  };
}

void ensure_origin(const std::filesystem::path& space, const std::string& own_id) {
  auto config = workspace::WorkspaceConfig::load(space);
  if (!config) return;
  if (config->sync && !config->sync->origin_device_id.empty()) return;
  workspace::SyncConfig sync;
  sync.enabled = true;
  sync.origin_device_id = own_id;
  sync.paired_at = helpers::epoch_seconds_text();
  config->sync = std::move(sync);
  (void)config->save(space);
}

void fill_default_hooks(StartOptions& options) {
  if (!options.event_sink) options.event_sink = std::make_shared<NullEventSink>();
  if (!options.anti_loop) options.anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();
  if (!options.file_sync) options.file_sync = file_sync::make_file_sync_hooks();
}

// The lookup that finds the peers: mDNS, announcing this endpoint, or the manager's static one.
Status add_discovery_lookup(SyncManager::Impl& impl, const StartOptions& options, AddressLookupSet& lookups,
                            quic::Endpoint& endpoint) {
  if (options.discovery == StartOptions::Discovery::Mdns) {
    quic::MdnsLookupConfig mdns;
    mdns.service_word = options.mdns_service_word;
    mdns.advertise = true;
    mdns.public_key = endpoint.id();
    mdns.direct_addresses = direct_addresses(endpoint.local_address());
    auto lookup = quic::MdnsAddressLookup::create(std::move(mdns), options.executor);
    if (!lookup) {
      endpoint.close();
      return fail("Failed to create mDNS: " + lookup.error());
    }
    impl.mdns_lookup = *lookup;
    lookups.add(*lookup);
  } else {
    impl.static_lookup = std::make_shared<quic::StaticAddressLookup>();
    lookups.add(impl.static_lookup);
  }
  return {};
}

struct BoundEndpoint {
  quic::SecretKey key;
  quic::Endpoint endpoint;
};

Result<BoundEndpoint> bind_endpoint(SyncManager::Impl& impl, const StartOptions& options) {
  const workspace::EndpointSecret secret = tarv::workspace::helpers::load_or_create_endpoint_key(options.data_dir);
  auto key = quic::SecretKey::from_bytes(secret.bytes());
  if (!key) return fail("Failed to bind endpoint: " + key.error());
  // The endpoint is bound with an empty registry of lookups; the lookups join it once the
  // bound port is known, which the mDNS announcement carries.
  auto lookups = std::make_shared<AddressLookupSet>();
  quic::EndpointConfig config(*key, {kSyncAlpn, kProbeAlpn, kTier2Alpn});
  config.bind_address = options.bind_address;
  config.address_lookup = lookups;
  config.on_incoming_failure = tasks::log_incoming_failure;
  auto endpoint = quic::Endpoint::bind(std::move(config));
  if (!endpoint) return fail("Failed to bind endpoint: " + endpoint.error());
  if (options.address_lookup) lookups->add(options.address_lookup);
  if (auto added = add_discovery_lookup(impl, options, *lookups, *endpoint); !added) return fail(added.error());
  return BoundEndpoint{std::move(*key), std::move(*endpoint)};
}

asio::awaitable<void> prepare_space_files(std::shared_ptr<FileSyncHooks> hooks, watcher::SharedActorRegistry actors,
                                          std::filesystem::path space_path) {
  // Writes that a crash or a full disk cut short leave their temporary files behind.
  auto sweep = async::run_blocking([root = space_path] { return workspace::remove_leftover_temp_files(root); });
  if (const std::size_t removed = co_await std::move(sweep); removed > 0)
    log::info("[SYNC] removed " + std::to_string(removed) + " temporary file(s) left by interrupted writes",
              {{"op", "leftover_temp_files_removed"}, {"space", space_path}, {"count", removed}});
  auto load = load_space_files(std::move(hooks), std::move(actors), space_path);
  co_await std::move(load);
}

asio::awaitable<SharedManager> make_shared_state(const StartOptions& options, const quic::Endpoint& endpoint,
                                                 watcher::SharedActorRegistry actors) {
  watcher::LocalChangeSender local_changes = watcher::local_change_broadcast();
  auto ring = std::make_shared<watcher::DeltaReplayRing>();
  std::set<std::string> trusted = helpers::load_trusted_peers(options.data_dir);

  SpaceSyncManager::Options state_options{
      .data_dir = options.data_dir,
      .space_id = options.space_id,
      .space_name = options.space_name,
      .space_path = !options.space_path.empty() ? options.space_path.string() : std::string(),
      .endpoint = endpoint,
      .event_sink = options.event_sink,
      .executor = options.executor,
      .settings = options.settings,
      .local_changes = local_changes,
      .replay_ring = ring,
      .actors = actors,
      .anti_loop = options.anti_loop,
      .file_sync = options.file_sync,
  };
  auto state = std::make_shared<SpaceSyncManager>(std::move(state_options));
  auto op = state->trusted.with([&](auto& s) { s = std::move(trusted); });
  co_await std::move(op);
  auto label = state->local_user_label.with([&](auto& l) { l = options.device_name; });
  co_await std::move(label);
  co_return state;
}

// A space a peer offers and the user accepts is watched from then on, as if it had been
// given at start, so that edits made here reach the peers too. Set before any task runs.
void watch_acquired_spaces(SyncManager::Impl& impl, const SharedManager& state, std::chrono::milliseconds settle) {
  impl.gate->impl = &impl;
  state->on_space_acquired = [gate = impl.gate, state_weak = std::weak_ptr(state),
                              settle](const std::string& space_id, const std::string& folder) {
    auto locked = state_weak.lock();
    if (!locked) return;
    std::lock_guard lock(gate->mu);
    if (!gate->impl || gate->impl->watcher) return;
    start_watching(*gate->impl, locked, space_id, folder, settle, std::nullopt);
  };
}

void spawn_session_tasks(SyncManager::Impl& impl, const SharedManager& state, const StartOptions& options,
                         const async::WatchReceiver<bool>& ready, const quic::Endpoint& endpoint) {
  const auto& ex = options.executor;
  impl.tasks.push_back(spawn_task(ex, impl.running, tasks::accept_loop_task(state, ready, options.accept,
                                                                              options.tier2_server)));
  impl.tasks.push_back(spawn_task(ex, impl.running, tasks::discovery_loop(state, endpoint)));
  impl.tasks.push_back(spawn_task(ex, impl.running, tasks::reconnect_loop(state, ready, options.reconnect)));
  impl.tasks.push_back(spawn_task(ex, impl.running,
                                  tasks::forward_own_writes(state, crdt::own_writes::channel().subscribe())));
}

void start_relay_router(SyncManager::Impl& impl, const SharedManager& state, const StartOptions& options,
                        const quic::SecretKey& key) {
  auto [relay_sender, relay_receiver] = async::bounded<RelayRouterCommand>(kRelayChannelCapacity);
  auto router = std::make_shared<RelayRouter>(RelayRouter{
      .space_id = options.space_id,
      .base_url = options.relay_url.value_or(kDefaultRelayUrl),
      .recipients = {},
      .signing_key = key,  // backups are signed by this device, whose public key peers know
      .settings = options.relay,
      .recipient_source = backup_recipients(state),
  });
  impl.tasks.push_back(spawn_task(options.executor, impl.running,
                                  [](std::shared_ptr<RelayRouter> r, RelayCommandReceiver rx) -> asio::awaitable<void> {
                                    auto run = r->run(std::move(rx));
                                    co_await std::move(run);
                                  }(router, std::move(relay_receiver))));
  impl.relay_router.emplace(std::move(relay_sender));
}

}  // namespace

std::optional<std::filesystem::path> accepted_space_to_resume(const std::filesystem::path& data_dir) {
  const auto mounted = workspace::SpacesRegistry::load(data_dir).mounted;
  if (mounted.empty()) return std::nullopt;
  auto key = quic::SecretKey::from_bytes(tarv::workspace::helpers::load_or_create_endpoint_key(data_dir).bytes());
  if (!key) return std::nullopt;
  const std::string own_id = key->public_key().to_string();
  for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) {
    auto config = workspace::WorkspaceConfig::load(it->path);
    if (!config || config->id.empty() || !config->sync) continue;
    const std::string& origin = config->sync->origin_device_id;
    if (!origin.empty() && origin != own_id) return std::filesystem::path(it->path);
  }
  return std::nullopt;
}

SyncManager::~SyncManager() = default;

asio::awaitable<Result<std::shared_ptr<SyncManager>>> SyncManager::start(StartOptions options) {
  const bool has_space = !options.space_path.empty();
  log::info("[SYNC] SpaceSyncManager::start: space_id='" + options.space_id + "' space_name='" +
            options.space_name + "' has_space=" + (has_space ? "true" : "false"), {{"op", "space_sync_start"}});
  auto self = std::shared_ptr<SyncManager>(new SyncManager());
  self->impl_ = std::make_unique<Impl>();
  Impl& impl = *self->impl_;
  fill_default_hooks(options);
  auto bound = bind_endpoint(impl, options);
  if (!bound) co_return fail(bound.error());

  // Before any file loads: a board change note made while loading names this device.
  crdt::board::set_author_label(options.device_name);
  auto actors = std::make_shared<watcher::ActorRegistry>();
  if (has_space) {
    auto prepare = prepare_space_files(options.file_sync, actors, options.space_path);
    co_await std::move(prepare);
  }
  auto make_state = make_shared_state(options, bound->endpoint, actors);
  SharedManager state = co_await std::move(make_state);
  self->state_ = state;
  if (!has_space) watch_acquired_spaces(impl, state, options.settle_window);

  auto [ready_sender, ready] = async::watch<bool>(!has_space);
  impl.ready.emplace(ready);
  std::optional<async::WatchSender<bool>> ready_sender_kept(std::move(ready_sender));
  spawn_session_tasks(impl, state, options, ready, bound->endpoint);
  if (has_space) {
    start_relay_router(impl, state, options, bound->key);
    start_watching(impl, state, options.space_id, options.space_path, options.settle_window,
                   std::move(ready_sender_kept));
    ensure_origin(options.space_path, state->own_id());
  }
  ready_sender_kept.reset();  // without a watcher nobody opens the gate: its end opens it
  log::info("[SYNC] SpaceSyncManager::start: endpoint ready, id=" + state->own_id(),
            {{"op", "space_sync_endpoint_ready"}});
  impl.options = std::move(options);
  co_return self;
}

namespace {

// Empties the registry; dropping a handle joins its actor, so that happens off the
// runtime's threads.
asio::awaitable<void> drop_all_actors(watcher::SharedActorRegistry registry) {
  auto lock = registry->lock();
  auto map = co_await std::move(lock);
  auto actors = std::move(map.map());
  map.map().clear();
  map.unlock();
  auto drop = async::run_blocking([a = std::move(actors)]() mutable { a.clear(); });
  co_await std::move(drop);
}

}  // namespace

asio::awaitable<Status> SyncManager::stop() {
  if (stopped_.exchange(true)) co_return fail("No active sync session");
  Impl& impl = *impl_;
  SpaceSyncManager& m = *state_;
  // Every path of the space loses its anti-loop entries, whether or not it had an actor.
  if (!m.space_path.empty()) m.anti_loop->forget_under(m.space_path);
  m.endpoint.close();
  // The announcement is withdrawn with the endpoint, and discovery stops.
  if (impl.mdns_lookup) impl.mdns_lookup->close();
  impl.close_gate();
  {
    std::lock_guard lock(impl.relay_mu);
    impl.relay_router.reset();
  }
  impl.watcher.reset();
  auto drop_actors = drop_all_actors(m.actors);
  co_await std::move(drop_actors);
  for (auto& task : impl.tasks) task->abort();
  // The sessions end with the closed endpoint; their registry entries are aborted too.
  {
    auto lock = m.sessions.lock();
    auto sessions = co_await std::move(lock);
    for (auto& [peer, session] : *sessions)
      if (session.task) session.task->abort();
  }
  auto wait = impl.running->wait_idle(std::chrono::seconds(10));
  if (!co_await std::move(wait)) log::warn("[SYNC] stop: a background task did not end in time", {{"op", "stop_task_slow"}});
  // A task that was still handling an event (the local watcher draining its queue, say) may
  // have loaded an actor after the first sweep; none outlives the stop.
  auto drop_late = drop_all_actors(m.actors);
  co_await std::move(drop_late);
  log::info("[SYNC] SpaceSyncManager::stop: stopped", {{"op", "space_sync_stopped"}});
  co_return Status{};
}

asio::awaitable<SyncStatusSnapshot> SyncManager::status() {
  auto op = state_->status_snapshot();
  SyncStatusSnapshot s = co_await std::move(op);
  s.active = !stopped_.load();
  if (state_->space_path.empty()) {
    s.space_id.reset();
    s.space_name.reset();
  }
  co_return s;
}

asio::awaitable<bool> SyncManager::wait_space_ready(std::chrono::milliseconds limit) {
  async::WatchReceiver<bool> ready = *impl_->ready;
  auto wait = async::with_timeout(
      [](async::WatchReceiver<bool> r) -> asio::awaitable<bool> {
        // The gate opens once; its sender going away opens it too.
        for (int i = 0; i < 1'000'000 && !r.borrow(); ++i) {
          auto changed = r.changed();
          if (!co_await std::move(changed)) break;
        }
        co_return true;
      }(ready),
      limit);
  auto waited = co_await std::move(wait);
  co_return waited.has_value();
}

std::string SyncManager::endpoint_id() const { return state_->own_id(); }
std::optional<RelayCommandSender> SyncManager::relay_commands() const {
  std::lock_guard lock(impl_->relay_mu);
  if (stopped_.load() || !impl_->relay_router) return std::nullopt;
  return impl_->relay_router;
}
quic::EndpointAddr SyncManager::endpoint_addr() const { return state_->endpoint.addr(); }

void SyncManager::add_peer_address(const quic::EndpointAddr& peer) {
  if (impl_->static_lookup) impl_->static_lookup->add(peer);
}
void SyncManager::remove_peer_address(const quic::EndpointId& peer) {
  if (impl_->static_lookup) impl_->static_lookup->remove(peer);
}

asio::awaitable<Status> SyncManager::connect(std::string peer) {
  if (stopped_.load()) co_return fail("No active sync session");
  auto op = peer_session::connect_to_peer(state_, std::move(peer));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> SyncManager::respond_to_pin(std::string peer, bool accepted) {
  auto op = manager::respond_to_pin(state_, std::move(peer), accepted);
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> SyncManager::respond_to_space_offer(std::string peer, bool accepted,
                                                                         std::optional<std::string> target_path) {
  auto op = manager::respond_to_space_offer(state_, std::move(peer), accepted, std::move(target_path));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> SyncManager::revoke(std::string peer) {
  auto op = revoke_trusted_peer(state_, std::move(peer));
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> SyncManager::disconnect(std::string peer) {
  auto op = disconnect_peer(state_, std::move(peer));
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<PeerListEntry>> SyncManager::peers() {
  auto op = state_->sessions.with([](auto& sessions) {
    std::vector<PeerListEntry> out;
    for (const auto& [id, s] : sessions) out.push_back({id, helpers::short_name_of(id), true});
    return out;
  });
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<DiscoveredPeerInfo>> SyncManager::discovered_peers() {
  auto lock = state_->discovered.lock();
  auto discovered = co_await std::move(lock);
  auto names_lock = state_->device_names.lock();
  auto names = co_await std::move(names_lock);
  std::vector<DiscoveredPeerInfo> out;
  for (const auto& [id, key] : *discovered) {
    DiscoveredPeerInfo info{id, helpers::short_name_of(id), std::nullopt};
    if (auto it = names->find(id); it != names->end()) info.device_name = it->second;
    out.push_back(std::move(info));
  }
  co_return out;
}

}  // namespace tarv::sync::manager
