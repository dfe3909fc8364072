/*
 * Runs the sync manager's long-lived background loops: taking in connections, following mDNS
 * discovery, redialling lost peers and passing on the backend's own file writes. The loops share
 * the manager's guarded maps and sets, and hold a lock only for one look-up or change, so what one
 * loop read may be outdated after its next await. Discovery asks for redials of known members; the
 * reconnect loop works through the queue and starts a session for each dial that succeeds.
 * Accepting and redialling both wait for the ready flag before their first round. Connection
 * handlers and probes run as detached coroutines, so that a slow peer does not hold up the loop
 * that found it.
 */
#include "sync/manager/tasks.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "crdt/bridge.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/probe.h"
#include "sync/manager/peer_session/lifecycle.h"
#include "sync/manager/peer_session/pin.h"
#include "watcher/local_delta.h"
#include "watcher/sync_events.h"

namespace tarv::sync::manager {

// Doubles the base once for each failure after the first, up to the cap. With a base of 1 s and a
// cap of 5 s, failures 1, 2, 3 and 4 give 1, 2, 4 and 5 s; 0 failures gives the base too. The loop
// stops once the cap is reached, so a large count does not keep doubling the value.
std::chrono::milliseconds ReconnectSchedule::delay_after(std::uint32_t failures) const {
  auto delay = backoff_base;
  for (std::uint32_t i = 1; i < failures && delay < backoff_cap; ++i) delay *= 2;
  return std::min(delay, backoff_cap);
}

// Polls every 10 ms. The count is read before the clock, so a limit of zero still reports an idle
// counter as idle, and work that ends during the last pause counts as done in time. The wait may
// overrun the limit by about one pause.
asio::awaitable<bool> TaskCounter::wait_idle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count() == 0) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    auto pause = async::sleep_for(std::chrono::milliseconds(10));
    co_await std::move(pause);
  }
}

