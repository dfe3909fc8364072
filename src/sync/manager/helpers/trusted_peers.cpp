/*
 * Saves, loads and extends the device's set of trusted peers, kept as one JSON file. grant_trust
 * changes the set in memory and rewrites the whole file while it holds the set's lock, then may
 * start a fresh probe. load_trusted_peers reads the file back and answers a missing, unreadable or
 * outdated one with an empty set. Failures to save are logged and not returned, so the trust in
 * memory stands regardless.
 */
#include "sync/manager/helpers/trusted_peers.h"

#include <system_error>

#include "platform/fs/atomic.h"
#include "platform/fs/flock.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "sync/manager/helpers/probe.h"

namespace tarv::sync::manager::helpers {

std::string trusted_peers_text(const std::set<std::string>& peers) {
  json::Json top = json::Json::object();
  // Must stay above 0: load_trusted_peers treats a missing or zero schema as an outdated list and
  // moves it aside.
  top["schema"] = 1;
  top["peers"] = json::Json::array();
  for (const auto& p : peers) top["peers"].push_back(p);
  return json::to_pretty(top);
}

void save_trusted_peers(const std::filesystem::path& data_dir, const std::set<std::string>& peers) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);  // a failure shows in the write below
  const auto path = data_dir / kTrustedPeersFileName;
  std::string text;
  try {
    // Encoding comes before the lock and the write, so a failure here leaves the old file as it
    // was.
    text = trusted_peers_text(peers);
  } catch (const std::exception& e) {
    log::error(std::string("[SYNC] could not encode the trusted-peer list: ") + e.what(),
               {{"op", "trusted_peers_encode_failed"}});
    return;
  }
  auto lock = fs::FileLock::exclusive(data_dir / (std::string(kTrustedPeersFileName) + ".lock"));
  Status written = lock ? fs::atomic_write(path, text) : Status(fail(lock.error()));
  if (!written)
    log::error("[SYNC] could not save the trusted-peer list; this pairing will not survive a restart: " +
                   written.error(),
               {{"op", "trusted_peers_save_failed"}, {"path", path}});
}

std::set<std::string> load_trusted_peers(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kTrustedPeersFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto bytes = fs::read_whole_file(path);
  if (!bytes) {
    log::error("[SYNC] could not read the trusted-peer list; every peer will need pairing again: " +
                   bytes.error().message(),
               {{"op", "trusted_peers_unreadable"}, {"path", path}});
    return {};
  }
  // A list this program cannot read is left as it is: moving it aside would forget pairings
  // that a newer version of the list may well hold.
  const auto unparseable = [&](const std::string& why) {
    log::error("[SYNC] the trusted-peer list is unreadable; every peer will need pairing again: " + why,
               {{"op", "trusted_peers_unparseable"}, {"path", path}});
    return std::set<std::string>{};
  };
  auto value = json::parse_strict(*bytes);
  if (!value) return unparseable(value.error());
  if (!value->is_object()) return unparseable("the list is not a JSON object");
  // The peers list is checked before the schema, so a file without a valid one stays in place
  // instead of being moved aside.
  auto list = json::get_string_list(*value, "peers");
  if (!list) return unparseable("`peers` is not a list of endpoint ids");
  std::uint64_t schema = 0;
  if (value->contains("schema")) {
    auto given = json::get_u64(*value, "schema");
    // Version numbers must fit 32 bits: 4294967295 passes and 4294967296 does not. A schema above
    // 1 is accepted as long as `peers` is a valid list.
    if (!given || *given > 0xFFFF'FFFFu) return unparseable("`schema` is not a version number");
    schema = *given;
  }
  if (schema == 0) {
    // The old, device-wide pairings: each device pairs again once, per space.
    const auto aside = data_dir / kTrustedPeersMigratedName;
    // If the rename fails, the log entry's `saved` field is false and the old list stays where it
    // was, but the result is still empty.
    std::filesystem::rename(path, aside, ec);
    log::warn("[SYNC] this device's " + std::to_string(list->size()) +
                  " pairing(s) predate per-space trust and have been cleared; each device must pair again once",
              {{"op", "trusted_peers_wiped_for_migration"}, {"peers", list->size()}, {"kept", aside},
               {"saved", !ec}});
    return {};
  }
  return std::set<std::string>(list->begin(), list->end());
}

asio::awaitable<void> grant_trust(SharedManager manager, std::string peer, bool reprobe) {
  {
    auto op = manager->trusted.lock();
    auto set = co_await std::move(op);
    set->insert(peer);
    // Saving before the lock is released keeps two grants from writing their sets in the wrong
    // order. It also runs when the peer was already trusted.
    save_trusted_peers(manager->data_dir, *set);
  }
  if (!reprobe) co_return;
  std::optional<quic::EndpointId> key;
  {
    auto op = manager->discovered.lock();
    auto map = co_await std::move(op);
    if (auto it = map->find(peer); it != map->end()) key = it->second;
  }
  if (!key) {
    log::debug("[SYNC] grant_trust: " + peer + " is not in the discovered list; its name will appear on the next discovery",
               {{"op", "grant_trust_peer_not_discovered"}});
    co_return;
  }
  log::info("[SYNC] grant_trust: " + peer + " is now trusted — re-probing to exchange names",
            {{"op", "grant_trust_reprobe"}});
  // Runs detached, so the grant does not wait for the network. The peer was put into the set
  // first, so this probe's payload can carry our names, unless the peer is explicitly
  // disconnected.
  asio::co_spawn(manager->executor, probe_peer(manager, peer, *key), asio::detached);
}

}  // namespace tarv::sync::manager::helpers
