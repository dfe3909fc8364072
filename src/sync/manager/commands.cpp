/*
 * Carries out a user's commands about peers: answering a waiting PIN request or space offer,
 * disconnecting a peer, and withdrawing its trust. An answer takes the waiting entry out of a
 * guarded map and sends the decision through it to whoever waits. Disconnecting and revoking share
 * one routine that drops the peer from the reconnect queue and aborts its session. Both record
 * their decision before calling it, so the peer's standing has already changed when the session
 * ends. Failures come back as text for the user.
 */
#include "sync/manager/commands.h"

#include "platform/log/log.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/trusted_peers.h"
#include "sync/manager/tasks.h"

namespace tarv::sync::manager {
namespace {

// The key equal to `id`, or the one key that begins with it; the number of matches when
// there is no single one.
template <class Map>
std::pair<typename Map::iterator, std::size_t> find_entry(Map& map, const std::string& id) {
  // An exact key wins before prefixes are tried, so with keys "ab" and "abc" the id "ab" names the
  // first instead of being ambiguous. An empty id is a prefix of every key and would pick a lone
  // entry, which is why callers refuse it beforehand.
  if (auto it = map.find(id); it != map.end()) return {it, 1};
  auto found = map.end();
  std::size_t matches = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.starts_with(id)) {
      found = it;
      ++matches;
    }
  }
  // With keys "abc" and "abd", the id "ab" yields the end iterator and 2, and "x" yields the end
  // iterator and 0; callers word their errors from that number.
  return {matches == 1 ? found : map.end(), matches};
}

// Takes the entry `find_entry` names out of the guarded map; none, with the number of
// matches, when no single entry is named.
template <class Map>
asio::awaitable<std::pair<std::optional<typename Map::mapped_type>, std::size_t>> take_entry(Guarded<Map>* guarded,
                                                                                             std::string id) {
  auto op = guarded->lock();
  // The guard is held until the coroutine returns, making lookup and removal one step: two answers
  // to the same request cannot both get the entry.
  auto map = co_await std::move(op);
  auto [it, matches] = find_entry(*map, id);
  if (it == map->end()) co_return std::pair{std::optional<typename Map::mapped_type>{}, matches};
  // Moved out first, because erasing destroys the mapped value and invalidates the iterator.
  std::optional<typename Map::mapped_type> entry(std::move(it->second));
  map->erase(it);
  co_return std::pair{std::move(entry), matches};
}

}  // namespace

asio::awaitable<Result<std::string>> respond_to_pin(SharedManager manager, std::string peer_id, bool accepted) {
  if (peer_id.empty()) co_return fail("No peer ID given: name the peer whose PIN you are answering.");
  auto take = take_entry(&manager->pending_pin_answers, peer_id);
  auto [entry, matches] = co_await std::move(take);
  if (!entry) {
    // Nothing was removed in this case, so the user can repeat the command with a longer id.
    if (matches > 1)
      co_return fail("Ambiguous peer ID '" + peer_id + "' matches " + std::to_string(matches) +
                     " pending requests. Use the full endpoint ID.");
    co_return fail("No pending PIN request for peer " + peer_id);
  }
  // take_entry has finished and let go of the map by now, so the waiting side is woken without
  // that lock held. The entry is already gone, and a second answer finds no pending request.
  entry->answer.send(accepted);
  co_return std::string(accepted ? "PIN accepted." : "PIN rejected.");
}

asio::awaitable<Result<std::string>> respond_to_space_offer(SharedManager manager, std::string peer_id,
                                                            bool accepted, std::optional<std::string> target_path) {
  if (peer_id.empty()) co_return fail("No peer ID given: name the peer whose space offer you are answering.");
  auto take = take_entry(&manager->pending_offer_answers, peer_id);
  auto [entry, matches] = co_await std::move(take);
  if (!entry) {
    if (matches > 1)
      co_return fail("Ambiguous peer ID '" + peer_id + "' matches " + std::to_string(matches) +
                     " offers. Use full endpoint ID.");
    co_return fail("No pending space offer from peer " + peer_id);
  }
  // The target path travels with the answer even when the offer is rejected. The text returned
  // next confirms the answer, not the outcome of a download.
  entry->answer.send(SpaceOfferAnswer{accepted, std::move(target_path)});
  co_return std::string(accepted ? "Space offer accepted. Downloading space\u2026" : "Space offer rejected.");
}