namespace tasks {
namespace {

constexpr std::uint64_t kCloseBusy = 4;
constexpr std::uint64_t kCloseNotServed = 5;

// Callers are not told which of the two ends it was; both loops go on afterwards.
asio::awaitable<void> wait_ready(async::WatchReceiver<bool> ready) {
  // Ends when the flag reads true or its sender is gone.
  for (int i = 0; i < 1'000'000 && !ready.borrow(); ++i) {
    auto changed = ready.changed();
    if (!co_await std::move(changed)) break;
  }
}

// Makes the protocol name, whose bytes the remote side chooses, fit for a log line. The lead
// byte's high bits give the sequence length, and the bytes after it must start with the bits 10. A
// byte that fails becomes U+FFFD and the scan moves on by one byte only, so a valid character
// right after it is kept: "a" followed by E2 82 gives "a" and two replacement characters.
std::string replace_invalid_utf8(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length test comes first, so that a sequence cut off at the end of the text is not read
    // past its last byte.
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Pairings of untrusted peers in progress, for the cap: at most `cap` at once, and at most
// one per key, so that one peer's connections cannot take the slots a real device needs.
class PairingSlots {
 public:
  enum class Taken { Yes, Full, KeyBusy };
  // The peer is looked up before the cap, so a peer already pairing gets KeyBusy even when the
  // slots are full. Only Yes changes the set, and only Yes obliges the caller to call give_back.
  Taken take(const std::string& peer, std::size_t cap) {
    std::lock_guard lock(mu_);
    if (peers_.contains(peer)) return Taken::KeyBusy;
    if (peers_.size() >= cap) return Taken::Full;
    peers_.insert(peer);
    return Taken::Yes;
  }
  // Called from a destructor, which cannot co_await; a plain mutex makes that possible.
  void give_back(const std::string& peer) {
    std::lock_guard lock(mu_);
    peers_.erase(peer);
  }

 private:
  std::mutex mu_;
  std::set<std::string> peers_;
};

// A trusted peer goes straight to the session and uses no slot, so the pairing cap cannot keep it
// out. An untrusted one needs a slot, which it holds until accept_sync_connection returns. Trust
// is read once, at the start.
asio::awaitable<void> serve_sync_connection(SharedManager manager, quic::Connection connection,
                                            std::shared_ptr<PairingSlots> slots, std::size_t cap) {
  const std::string peer = connection.remote_id().to_string();
  log::info("[SYNC] accept_loop: accepted sync connection from " + peer, {{"op", "accept_sync_connection"}});
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  const bool trusted = co_await std::move(trusted_op);
  if (trusted) {
    auto op = peer_session::accept_sync_connection(manager, std::move(connection));
    co_await std::move(op);
    co_return;
  }
  const PairingSlots::Taken taken = slots->take(peer, cap);
  if (taken == PairingSlots::Taken::KeyBusy) {
    log::warn("[SYNC] accept_loop: a pairing with " + peer + " is already in progress; closing the new connection",
              {{"op", "pairing_key_busy"}, {"peer", peer}});
    connection.close(kCloseBusy, "busy");
    co_return;
  }
  if (taken == PairingSlots::Taken::Full) {
    log::warn("[SYNC] accept_loop: too many pairings in progress; closing the connection from " + peer,
              {{"op", "pairing_capped"}, {"peer", peer}});
    connection.close(kCloseBusy, "busy");
    co_return;
  }
  // Gives the slot back on a normal return, on an exception and when the coroutine is destroyed; a
  // slot left behind would answer this peer with KeyBusy from then on. It is made only after both
  // refusals, because a refused second connection would otherwise release the slot of the first.
  struct Release {
    std::shared_ptr<PairingSlots> s;
    std::string peer;
    ~Release() { s->give_back(peer); }
  } release{slots, peer};
  auto op = peer_session::accept_sync_connection(manager, std::move(connection));
  co_await std::move(op);
}

// The ports a peer announced: one endpoint listens on one port, which a new run of it
// binds afresh.
std::set<std::uint16_t> ports_of(const quic::EndpointAddr& addr) {
  std::set<std::uint16_t> ports;
  for (const auto& a : addr.addresses) ports.insert(a.port());
  return ports;
}

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // The handler drops the exception that ended the task, so one failing connection does not reach
  // the loop that spawned it. A task that wants its failure known has to log it itself.
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr) {});
}

}  // namespace

// The event is only a notice: a standard exception from building or emitting it is dropped, so
// that the calling loop goes on.
void emit_peer_id_event(workspace::EventSink& sink, std::string_view name, const std::string& peer) {
  try {
    json::Json payload = json::Json::object();
    payload["peer_id"] = peer;
    sink.emit(name, payload);
  } catch (const std::exception&) {
  }
}

void log_incoming_failure(const quic::IncomingFailure& failure) {
  // No protocol name means that the failure came before one was known, so there is no route to
  // report.
  if (failure.alpn.empty()) {
    log::warn("[SYNC] accept_loop: alpn() error: " + failure.error, {{"op", "accept_alpn_failed"}});
    return;
  }
  // Names other than the two special ones count as sync, the same fallback the accept loop uses.
  const char* route = failure.alpn == kTier2Alpn ? "tier2" : failure.alpn == kProbeAlpn ? "probe" : "sync";
  log::warn(std::string("[SYNC] accept_loop: ") + route + " handshake failed: " + failure.error,
            {{"op", "accept_handshake_failed"}, {"route", route}});
}

