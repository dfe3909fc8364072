#include "sync/manager/commands.h"

#include "platform/log/log.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/trusted_peers.h"

namespace tarv::sync::manager {
namespace {

// The key equal to `id`, or the one key that begins with it; the number of matches when
// there is no single one.
template <class Map>
std::pair<typename Map::iterator, std::size_t> find_entry(Map& map, const std::string& id) {
  if (auto it = map.find(id); it != map.end()) return {it, 1};
  auto found = map.end();
  std::size_t matches = 0;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.starts_with(id)) {
      found = it;
      ++matches;
    }
  }
  return {matches == 1 ? found : map.end(), matches};
}

// Takes the entry `find_entry` names out of the guarded map; none, with the number of
// matches, when no single entry is named.
template <class Map>
asio::awaitable<std::pair<std::optional<typename Map::mapped_type>, std::size_t>> take_entry(Guarded<Map>* guarded,
                                                                                             std::string id) {
  auto op = guarded->lock();
  auto map = co_await std::move(op);
  auto [it, matches] = find_entry(*map, id);
  if (it == map->end()) co_return std::pair{std::optional<typename Map::mapped_type>{}, matches};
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
    if (matches > 1)
      co_return fail("Ambiguous peer ID '" + peer_id + "' matches " + std::to_string(matches) +
                     " pending requests. Use the full endpoint ID.");
    co_return fail("No pending PIN request for peer " + peer_id);
  }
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
  entry->answer.send(SpaceOfferAnswer{accepted, std::move(target_path)});
  co_return std::string(accepted ? "Space offer accepted." : "Space offer declined.");
}

asio::awaitable<Result<std::string>> revoke_trusted_peer(SharedManager manager, std::string peer_id) {
  if (peer_id.empty()) co_return fail("No peer ID given: name the peer to withdraw trust from.");
  std::string peer;
  {
    auto op = manager->trusted.lock();
    auto set = co_await std::move(op);
    if (set->contains(peer_id)) {
      peer = peer_id;
    } else {
      std::size_t matches = 0;
      for (const auto& id : *set)
        if (id.starts_with(peer_id)) {
          peer = id;
          ++matches;
        }
      if (matches > 1)
        co_return fail("Ambiguous peer ID '" + peer_id + "' matches " + std::to_string(matches) +
                       " trusted peers. Use the full endpoint ID.");
      if (matches == 0) peer = peer_id;  // not trusted: the file is rewritten all the same
    }
    set->erase(peer);
    helpers::save_trusted_peers(manager->data_dir, *set);
  }
  std::string space = manager->space_path;
  if (space.empty()) {
    auto op = manager->active_space.with([](auto& a) { return a ? a->second : std::string(); });
    space = co_await std::move(op);
  }
  if (!space.empty()) {
    if (auto removed = helpers::remove_space_member(space, peer); !removed) {
      const bool unreadable = !WorkspaceConfig::load(space).has_value();
      if (unreadable)
        log::error("[SYNC] could not read the space config to remove this peer: " + removed.error(),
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