asio::awaitable<bool> end_sessions_with(SharedManager manager, std::string peer) {
  auto unqueue = manager->reconnect_queue.with([&](auto& q) { return q.erase(peer) > 0; });
  // True from here on if the peer was merely queued for a reconnect; the log line and the event
  // below still need an actual session.
  bool ended = co_await std::move(unqueue);
  auto lock = manager->sessions.lock();
  auto sessions = co_await std::move(lock);
  if (auto it = sessions->find(peer); it != sessions->end()) {
    // The abort has to come before the erase, which destroys the entry holding the task. An entry
    // may have no task yet, hence the test.
    if (it->second.task) it->second.task->abort();
    sessions->erase(it);
    log::info("[SYNC] Disconnected peer " + peer, {{"op", "peer_disconnected"}, {"peer", peer}});
    tasks::emit_peer_id_event(*manager->event_sink, "sync-peer-disconnected", peer);
    ended = true;
  }
  co_return ended;
}

asio::awaitable<Result<std::string>> disconnect_peer(SharedManager manager, std::string peer) {
  if (peer.empty()) co_return fail("No peer ID given: name the peer to disconnect.");
  // Ids must match whole here, without the prefix search used for answers. A trusted peer with no
  // session or queue entry is accepted too, so it can be marked before it next connects.
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  const bool trusted = co_await std::move(trusted_op);
  auto session_op = manager->sessions.with([&](auto& s) { return s.contains(peer); });
  auto queued_op = manager->reconnect_queue.with([&](auto& q) { return q.contains(peer); });
  const bool connected = co_await std::move(session_op);
  const bool queued = co_await std::move(queued_op);
  if (!trusted && !connected && !queued)
    co_return fail("No connected peer " + peer + "; give its whole id as 'tarv peers' lists it.");
  // Marked first, so that neither the reconnect task nor the peer's own redial brings the
  // session back while it is being ended.
  auto mark = manager->explicitly_disconnected.with([&](auto& s) { s.insert(peer); });
  co_await std::move(mark);
  // The result is ignored: a peer that had nothing running still counts as disconnected, because
  // the mark is in place.
  auto end = end_sessions_with(manager, peer);
  co_await std::move(end);
  co_return "Disconnected from " + peer + ".";
}

asio::awaitable<Result<std::string>> revoke_trusted_peer(SharedManager manager, std::string peer) {
  if (peer.empty()) co_return fail("No peer ID given: name the peer to withdraw trust from.");
  {
    // The enclosing braces release the trusted set before the session lock is awaited further
    // down.
    auto op = manager->trusted.lock();
    auto set = co_await std::move(op);
    if (!set->contains(peer))
      co_return fail("No trusted peer " + peer + "; give its whole endpoint id, as the pairing showed it.");
    set->erase(peer);
    // Saved while the set is still locked, so that two changes made this way cannot reach the disk
    // in the wrong order.
    helpers::save_trusted_peers(manager->data_dir, *set);
  }
  log::info("[SYNC] trust withdrawn from " + peer, {{"op", "peer_trust_revoked"}, {"peer", peer}});
  // Whatever runs with the peer now runs on trust it no longer has.
  auto end = end_sessions_with(manager, peer);
  co_await std::move(end);
  std::string space = manager->space_path;
  // A manager without a fixed space path falls back to the active space. If there is none either,
  // the path stays empty and no membership is touched.
  if (space.empty()) {
    auto op = manager->active_space.with([](auto& a) { return a ? a->second : std::string(); });
    space = co_await std::move(op);
  }
  if (!space.empty()) {
    // A failure here is logged but does not fail the command, since trust is already withdrawn and
    // the sessions have ended.
    if (auto removed = helpers::remove_space_member(space, peer); !removed) {
      // Loading the config again tells the two failures apart: one that cannot be loaded is logged
      // as a warning, while one that loads means the removal itself failed and is logged as an
      // error.
      const bool unreadable = !workspace::WorkspaceConfig::load(space).has_value();
      if (unreadable)
        log::warn("[SYNC] could not read the space config to remove a member: " + removed.error(),
                  {{"op", "space_member_remove_failed"}, {"space", space}, {"peer", peer}});
      else
        log::error("[SYNC] could not remove this peer from the space; the revocation will not survive a restart: " +
                       removed.error(),
                   {{"op", "space_member_remove_persist_failed"}, {"space", space}, {"peer", peer}});
    }
  }
  co_return "Trust withdrawn from " + peer + "; it must pair again.";
}

}  // namespace tarv::sync::manager