// Ends when the endpoint yields no further connection. Handlers already spawned run on; they hold
// the manager and the pairing slots through shared pointers.
asio::awaitable<void> accept_loop_task(SharedManager manager, async::WatchReceiver<bool> ready, AcceptLimits limits,
                                       Tier2Server tier2) {
  auto gate = wait_ready(std::move(ready));
  co_await std::move(gate);
  auto slots = std::make_shared<PairingSlots>();
  quic::Endpoint endpoint = manager->endpoint;
  for (;;) {
    auto next = endpoint.accept();
    std::optional<quic::Connection> incoming = co_await std::move(next);
    if (!incoming) co_return;
    quic::Connection connection = std::move(*incoming);
    // Read before the branches below, which move the connection into its handler.
    const std::string alpn = connection.alpn();
    log::info("[SYNC] accept_loop: incoming connection with ALPN " + replace_invalid_utf8(alpn),
              {{"op", "accept_connection_alpn"}});
    if (alpn == kTier2Alpn) {
      log::info("[SYNC] accept_loop: routing as tier-2 chunk server", {{"op", "accept_route_tier2"}});
      if (tier2)
        spawn_detached(manager->executor, tier2(manager, std::move(connection)));
      else
        connection.close(kCloseNotServed, "not served here");
    } else if (alpn == kProbeAlpn) {
      log::info("[SYNC] accept_loop: routing as probe connection", {{"op", "accept_route_probe"}});
      spawn_detached(manager->executor, helpers::handle_probe_incoming(manager, std::move(connection)));
    } else {
      log::info("[SYNC] accept_loop: routing as sync connection", {{"op", "accept_route_sync"}});
      spawn_detached(manager->executor,
                     serve_sync_connection(manager, std::move(connection), slots, limits.max_pairings));
    }
  }
}

