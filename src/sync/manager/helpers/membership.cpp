/*
 * Edits and queries the peer lists kept in a space's configuration file. The writers hand an edit
 * function to modify_workspace_config, which does the locking, loading and saving, while the
 * readers load the file afresh on each call. A peer normally starts in pending_consent, and
 * record_space_member later moves it to trusted_peers; may_announce_space consults both lists. The
 * two record functions log their failures instead of returning them, and the readers treat an
 * unreadable file as holding no records.
 */
#include "sync/manager/helpers/membership.h"

#include <algorithm>
#include <chrono>

#include "platform/fs/flock.h"
#include "platform/log/log.h"

namespace tarv::sync::manager::helpers {

std::string epoch_seconds_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return std::to_string(seconds < 0 ? 0 : seconds);
}

// Used when a configuration has no sync section yet. paired_at is therefore the time of the first
// record made for the space; later records copy the existing section and leave it alone.
workspace::SyncConfig default_sync_section() {
  workspace::SyncConfig section;
  section.enabled = true;
  section.paired_at = epoch_seconds_text();
  return section;
}

Status modify_workspace_config(const std::filesystem::path& space_root,
                               const std::function<bool(workspace::WorkspaceConfig&)>& change) {
  const auto config_path = workspace::WorkspaceConfig::path_in(space_root);
  // Declared outside the block so that the lock lasts until the function returns and covers the
  // load, the change and the save together.
  std::optional<fs::FileLock> lock;
  std::error_code ec;
  // The lock file lives in this directory, so locking is tried only when the directory exists. The
  // error_code form reports a failed check as false instead of throwing.
  if (std::filesystem::is_directory(config_path.parent_path(), ec)) {
    auto taken = fs::FileLock::exclusive(config_path.parent_path() / "workspace.json.lock");
    if (!taken) return fail("Failed to lock " + config_path.string() + ": " + taken.error());
    lock.emplace(std::move(*taken));
  }
  auto config = workspace::WorkspaceConfig::load(space_root);
  if (!config) return fail(config.error());
  // A declined change counts as success and leaves the file untouched. A failed lock or load
  // returns before `change` runs, which is what the callers' `loaded` flags detect.
  if (!change(*config)) return {};
  return config->save(space_root);
}

std::optional<std::pair<std::string, std::string>> read_space_identity(const std::string& space_path) {
  if (space_path.empty()) return std::nullopt;
  auto config = workspace::WorkspaceConfig::load(space_path);
  if (!config || config->id.empty()) return std::nullopt;
  return std::pair{config->id, config->name};
}

void record_pending_consent(const std::string& space_path, const std::string& peer) {
  if (space_path.empty() || peer.empty()) return;
  bool loaded = false;
  auto done = modify_workspace_config(space_path, [&](workspace::WorkspaceConfig& config) {
    loaded = true;
    workspace::SyncConfig section = config.sync ? *config.sync : default_sync_section();
    // With trusted_peers {A}, recording A saves nothing, while recording B puts B into
    // pending_consent.
    if (std::ranges::find(section.trusted_peers, peer) != section.trusted_peers.end()) return false;
    if (std::ranges::find(section.pending_consent, peer) == section.pending_consent.end())
      section.pending_consent.push_back(peer);
    config.sync = std::move(section);
    return true;
  });
  if (done) return;
  // `loaded` tells a failed save from a failed lock or load, because only the edit function sets
  // it.
  const std::string text = loaded ? "[SYNC] could not record that a human authorised this peer: "
                                  : "[SYNC] could not record that a human authorised this peer; if this handshake "
                                    "does not complete, the pairing will need doing again: ";
  log::error(text + done.error(), {{"op", "consent_persist_failed"}, {"space", space_path}, {"peer", peer}});
}

bool has_pending_consent(const std::string& space_path, const std::string& peer) {
  if (space_path.empty()) return false;
  auto config = workspace::WorkspaceConfig::load(space_path);
  if (!config || !config->sync) return false;
  return std::ranges::find(config->sync->pending_consent, peer) != config->sync->pending_consent.end();
}

void record_space_member(const std::string& space_path, const std::string& peer) {
  if (space_path.empty()) return;
  bool loaded = false;
  auto done = modify_workspace_config(space_path, [&](workspace::WorkspaceConfig& config) {
    loaded = true;
    workspace::SyncConfig section = config.sync ? *config.sync : default_sync_section();
    if (std::ranges::find(section.trusted_peers, peer) == section.trusted_peers.end())
      section.trusted_peers.push_back(peer);
    // Both list edits go into one save, so the file never passes through a state where this step
    // has been done and the other has not.
    std::erase(section.pending_consent, peer);
    config.sync = std::move(section);
    return true;
  });
  if (done) return;
  if (!loaded)
    log::warn("[SYNC] could not read the space config to record a member: " + done.error(),
              {{"op", "space_member_add_failed"}, {"space", space_path}});
  else
    log::error("[SYNC] could not record this peer as a member; the pairing will not survive a restart: " +
                   done.error(),
               {{"op", "space_member_persist_failed"}, {"space", space_path}, {"peer", peer}});
}

Status remove_space_member(const std::string& space_path, const std::string& peer) {
  if (space_path.empty()) return {};
  return modify_workspace_config(space_path, [&](workspace::WorkspaceConfig& config) {
    if (!config.sync) return false;
    // Erasing can only shrink the lists, so the sum changes exactly when the peer was in one of
    // them. With two members and one pending peer, removing a member takes 3 to 2 and saves; an
    // unknown peer leaves 3 and skips the save.
    const auto before = config.sync->trusted_peers.size() + config.sync->pending_consent.size();
    std::erase(config.sync->trusted_peers, peer);
    std::erase(config.sync->pending_consent, peer);
    return config.sync->trusted_peers.size() + config.sync->pending_consent.size() != before;
  });
}

std::set<std::string> space_member_ids(const std::string& space_path) {
  if (space_path.empty()) return {};
  auto config = workspace::WorkspaceConfig::load(space_path);
  if (!config || !config->sync) return {};
  return {config->sync->trusted_peers.begin(), config->sync->trusted_peers.end()};
}

AnnounceDecision may_announce_space(const std::string& space_path, const std::string& peer, bool explicit_share) {
  // Membership is tested first, so a member is reported as such even when explicit_share is set.
  // An explicit share also skips the second load of the file.
  if (space_member_ids(space_path).contains(peer)) return AnnounceDecision::Member;
  if (explicit_share || has_pending_consent(space_path, peer)) return AnnounceDecision::Allowed;
  log::warn("[SYNC] not sharing our space: this peer is not a member of it and nobody asked to share it",
            {{"op", "space_announce_refused"}, {"peer", peer}});
  return AnnounceDecision::Refused;
}

void warn_pairing_incomplete(const std::string& space_path, const std::string& peer) {
  if (!has_pending_consent(space_path, peer)) return;
  log::warn("[SYNC] a person authorised sharing this space with " + peer +
                ", but the handshake that confirms it did not complete, so the space is not syncing to that "
                "device yet. The authorisation is on record and will be retried on the next connection.",
            {{"op", "pairing_incomplete"}, {"peer", peer}, {"space", space_path}});
}

}  // namespace tarv::sync::manager::helpers
