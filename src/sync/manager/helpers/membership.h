// A space's membership records in its `workspace.json`: the members (`trusted_peers` of the
// `sync` section), the peers a person authorised and that are not members yet
// (`pending_consent`), and the announce gate that decides whether a host may offer its
// space to a peer.
//
// Each record operation is one load-change-save of the whole file under the file lock
// `.tarv/workspace.json.lock`, so two sessions recording at once cannot lose each other's
// change; the save replaces the file atomically. A configuration that cannot be read is
// never rewritten by these operations.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/util/result.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::helpers {

enum class AnnounceDecision { Member, Allowed, Refused };

// Whole seconds since the Unix epoch in plain decimal; "0" before the epoch.
std::string epoch_seconds_text();

// The default `sync` section a record operation creates.
workspace::SyncConfig default_sync_section();

// Loads the configuration, lets `change` edit it (returning false: nothing to save) and
// saves it, all under the configuration's file lock. The load's or the save's error text.
Status modify_workspace_config(const std::filesystem::path& space_root,
                               const std::function<bool(workspace::WorkspaceConfig&)>& change);

// (id, name) of the folder's configuration; none for an empty path, an unreadable
// configuration or an empty id.
std::optional<std::pair<std::string, std::string>> read_space_identity(const std::string& space_path);

void record_pending_consent(const std::string& space_path, const std::string& peer);
bool has_pending_consent(const std::string& space_path, const std::string& peer);
void record_space_member(const std::string& space_path, const std::string& peer);
// Takes the peer out of the members and pending consents; the error text when the
// configuration cannot be read or saved.
Status remove_space_member(const std::string& space_path, const std::string& peer);
std::set<std::string> space_member_ids(const std::string& space_path);

AnnounceDecision may_announce_space(const std::string& space_path, const std::string& peer, bool explicit_share);

// Logs "pairing_incomplete" when a person's consent for the peer is still on record.
void warn_pairing_incomplete(const std::string& space_path, const std::string& peer);

}  // namespace tarv::sync::manager::helpers