// Takes one event at a time. An expired peer is forgotten; a known one on unchanged ports is
// ignored; a known one on new ports is treated as restarted and at most redialled; a new one is
// redialled if it is a member this side should dial, then recorded, announced and probed.
asio::awaitable<void> discovery_loop(SharedManager manager, quic::Endpoint endpoint) {
  auto [sender, events] = async::unbounded<quic::DiscoveryEvent>();
  // The callback only queues the event. The handling awaits several locks, so it runs in this
  // coroutine, in the order of the queue.
  auto subscription = endpoint.address_lookup().subscribe(
      [tx = std::move(sender)](const quic::DiscoveryEvent& e) mutable { tx.send(e); });
  const std::string own = manager->own_id();
  std::map<std::string, std::set<std::uint16_t>> ports_seen;
  for (;;) {
    auto next = events.recv();
    std::optional<quic::DiscoveryEvent> event = co_await std::move(next);
    if (!event) co_return;
    const std::string peer = event->endpoint.id.to_string();
    if (event->kind == quic::DiscoveryEvent::Kind::Expired) {
      // Forgetting the ports as well makes a peer that returns count as new, not as restarted. Its
      // session, if one is running, is not ended here.
      ports_seen.erase(peer);
      log::info("[SYNC] discovery_loop: mDNS expired peer " + peer, {{"op", "discovery_peer_expired"}});
      auto drop = manager->discovered.with([&](auto& m) { m.erase(peer); });
      co_await std::move(drop);
      auto drop_name = manager->device_names.with([&](auto& m) { m.erase(peer); });
      co_await std::move(drop_name);
      emit_peer_id_event(*manager->event_sink, "sync-peer-expired", peer);
      continue;
    }
    if (peer == own) continue;
    const std::set<std::uint16_t> ports = ports_of(event->endpoint);
    auto known_op = manager->discovered.with([&](auto& m) { return m.contains(peer); });
    const bool known = co_await std::move(known_op);
    // A peer heard again at ports it did not announce before is a new run of it: the
    // session we hold with it, if any, died with the old run.
    const auto seen = ports_seen.find(peer);
    // Example: a known peer last heard on port 5000 and now on 6000 has restarted. The same port
    // at another address is no restart, nor is an announcement without addresses.
    const bool restarted = known && !ports.empty() && seen != ports_seen.end() && seen->second != ports;
    // Stored before the early exits below, so that hearing the new port a second time is not taken
    // for another restart.
    if (!ports.empty()) ports_seen[peer] = ports;
    if (known && !restarted) continue;
    log::info("[SYNC] discovery_loop: mDNS " + std::string(restarted ? "re-announced" : "discovered") + " peer " + peer,
              {{"op", "discovery_peer_found"}});
    // A space acquired while running takes precedence over the folder the manager was made with;
    // both may be empty.
    auto space_op = manager->active_space.with([](auto& a) { return a ? a->second : std::string(); });
    std::string folder = co_await std::move(space_op);
    if (folder.empty()) folder = manager->space_path;
    const std::set<std::string> members = helpers::space_member_ids(folder);
    auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
    const bool trusted = co_await std::move(trusted_op);
    auto disconnected_op = manager->explicitly_disconnected.with([&](auto& s) { return s.contains(peer); });
    const bool disconnected = co_await std::move(disconnected_op);
    // Both devices compare the same two ids, so only the one with the smaller id dials: of "a1"
    // and "b2", "a1" does. This keeps a pair that discovers each other from crossing its dials.
    const bool wanted = members.contains(peer) && trusted && !disconnected && own < peer;
    if (restarted) {
      if (!wanted) continue;  // the peer dials us, and its new connection replaces the old session
      // Must precede the scheduling: the reconnect loop discards the queue entry of a peer that
      // still has a session, so the dead session's entry would cancel the redial.
      auto drop = manager->drop_session(peer);
      if (co_await std::move(drop))
        log::info("[SYNC] discovery_loop: " + peer + " started anew; its old session is gone, redialling",
                  {{"op", "restarted_peer_redial"}, {"peer", peer}});
      auto schedule = peer_session::schedule_reconnect(manager, peer, event->endpoint.id);
      co_await std::move(schedule);
      // The peer is already in the discovered map, so it is neither announced nor probed again.
      continue;
    }
    auto session_op = manager->sessions.with([&](auto& s) { return s.contains(peer); });
    const bool connected = co_await std::move(session_op);
    const bool redial = wanted && !connected;
    // Clears an older entry together with its count of failed attempts, even when no redial
    // follows. It has to come before schedule_reconnect, or it would take out the new entry.
    auto take = manager->reconnect_queue.with([&](auto& q) { (void)take_reconnect_entry(q, peer); });
    co_await std::move(take);
    if (redial) {
      log::info("[SYNC] discovery_loop: " + peer + " shares this space with us; reconnecting",
                {{"op", "redial_known_member"}, {"peer", peer}});
      auto schedule = peer_session::schedule_reconnect(manager, peer, event->endpoint.id);
      co_await std::move(schedule);
    }
    // Recorded before the event and the probe go out, so that code reacting to them finds the peer
    // in the map.
    auto insert = manager->discovered.with([&](auto& m) { m[peer] = event->endpoint.id; });
    co_await std::move(insert);
    helpers::emit_peer_info_event(*manager->event_sink, "sync-peer-discovered",
                                  helpers::DiscoveredPeerEvent{peer, helpers::short_name_of(peer), "", "",
                                                               std::nullopt, std::nullopt});
    log::info("[SYNC] discovery_loop: emitted sync-peer-discovered for " + peer + ", spawning probe",
              {{"op", "discovery_peer_probe_spawned"}});
    // Detached because a probe may wait seconds for the peer, and later discovery events would
    // wait with it.
    spawn_detached(manager->executor, helpers::probe_peer(manager, peer, event->endpoint.id));
  }
}

// Works on the bare map, so the caller must hold the queue's lock. The entry is copied out first,
// since erasing it ends the iterator's validity.
std::optional<ReconnectEntry> take_reconnect_entry(std::map<std::string, ReconnectEntry>& queue,
                                                   const std::string& peer) {
  auto it = queue.find(peer);
  if (it == queue.end()) return std::nullopt;
  ReconnectEntry entry = it->second;
  queue.erase(it);
  return entry;
}

