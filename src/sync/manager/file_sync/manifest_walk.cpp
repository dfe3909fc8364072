#include "sync/manager/file_sync/manifest_walk.h"

#include "platform/async/blocking_check.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "crdt/bridge.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"
#include "platform/util/side_by_side.h"
#include "sync/manager/file_sync/receipts.h"
#include "workspace/file_ids.h"
#include "workspace/ignore.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::file_sync::manifest_walk {
namespace {
namespace stdfs = std::filesystem;

bool is_folder_path(std::string_view p) { return p.ends_with('/'); }

protocol::Hash history_hash_of(const stdfs::path& root, const std::string& file_id) {
  protocol::Hash zero{};
  auto doc = crdt::bridge::read_sidecar(root, file_id);
  if (!doc || !*doc) return zero;
  const auto sv = (*doc)->encode_state_vector();
  return hash::blake3(std::span<const std::uint8_t>(sv));
}

// Each listed entry's history hash, the files' histories decoded a few at a time side by
// side: on a space of many files, decoding every history one after the other is most of a
// walk after the first.
void fill_history_hashes(const stdfs::path& root, std::vector<std::pair<FileManifestEntry*, std::string>>& todo) {
  constexpr std::size_t kPerThread = 64;
  side_by_side(todo.size(), kPerThread,
               [&](std::size_t i) { todo[i].first->history_hash = history_hash_of(root, todo[i].second); });
}

Result<std::vector<FileManifestEntry>> walk_space(const stdfs::path& root, tarv::workspace::scan::ScanDepth depth) {
  const auto started = std::chrono::steady_clock::now();
  // Files received just before this device last stopped take the ids they were written
  // with before anything here gives them ids of their own.
  if (auto settled = file_sync::receipts::recover(root); !settled)
    log::warn("[SYNC] " + settled.error(), {{"op", "received_files_settle_failed"}, {"space", root}});
  const workspace::IgnoreRules rules = workspace::IgnoreRules::load(root);
  std::vector<FileManifestEntry> entries;
  if (auto walked = tarv::workspace::scan::scan_space_dir(root, root, entries, depth); !walked)
    return std::unexpected(walked.error());
  if (!rules.empty() && !entries.empty()) {
    const std::size_t before = entries.size();
    std::erase_if(entries, [&](const FileManifestEntry& e) {
      return rules.is_ignored(e.relative_path, is_folder_path(e.relative_path));
    });
    if (const std::size_t excluded = before - entries.size(); excluded > 0)
      log::debug("[SYNC] .tarvignore excluded " + std::to_string(excluded) + " path(s) from the manifest",
                 {{"op", "manifest_ignored"}, {"excluded", excluded}});
  }
  std::vector<std::string> files;
  for (const auto& e : entries)
    if (!is_folder_path(e.relative_path)) files.push_back(e.relative_path);
  // What was read to see whether ids must be minted gives the ids too, unless some were
  // minted: read again, a missing manifest would wait out the load's retries once more.
  std::optional<decltype(workspace::load_manifest_shared(root))> read;
  if (!files.empty()) {
    auto manifest = workspace::load_manifest_shared(root);
    if (!manifest) return fail("refusing to mint file identities: " + manifest.error().into_io_error());
    bool missing = false;
    if (*manifest) {
      for (const auto& f : files) {
        auto it = (**manifest).files.find(f);
        if (it != (**manifest).files.end() && it->second.crdt_id.empty()) missing = true;
      }
    }
    if (missing) {
      auto minted = tarv::workspace::scan::mint_missing_file_ids(root, files);
      if (!minted) return fail("failed to mint file identities: " + minted.error());
      if (*minted > 0) log::debug("", {{"op", "file_ids_minted"}, {"count", *minted}});
    } else {
      read = std::move(manifest);
    }
  }
  // A listing without files has no ids to give: the manifest is not read (for a fresh
  // space, that read would wait out the load's retries for a manifest that is not there).
  if (!read && (depth == tarv::workspace::scan::ScanDepth::Hashed || !files.empty())) read = workspace::load_manifest_shared(root);
  auto manifest = read ? std::move(*read) : std::shared_ptr<const workspace::SpaceManifest>();
  if (!manifest) return fail("refusing to build a file manifest: " + manifest.error().into_io_error());
  if (*manifest) {
    std::vector<std::pair<FileManifestEntry*, std::string>> histories;
    for (auto& e : entries) {
      if (is_folder_path(e.relative_path)) continue;
      auto it = (**manifest).files.find(e.relative_path);
      if (it == (**manifest).files.end() || it->second.crdt_id.empty()) continue;
      e.file_id = it->second.crdt_id;
      histories.emplace_back(&e, it->second.crdt_id);
    }
    if (depth == tarv::workspace::scan::ScanDepth::Hashed) fill_history_hashes(root, histories);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  log::debug("", {{"op", depth == tarv::workspace::scan::ScanDepth::Hashed ? "build_file_manifest" : "build_file_listing"},
                  {"path", root}, {"file_count", entries.size()}, {"elapsed_ms", elapsed}});
  return entries;
}

}  // namespace

Result<std::vector<FileManifestEntry>> build_file_manifest(const stdfs::path& root) {
  async::expect_may_block("build_file_manifest");
  return walk_space(root, tarv::workspace::scan::ScanDepth::Hashed);
}

Result<std::vector<FileManifestEntry>> build_file_listing(const stdfs::path& root) {
  async::expect_may_block("build_file_listing");
  return walk_space(root, tarv::workspace::scan::ScanDepth::Listed);
}

std::vector<DeletionEntry> deletions_for_wire(const stdfs::path& root) {
  auto manifest = workspace::load_manifest_shared(root);
  if (!manifest) {
    log::warn("[SYNC] could not read this space's deletions for the handshake; the peer may send back a file we "
              "deleted: " + manifest.error().into_io_error(),
              {{"op", "deletions_unavailable"}, {"space", root}});
    return {};
  }
  if (!*manifest) return {};
  const workspace::IgnoreRules rules = workspace::IgnoreRules::load(root);
  std::vector<DeletionEntry> out;
  for (const auto& [path, record] : (**manifest).deleted) {
    if (rules.is_ignored(path, false)) continue;
    DeletionEntry d{path, std::nullopt, record.deleted_at};
    if (record.content_hash.size() == 64) {
      if (auto bytes = from_hex(record.content_hash); bytes && bytes->size() == 32) {
        protocol::Hash h{};
        std::copy(bytes->begin(), bytes->end(), h.begin());
        d.content_hash = h;
      }
    }
    out.push_back(std::move(d));
  }
  if (out.size() > protocol::MAX_WIRE_DELETIONS) {
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.deleted_at > b.deleted_at; });
    const std::size_t dropped = out.size() - protocol::MAX_WIRE_DELETIONS;
    out.resize(protocol::MAX_WIRE_DELETIONS);
    log::warn("[SYNC] this space holds more deletions than one handshake can carry; " + std::to_string(dropped) +
                  " of the oldest were not announced and those files may return",
              {{"op", "deletions_truncated_for_wire"}, {"space", root}, {"dropped", dropped}});
  }
  return out;
}

