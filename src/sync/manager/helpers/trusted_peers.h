// The device-wide trusted-peer list: the manager's trusted set, kept on disk as
// `trusted-peers.json` in the data directory so that pairings survive a restart.
//
// Form: {"schema": 1, "peers": [ids...]}, two-space indent, no final line break. Every
// change rewrites the whole file under the file lock `trusted-peers.json.lock` by atomic
// replacement, so a reader (or a second process) never meets half a list.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "sync/manager/state.h"

namespace tarv::sync::manager::helpers {

inline constexpr char kTrustedPeersFileName[] = "trusted-peers.json";
inline constexpr char kTrustedPeersMigratedName[] = "trusted-peers.pre-0.8.json";

// The file's text for a set of ids.
std::string trusted_peers_text(const std::set<std::string>& peers);

// Writes the set; failures are logged ("trusted_peers_save_failed"), never returned. The
// caller holds the trusted set's lock.
void save_trusted_peers(const std::filesystem::path& data_dir, const std::set<std::string>& peers);

// The set stored in the data directory; empty when there is no file. An unreadable or
// unparseable file is logged and gives an empty set; a file of another form is moved aside
// as trusted-peers.pre-0.8.json and its pairings dropped.
std::set<std::string> load_trusted_peers(const std::filesystem::path& data_dir);

// Adds the peer to the trusted set and rewrites the file under the set's lock; then, when
// `reprobe` and the peer is discovered, starts one identity probe of it.
asio::awaitable<void> grant_trust(SharedManager manager, std::string peer, bool reprobe = true);

}  // namespace tarv::sync::manager::helpers