// Each pass copies the due entries under one hold of the lock and then dials them one after
// another with the queue unlocked. A pass can thus last as long as its dials together, and the
// pause between passes starts only when it is over.
asio::awaitable<void> reconnect_loop(SharedManager manager, async::WatchReceiver<bool> ready,
                                     ReconnectSchedule schedule) {
  auto gate = wait_ready(std::move(ready));
  co_await std::move(gate);
  struct Due {
    std::string peer;
    quic::EndpointId key;
    std::uint32_t attempts;
  };
  for (;;) {
    auto pause = async::sleep_for(schedule.pass_interval);
    co_await std::move(pause);
    const auto now = std::chrono::steady_clock::now();
    auto scan = manager->reconnect_queue.with([&](auto& q) {
      std::vector<Due> due;
      for (auto it = q.begin(); it != q.end();) {
        // Checked before the due time: with a limit of 5, the fifth failure stores 5 and the next
        // pass removes the entry without waiting out its delay.
        if (it->second.attempts >= schedule.max_attempts) {
          log::info("Reconnect gave up on " + it->first + " after " + std::to_string(schedule.max_attempts) +
                    " attempts", {{"op", "reconnect_gave_up"}});
          it = q.erase(it);
          continue;
        }
        if (it->second.next_attempt <= now) due.push_back({it->first, it->second.endpoint_key, it->second.attempts});
        ++it;
      }
      return due;
    });
    std::vector<Due> due = co_await std::move(scan);
    for (const Due& d : due) {
      // Asked again for each peer just before its dial, because earlier dials of this pass took
      // time in which the peer may have connected by itself.
      auto session_op = manager->sessions.with([&](auto& s) { return s.contains(d.peer); });
      if (co_await std::move(session_op)) {
        auto take = manager->reconnect_queue.with([&](auto& q) { (void)take_reconnect_entry(q, d.peer); });
        co_await std::move(take);
        continue;
      }
      auto disconnected_op = manager->explicitly_disconnected.with([&](auto& s) { return s.contains(d.peer); });
      if (co_await std::move(disconnected_op)) {
        log::info("[SYNC] reconnect_loop: " + d.peer + " was explicitly disconnected; dropping it from the queue",
                  {{"op", "reconnect_peer_disconnected"}});
        auto take = manager->reconnect_queue.with([&](auto& q) { (void)take_reconnect_entry(q, d.peer); });
        co_await std::move(take);
        continue;
      }
      log::info("Reconnect attempt " + std::to_string(d.attempts + 1) + " for " + d.peer, {{"op", "reconnect_attempt"}});
      auto dial = async::with_timeout(manager->endpoint.connect(d.key, kSyncAlpn), schedule.dial_timeout);
      auto dialled = co_await std::move(dial);
      // Two layers: an empty outer value means that the time ran out, an empty inner one that the
      // dial itself failed and carries an error.
      if (!dialled || !*dialled) {
        if (!dialled)
          log::debug("Reconnect to " + d.peer + " timed out", {{"op", "reconnect_timed_out"}});
        else
          log::debug("Reconnect to " + d.peer + " failed: " + dialled->error(), {{"op", "reconnect_failed"}});
        // Counts this failure too: an entry with 2 earlier attempts becomes 3 and waits four times
        // the base, unless the cap is lower.
        const std::uint32_t a = d.attempts + 1;
        const auto delay = schedule.delay_after(a);
        auto update = manager->reconnect_queue.with([&](auto& q) {
          // The entry may have been taken while the dial ran; in that case it is not put back.
          if (auto it = q.find(d.peer); it != q.end()) {
            it->second.attempts = a;
            it->second.next_attempt = std::chrono::steady_clock::now() + delay;
          }
        });
        co_await std::move(update);
        continue;
      }
      log::info("Reconnected to " + d.peer, {{"op", "reconnect_succeeded"}});
      // Taken out before the session starts, so that an entry queued by the session's own failure
      // is not the one removed.
      auto take = manager->reconnect_queue.with([&](auto& q) { (void)take_reconnect_entry(q, d.peer); });
      co_await std::move(take);
      auto start = peer_session::start_session(manager, d.peer, std::move(**dialled),
                                               peer_session::Runner::Reconnected, true);
      co_await std::move(start);
    }
  }
}

