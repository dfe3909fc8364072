// The reconcile pass: compares a space's folder with its manifest, brings the manifest up
// to date, and reports what changed as WorkspaceEvents, in this order: renames,
// deletions, creations, modifications.
//
// Regular files are found with lstat (symbolic links and hidden names are never
// followed or read). A vanished file is paired with a new one by fast hash as a rename;
// the rest are deleted (record removed, deletion remembered, sidecar removed) or created
// (file id, seeded sidecar). A known file is hashed only when its size or modification
// time moved, or when its last recorded time fell in the second of the pass that recorded
// it (`ReconcileMemory`), so that an edit of the same size within that second is not
// missed. A record holding only the id an actor's load claimed is compared with what that
// load read (crdt/load_seen.h): a file still holding those bytes is no edit, one changed
// since is; with nothing noted in this process, a file older than the manifest's last
// save is taken as read. A file counts as vanished only when it is really gone: files
// below a folder that cannot be read keep their records. The manifest is saved under its lock, merged
// with what other writers saved meanwhile. Blocking; runs on the blocking pool.
// Threads: a pass runs on the blocking pool, one pass per space at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "watcher/anti_loop.h"
#include "watcher/workspace_event.h"
#include "workspace/manifest.h"

namespace tarv::watcher::reconciler {

// Sets `meta.content_hash` to the SHA-256 of the file with every CR LF read as LF
// (lowercase hex), or to the empty text when the file cannot be read.
void fill_content_hash(workspace::FileMeta& meta, const std::filesystem::path& path);

}  // namespace tarv::watcher::reconciler

namespace tarv::watcher::reconciler {

// What one pass tells the next of the same engine. Not stored.
struct ReconcileMemory {
  bool primed = false;               // false until the first pass of this engine
  std::set<std::string> hash_again;  // paths whose recorded time is the recording pass's second
  std::function<void()> before_merge;  // tests only: runs after the walk, before the merge
  // The cached manifest the copy handed out last matches; while the cache still holds it
  // for the stored file, the next pass starts from that copy without reading anything.
  std::shared_ptr<const workspace::SpaceManifest> seen;
  // File renames (from, to) announced ahead of the pass, before the manifest may say so:
  // the next pass takes them as known instead of pairing them again. It empties the list.
  std::vector<std::pair<std::string, std::string>> announced_renames;
};

// `manifest` comes in holding at least the space id (or as the previous pass with the
// same memory left it) and goes out as the manifest saved, or, when the save failed, as
// the loaded one with this pass's file changes. A pass that finds nothing to change
// takes no lock and saves nothing.
std::expected<std::vector<WorkspaceEvent>, workspace::ManifestUnreadable> reconcile_space(
    const std::filesystem::path& space_root, workspace::SpaceManifest& manifest,
    watcher::anti_loop::AntiLoop* anti_loop, ReconcileMemory& memory);

}  // namespace tarv::watcher::reconciler
