// The background tasks of a running sync manager: the accept loop, the discovery loop, the
// reconnect loop and the own-writes forwarder. SyncManager::start spawns them, stop aborts
// them and waits until each has ended.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/own_writes.h"
#include "platform/async/channel.h"
#include "platform/quic/endpoint.h"
#include "sync/manager/state.h"

namespace tarv::sync::manager {

// The redial schedule of trusted peers whose session ended: a pass every `pass_interval`,
// each dial under `dial_timeout`; after a failure the entry waits min(base * 2^(a-1), cap)
// (2, 4, 8 .. 60 s by default) and is given up after `max_attempts` failures.
struct ReconnectSchedule {
  std::chrono::milliseconds pass_interval{1'000};
  std::chrono::milliseconds dial_timeout{8'000};
  std::chrono::milliseconds backoff_base{2'000};
  std::chrono::milliseconds backoff_cap{60'000};
  std::uint32_t max_attempts = 10;

  // The wait after the a-th failure (a >= 1).
  std::chrono::milliseconds delay_after(std::uint32_t failures) const;
};

// Limits of the accept loop: every incoming connection is paired in a task of its own, so a
// silent or slow peer holds up no other; each wait of that task is bounded.
struct AcceptLimits {
  std::size_t max_pairings = 8;  // untrusted connections being paired at once; more are closed
  std::chrono::milliseconds stream_open{10'000};  // the dialler's PIN stream
  std::chrono::milliseconds message{10'000};      // each PIN message of the peer
};


// Counts running tasks; wait_idle polls until none is left or the time is up.
class TaskCounter {
 public:
  void add() {
    std::lock_guard l(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard l(mu_);
    --count_;
  }
  std::size_t count() const {
    std::lock_guard l(mu_);
    return count_;
  }
  asio::awaitable<bool> wait_idle(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::size_t count_ = 0;
};

// Serves one incoming chunk connection; given the manager, whose space root and peer sets
// the chunk server reads (sync/tier2/wiring.h builds it).
using Tier2Server = std::function<asio::awaitable<void>(SharedManager, quic::Connection)>;

namespace tasks {

void emit_peer_id_event(workspace::EventSink& sink, std::string_view name, const std::string& peer);

// Waits for the space to be ready, then takes every incoming connection: each is routed by
// its protocol identifier and handled in a task of its own, so that no peer can hold up
// another. Untrusted sync connections being paired at once are capped; one past the cap is
// closed.
// Logs an incoming connection that failed before the accept loop saw it: no protocol
// identifier was agreed, or the handshake of the route its identifier names failed.
void log_incoming_failure(const quic::IncomingFailure& failure);

asio::awaitable<void> accept_loop_task(SharedManager manager, async::WatchReceiver<bool> ready,
                                       AcceptLimits limits, Tier2Server tier2);

// Turns the address lookup's announcements into the discovered-peer map, the
// "sync-peer-discovered" / "sync-peer-expired" events, a probe of each new peer and, for a
// trusted member of the space with a larger id than ours, a queued redial.
asio::awaitable<void> discovery_loop(SharedManager manager, quic::Endpoint endpoint);

// Redials the queued trusted peers on the schedule.
asio::awaitable<void> reconnect_loop(SharedManager manager, async::WatchReceiver<bool> ready,
                                     ReconnectSchedule schedule);

std::optional<ReconnectEntry> take_reconnect_entry(std::map<std::string, ReconnectEntry>& queue,
                                                   const std::string& peer);

// The key of an own write inside the space folder: "/"-separated, relative, with no empty,
// "." or ".." component; none for a path outside the folder, the folder itself, or when
// there is no folder.
std::optional<std::string> own_write_key(std::string_view space_folder, std::string_view path);

// Where the CRDT engine's own writes go: the space's folder they are keyed against (asked
// for each write, as a space may become active after the forwarder started), the user's
// events and the local-change broadcast that carries them to the peers.
struct OwnWriteTarget {
  std::string space_id;
  std::function<asio::awaitable<std::string>()> folder;
  std::shared_ptr<workspace::EventSink> event_sink;
  watcher::LocalChangeSender local_changes;
  watcher::SharedReplayRing replay_ring;
};

// Passes the CRDT engine's own writes on to the user and to the peers, until the
// broadcast closes.
asio::awaitable<void> forward_own_writes(OwnWriteTarget target, async::BroadcastReceiver<crdt::own_writes::OwnWrite> writes);
// The same for a running sync manager's space.
asio::awaitable<void> forward_own_writes(SharedManager manager,
                                         async::BroadcastReceiver<crdt::own_writes::OwnWrite> writes);

}  // namespace tasks
}  // namespace tarv::sync::manager
