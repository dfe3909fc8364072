// The state of the one sync manager that the peer sessions read and change. Every item of
// shared state lives behind its own asynchronous lock (Guarded); a session takes one at a
// time, for one look-up or one change, never across a network operation, a timer or a wait
// for the user. The only work done under such a lock is the rewrite of
// `trusted-peers.json` while the trusted set is held.
//
// The plain fields are fixed when the manager is made and copied into every session.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/async/channel.h"
#include "platform/async/guarded.h"
#include "platform/async/task_handle.h"
#include "platform/quic/endpoint.h"
#include "watcher/actor_registry.h"
#include "watcher/anti_loop.h"
#include "watcher/local_delta.h"
#include "workspace/event_sink.h"

namespace tarv::sync::manager {

inline constexpr char kSyncAlpn[] = "/tarv-sync/1";
inline constexpr char kProbeAlpn[] = "/tarv-probe/1";
inline constexpr char kTier2Alpn[] = "tarv/tier2/1";

// The HMAC key both devices of a pair derive their PIN with. Every device that is to pair
// with another must use the same value; changing it makes old and new builds unable to pair.
inline constexpr char kDefaultPairingKey[] = "tarv-pair-1";

// The waits of the sessions. The defaults are the product's; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds connect{7'000};           // dialling a peer for a session
  std::chrono::milliseconds probe_connect{8'000};     // dialling a peer for the identity probe
  std::chrono::milliseconds probe_payload{10'000};    // the peer's probe stream and payload
  std::chrono::milliseconds pin_answer{60'000};       // the local user's answer to a PIN
  std::chrono::milliseconds handshake_pause{100};     // before the handshake stream
  std::chrono::milliseconds handshake_stream{10'000}; // opening or accepting that stream
  std::chrono::milliseconds pin_message{10'000};      // each pairing message of the peer
  std::chrono::milliseconds offer_answer{120'000};    // the local user's answer to an offer
  std::chrono::milliseconds reconnect_delay{1'000};   // a reconnect entry becomes due after
};

// A session that ends in an error sooner than this after it began got nowhere: the same
// outcome waits for every retry (both sides without a space, a peer that no longer trusts
// this one), so after this many in a row the peer is left alone.
inline constexpr std::chrono::seconds kFutileSessionSpan{30};
inline constexpr std::uint32_t kFutileSessionLimit = 3;

struct SessionSettings {
  std::string pairing_key = kDefaultPairingKey;
  SessionTimings timings;
  // The base of the default folder of a space accepted from a peer; none: the data
  // directory. The manager's maker resolves the platform's documents folder into it.
  std::optional<std::filesystem::path> documents_dir;
};

// `TARV_PAIRING_KEY` when set and not empty, else kDefaultPairingKey.
std::string pairing_key_setting();
// The user's documents folder as the XDG user-dirs configuration names it; none when the
// configuration names none.
std::optional<std::filesystem::path> platform_documents_dir();

// The user's answer to a space offer.
struct SpaceOfferAnswer {
  bool accepted = false;
  std::optional<std::string> target_path;
};

using async::Guarded;
// A running session's task: aborted when the session is ended.
using SessionTaskHandle = async::TaskHandle;

struct ActiveSession {
  std::string peer;
  std::shared_ptr<SessionTaskHandle> task;
  std::uint64_t generation = 0;
  bool dialled = false;  // this device dialled the session's connection
  std::chrono::steady_clock::time_point since{};
};

// Two devices that dial each other within this long of one another crossed their dials;
// a connection that arrives later replaces the session it finds.
inline constexpr std::chrono::seconds kCrossedDialWindow{3};

struct ReconnectEntry {
  std::chrono::steady_clock::time_point next_attempt;
  quic::EndpointId endpoint_key;
  std::uint32_t attempts = 0;
};

// One waiting PIN answer; `token` tells one pairing's entry from a newer one of the peer.
struct PendingPin {
  std::uint64_t token = 0;
  async::OneShotSender<bool> answer;
};

struct PendingOffer {
  std::uint64_t token = 0;
  async::OneShotSender<SpaceOfferAnswer> answer;
};

struct SyncStatusSnapshot {
  std::optional<std::string> space_id;
  std::optional<std::string> space_name;
  std::optional<std::string> endpoint_id;
  std::uint64_t peers = 0;
  bool active = true;
};

struct FileSyncHooks;  // sync/manager/file_sync_hook.h

class SpaceSyncManager {
 public:
  struct Options {
    std::filesystem::path data_dir;
    std::string space_id;
    std::string space_name;
    std::string space_path;  // empty: started without a space
    quic::Endpoint endpoint;
    std::shared_ptr<workspace::EventSink> event_sink;
    asio::any_io_executor executor;  // where session and probe tasks are spawned
    SessionSettings settings;
    watcher::LocalChangeSender local_changes = watcher::local_change_broadcast();
    watcher::SharedReplayRing replay_ring = std::make_shared<watcher::DeltaReplayRing>();
    watcher::SharedActorRegistry actors = std::make_shared<watcher::ActorRegistry>();
    std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();
    std::shared_ptr<FileSyncHooks> file_sync;  // required
  };

  explicit SpaceSyncManager(Options options);
  SpaceSyncManager(const SpaceSyncManager&) = delete;
  SpaceSyncManager& operator=(const SpaceSyncManager&) = delete;

  // Copied into every session.
  const std::filesystem::path data_dir;
  const std::string space_id;
  const std::string space_name;
  const std::string space_path;
  watcher::LocalChangeSender local_changes;
  const watcher::SharedReplayRing replay_ring;
  const watcher::SharedActorRegistry actors;
  const std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  const std::shared_ptr<workspace::EventSink> event_sink;
  quic::Endpoint endpoint;
  const asio::any_io_executor executor;
  const SessionSettings settings;
  const std::shared_ptr<FileSyncHooks> file_sync;

  // Called once a space offered by a peer has been accepted and recorded, with its id and
  // folder, so that a manager started without a space begins watching it. Set before any
  // session runs; unset means nobody watches.
  std::function<void(const std::string& space_id, const std::string& folder)> on_space_acquired;

  // This device's endpoint id as text.
  std::string own_id() const { return endpoint.id().to_string(); }

  Guarded<std::map<std::string, quic::EndpointId>> discovered;
  Guarded<std::set<std::string>> trusted;
  Guarded<std::set<std::string>> explicitly_disconnected;
  Guarded<std::map<std::string, PendingPin>> pending_pin_answers;
  Guarded<std::map<std::string, PendingOffer>> pending_offer_answers;
  Guarded<std::set<std::string>> declined_offers;
  Guarded<std::optional<std::pair<std::string, std::string>>> active_space;  // (id, folder)
  Guarded<std::string> local_user_label;
  Guarded<std::map<std::string, std::string>> device_names;
  Guarded<std::map<std::string, std::string>> labels;
  Guarded<std::map<std::string, ActiveSession>> sessions;
  Guarded<std::map<std::string, ReconnectEntry>> reconnect_queue;
  // Sessions of a peer in a row that ended in an error soon after they began; at
  // kFutileSessionLimit the peer is no longer redialled until the user connects again.
  Guarded<std::map<std::string, std::uint32_t>> futile_sessions;

  // Inserts or replaces the peer's entry; a replaced entry's task is released, not aborted.
  asio::awaitable<std::uint64_t> register_session(std::string peer, bool dialled = false);
  // For a connection the peer dialled: its entry, replacing the peer's old session, whose
  // task is aborted at once (a peer that dials again has lost that session). None when
  // this device dialled the peer within kCrossedDialWindow and its id sorts first: of two
  // crossed dials both devices keep the one the smaller id made.
  asio::awaitable<std::optional<std::uint64_t>> register_incoming_session(std::string peer);
  // Aborts and removes the peer's session, whatever its generation; false when it had none.
  asio::awaitable<bool> drop_session(std::string peer);
  // Stores the handle only when the entry is still this generation's.
  asio::awaitable<void> attach_session_task(std::string peer, std::uint64_t generation,
                                            std::shared_ptr<SessionTaskHandle> task);
  // True when the entry was this generation's and is removed.
  asio::awaitable<bool> unregister_session(std::string peer, std::uint64_t generation);
  asio::awaitable<SyncStatusSnapshot> status_snapshot();

  // A number that only grows, for telling waits of one peer apart.
  std::uint64_t next_token();
};

using SharedManager = std::shared_ptr<SpaceSyncManager>;

}  // namespace tarv::sync::manager