// Turns a written file's path into its key within the space: relative, with forward slashes.
// Folder "/u/space/" and path "/u/space/notes/a.md" give "notes/a.md". "/u/space2/a.md" gives
// none, because the prefix compared ends in a slash. The comparison is purely textual: no link is
// resolved and letter case counts.
std::optional<std::string> own_write_key(std::string_view space_folder, std::string_view path) {
  auto normalise = [](std::string_view text) {
    std::string s(text);
    // Windows' prefix for extended-length paths. The folder and the path need not both carry it,
    // so it is removed from each before they are compared.
    if (s.starts_with("\\\\?\\")) s.erase(0, 4);
    for (char& c : s)
      if (c == '\\') c = '/';
    return s;
  };
  std::string folder = normalise(space_folder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return std::nullopt;
  const std::string full = normalise(path);
  const std::string prefix = folder == "/" ? folder : folder + "/";
  // The path must be longer than the prefix, so the space folder itself has no key.
  if (full.size() <= prefix.size() || !full.starts_with(prefix)) return std::nullopt;
  std::string rel = full.substr(prefix.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view part = std::string_view(rel).substr(start, end == std::string::npos ? end : end - start);
    // A matching prefix alone does not keep a path inside the folder: "/s/../x" starts with "/s/".
    // Empty parts, as in "a//b" or a trailing slash, are refused as well, so that a file does not
    // get a second spelling of its key.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rel;
}

// Passes each write inside the space on to the event sink and to the broadcast of local changes,
// until the sender closes. Writes outside the folder are skipped.
asio::awaitable<void> forward_own_writes(OwnWriteTarget target, async::BroadcastReceiver<crdt::own_writes::OwnWrite> writes) {
  for (;;) {
    auto next = writes.recv();
    async::BroadcastResult<crdt::own_writes::OwnWrite> r = co_await std::move(next);
    if (r.closed) co_return;
    if (r.lagged > 0) {
      log::warn("[SYNC] some of the backend's own writes were not passed on now; the next handshake sends them",
                {{"op", "own_writes_lagged"}, {"missed", r.lagged}});
    }
    // A result can report missed items without carrying one itself.
    if (!r.value) continue;
    crdt::own_writes::OwnWrite& item = *r.value;
    // Asked for each write, because the space's folder may become known only while the loop runs.
    auto folder_op = target.folder();
    const std::string folder = co_await std::move(folder_op);
    const std::optional<std::string> key = own_write_key(folder, item.path);
    if (!key) continue;
    // Independent of the update below: a write may report changed conflicts, carry an update, or
    // both. A failing event does not hold back the update.
    if (item.conflicts_changed) {
      try {
        json::Json payload = json::Json::object();
        payload["space_id"] = target.space_id;
        payload["relative_path"] = *key;
        target.event_sink->emit("sync-item-conflicts-changed", payload);
      } catch (const std::exception&) {
      }
    }
    if (!item.update.empty()) {
      // Comes before the broadcast, which moves the update's bytes out of the item; in the other
      // order the event would be built from a moved-from value.
      crdt::emit_sync_crdt_update(*target.event_sink, crdt::CrdtUpdateEvent{target.space_id, *key, item.update, std::nullopt});
      watcher::local_changes::broadcast_delta(target.local_changes, *target.replay_ring, *key, std::move(item.update),
                                     std::nullopt);
    }
  }
}

asio::awaitable<void> forward_own_writes(SharedManager manager,
                                         async::BroadcastReceiver<crdt::own_writes::OwnWrite> writes) {
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // closure must outlive each call. It is moved into the target, which the forwarding loop keeps
  // to its end, and its copy of the shared pointer keeps the manager alive as long.
  auto folder = [manager]() -> asio::awaitable<std::string> {
    if (!manager->space_path.empty()) co_return manager->space_path;
    auto space_op = manager->active_space.with([](auto& a) { return a ? a->second : std::string(); });
    co_return co_await std::move(space_op);
  };
  OwnWriteTarget target{manager->space_id, std::move(folder), manager->event_sink, manager->local_changes,
                        manager->replay_ring};
  auto forward = forward_own_writes(std::move(target), std::move(writes));
  co_await std::move(forward);
}

}  // namespace tasks
}  // namespace tarv::sync::manager
