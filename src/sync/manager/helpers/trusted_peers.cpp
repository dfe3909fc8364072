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
    log::error("[SYNC] could not read the trusted-peer list: " + bytes.error().message(),
               {{"op", "trusted_peers_unreadable"}, {"path", path}});
    return {};
  }
  auto value = json::parse_strict(*bytes);
  if (!value) {
    log::error("[SYNC] could not parse the trusted-peer list: " + value.error(),
               {{"op", "trusted_peers_unparseable"}, {"path", path}});
    return {};
  }
  std::set<std::string> peers;
  bool current_form = false;
  if (value->is_object()) {
    auto schema = json::get_u64(*value, "schema");
    auto list = json::get_string_list(*value, "peers");
    if (schema && *schema == 1 && list) {
      current_form = true;
      peers.insert(list->begin(), list->end());
    }
  }
  if (!current_form) {
    std::filesystem::rename(path, data_dir / kTrustedPeersMigratedName, ec);
    log::warn("[SYNC] the trusted-peer list has an older form; it was moved aside and its pairings dropped",
              {{"op", "trusted_peers_wiped_for_migration"}, {"path", path}});
    return {};
  }
  return peers;
}

asio::awaitable<void> grant_trust(SharedManager manager, std::string peer, bool reprobe) {
  {
    auto op = manager->trusted.lock();
    auto set = co_await std::move(op);
    set->insert(peer);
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
    log::debug("[SYNC] grant_trust: " + peer + " is not in the discovered list; its name will appear on the next discovery");
    co_return;
  }
  log::info("[SYNC] grant_trust: " + peer + " is now trusted — re-probing to exchange names");
  asio::co_spawn(manager->executor, probe_peer(manager, peer, *key), asio::detached);
}

}  // namespace tarv::sync::manager::helpers
