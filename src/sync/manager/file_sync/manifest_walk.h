// What one side tells the other about its copy of a space: the file manifest walked from
// the folder (content and history hashes, file ids), the deletions and renames the space
// remembers in their wire form, and the agreement of one file id per path with a peer.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/util/result.h"
#include "protocol/message.h"

namespace tarv::sync::manager::file_sync::manifest_walk {

using protocol::DeletionEntry;
using protocol::FileManifestEntry;
using protocol::RenameEntry;

// Walks the space (ignore rules applied, hidden entries and links left out), gives ids to
// tracked files that lack one, and fills in ids and history hashes. Blocking.
Result<std::vector<FileManifestEntry>> build_file_manifest(const std::filesystem::path& space_root);
// The same walk's paths, sizes and ids (missing ids given out as the walk gives them),
// reading no file: content and history hashes are zero. Blocking.
Result<std::vector<FileManifestEntry>> build_file_listing(const std::filesystem::path& space_root);

// The space's deletion records for the wire (ignored paths left out), the newest 10,000
// when there are more. Never fails: problems give an empty list and a warning.
std::vector<DeletionEntry> deletions_for_wire(const std::filesystem::path& space_root);
// The space's rename records for the wire. Never fails.
std::vector<RenameEntry> renames_for_wire(const std::filesystem::path& space_root);

struct AgreedIdentities {
  std::uint64_t count = 0;
  std::vector<std::string> changed_paths;  // whose recorded id changed, in no particular order
};

// Brings this device's recorded file ids in line with the peer's for the paths both
// hold: the byte-wise smaller id wins, or with `peer_wins` the peer's. A peer id is taken
// only when it passes the id grammar and names no other path here, and only when the
// file's CRDT state is in place under it (copied from our id's sidecar, or there was
// none). Blocking (file system and the manifest lock).
Result<AgreedIdentities> agree_file_identities(const std::filesystem::path& space_root,
                                               const std::vector<FileManifestEntry>& peer_entries, bool peer_wins);

// The space's members: `trusted_peers` of its `workspace.json` sync section.
std::set<std::string> space_member_ids(const std::filesystem::path& space_root);

}  // namespace tarv::sync::manager::file_sync::manifest_walk