std::vector<RenameEntry> renames_for_wire(const stdfs::path& root) {
  auto manifest = workspace::load_manifest_shared(root);
  if (!manifest) {
    log::warn("[SYNC] could not read this space's renames for the handshake; the peer may see a renamed file as two "
              "files: " + manifest.error().into_io_error(),
              {{"op", "renames_unavailable"}, {"space", root}});
    return {};
  }
  if (!*manifest) return {};
  std::vector<RenameEntry> out;
  for (const auto& [id, record] : (**manifest).renamed)
    if (!id.empty()) out.push_back(RenameEntry{id, record.from, record.to, record.seq});
  return out;
}

namespace {

// Our id gives way to the peer's.
bool gives_way(const std::string& ours, const std::string& theirs, bool peer_wins) {
  if (ours.empty()) return true;
  if (ours == theirs) return false;
  return peer_wins || ours > theirs;
}

using IdsByPath = std::unordered_map<std::string, std::string>;

// The peer's file ids by path; an id outside the grammar is refused and names no path.
IdsByPath peer_ids_by_path(const std::vector<FileManifestEntry>& peer_entries) {
  IdsByPath table;
  for (const auto& e : peer_entries) {
    if (is_folder_path(e.relative_path) || !e.file_id || e.file_id->empty()) continue;
    if (!workspace::is_valid_file_id(*e.file_id)) {
      log::warn("[SYNC] refusing a peer's file id: " + workspace::check_file_id(*e.file_id).error(),
                {{"op", "peer_file_id_refused"}, {"path", e.relative_path}});
      table.erase(e.relative_path);
      continue;
    }
    table[e.relative_path] = *e.file_id;
  }
  return table;
}

bool any_gives_way(const workspace::SpaceManifest& seen, const IdsByPath& table, bool peer_wins) {
  for (const auto& [path, id] : table) {
    auto it = seen.files.find(path);
    if (it != seen.files.end() && gives_way(it->second.crdt_id, id, peer_wins)) return true;
  }
  return false;
}

enum class Carried { No, InPlace, Copied };

// Puts the CRDT state of `ours` under `theirs`: copied (ours stays until the manifest names
// the new id), or already there, or there is none to carry.
Carried carry_state(const stdfs::path& states, const std::string& path, const std::string& ours,
                    const std::string& theirs) {
  auto source = workspace::file_id_path(states, ours, ".crdt");
  auto target = workspace::file_id_path(states, theirs, ".crdt");
  if (!source || !target) return Carried::No;
  std::error_code ec;
  (void)stdfs::status(*source, ec);
  if (ec) return Carried::InPlace;  // no state to carry
  std::error_code tec;
  (void)stdfs::symlink_status(*target, tec);
  if (!tec) return Carried::InPlace;  // already there from an earlier run
  std::error_code cec;
  stdfs::copy_file(*source, *target, stdfs::copy_options::none, cec);
  if (cec) {
    log::warn("[SYNC] could not move CRDT state to the agreed identity, leaving it: " + cec.message(),
              {{"op", "file_id_sidecar_copy_failed"}, {"path", path}});
    return Carried::No;
  }
  return Carried::Copied;
}

struct CarriedStates {
  std::set<std::string> ready;            // paths whose state is in place under the peer's id
  std::vector<std::string> replaced_ids;  // our ids whose sidecar was copied
};

// Ids whose state could not be put in place are not recorded: the file would lose its
// history under the new name.
CarriedStates carry_states(const stdfs::path& states, const workspace::SpaceManifest& seen, const IdsByPath& table,
                           bool peer_wins) {
  CarriedStates out;
  for (const auto& [path, id] : table) {
    auto it = seen.files.find(path);
    if (it == seen.files.end() || !gives_way(it->second.crdt_id, id, peer_wins)) continue;
    const std::string& ours = it->second.crdt_id;
    if (ours.empty()) {
      out.ready.insert(path);
      continue;
    }
    const Carried carried = carry_state(states, path, ours, id);
    if (carried == Carried::No) continue;
    out.ready.insert(path);
    if (carried == Carried::Copied) out.replaced_ids.push_back(ours);
  }
  return out;
}

// Records the peer's id for each ready path, under the manifest lock, unless the id
// already names another path here.
Result<AgreedIdentities> record_agreed_ids(const stdfs::path& root, const IdsByPath& table,
                                           const std::set<std::string>& ready, bool peer_wins) {
  AgreedIdentities agreed;
  auto lock = workspace::ManifestLock::acquire(root);
  if (!lock) return fail("failed to record agreed identities: " + lock.error());
  auto manifest = workspace::manifest_cycle::load_locked(root, "");
  if (!manifest) return fail("failed to record agreed identities: " + manifest.error().into_io_error());
  std::unordered_map<std::string, std::string> holder;  // id -> the path that holds it
  for (const auto& [p, meta] : manifest->files)
    if (!meta.crdt_id.empty()) holder[meta.crdt_id] = p;
  for (const auto& [path, id] : table) {
    if (!ready.contains(path)) continue;
    auto it = manifest->files.find(path);
    if (it == manifest->files.end() || !gives_way(it->second.crdt_id, id, peer_wins)) continue;
    if (auto h = holder.find(id); h != holder.end() && h->second != path) {
      log::warn("[SYNC] refusing a peer's file id: it already names another file here",
                {{"op", "peer_file_id_taken"}, {"path", path}, {"holder", h->second}});
      continue;
    }
    holder.erase(it->second.crdt_id);
    holder[id] = path;
    it->second.crdt_id = id;
    ++agreed.count;
    agreed.changed_paths.push_back(path);
  }
  if (auto saved = manifest->save(root); !saved) return fail("failed to record agreed identities: " + saved.error());
  lock->release();
  return agreed;
}

// Old sidecars go only once the manifest names the new ids, and only those no entry
// names any more.
void remove_replaced_states(const stdfs::path& root, const stdfs::path& states,
                            const std::vector<std::string>& replaced_ids) {
  auto after = workspace::load_manifest_shared(root);
  std::set<std::string> named;
  if (after && *after)
    for (const auto& [p, meta] : (**after).files) named.insert(meta.crdt_id);
  for (const auto& old_id : replaced_ids) {
    if (!after || !*after || named.contains(old_id)) continue;
    if (auto old_path = workspace::file_id_path(states, old_id, ".crdt")) {
      std::error_code ec;
      stdfs::remove(*old_path, ec);
    }
  }
}

}  // namespace

Result<AgreedIdentities> agree_file_identities(const stdfs::path& root, const std::vector<FileManifestEntry>& peer_entries,
                                               bool peer_wins) {
  async::expect_may_block("agree_file_identities");
  const IdsByPath table = peer_ids_by_path(peer_entries);
  if (table.empty()) return AgreedIdentities{};
  auto snapshot = workspace::load_manifest_shared(root);
  if (!snapshot) return fail("refusing to reconcile identities: " + snapshot.error().into_io_error());
  if (!*snapshot) return AgreedIdentities{};
  const workspace::SpaceManifest& seen = **snapshot;
  if (!any_gives_way(seen, table, peer_wins)) return AgreedIdentities{};
  const stdfs::path states = workspace::states_dir(root);
  const CarriedStates carried = carry_states(states, seen, table, peer_wins);
  auto agreed = record_agreed_ids(root, table, carried.ready, peer_wins);
  if (!agreed) return agreed;
  remove_replaced_states(root, states, carried.replaced_ids);
  if (agreed->count > 0)
    log::info("[SYNC] agreed identity with the peer for " + std::to_string(agreed->count) + " file(s)",
              {{"op", "file_ids_agreed"}, {"count", agreed->count}});
  return agreed;
}

std::set<std::string> space_member_ids(const stdfs::path& root) {
  if (root.empty()) return {};
  auto config = workspace::WorkspaceConfig::load(root);
  if (!config) {
    log::debug("[SYNC] no member list for this space; announcing nothing: " + config.error(),
               {{"op", "space_members_unreadable"}, {"space", root}});
    return {};
  }
  if (!config->sync) return {};
  return {config->sync->trusted_peers.begin(), config->sync->trusted_peers.end()};
}

}  // namespace tarv::sync::manager::file_sync::manifest_walk
