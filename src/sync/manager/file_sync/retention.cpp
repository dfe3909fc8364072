#include "sync/manager/file_sync/retention.h"

#include <chrono>
#include <set>
#include <unordered_set>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/manifest_walk.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {
namespace stdfs = std::filesystem;

struct RetentionScope {
  stdfs::path space_root;
  std::string space_id;
  std::string peer_id;
};

constexpr std::uint64_t kMinAge = 604'800;  // seven days, in seconds

// The peer's confirmations: given for every record the peer no longer lists, taken back
// from one it lists. Whether any record changed.
bool note_confirmations(workspace::SpaceManifest& m, const std::string& peer_id, const std::unordered_set<std::string>& listed) {
  bool changed = false;
  for (auto& [path, record] : m.deleted) {
    if (!listed.contains(path))
      changed |= record.confirmed_by.insert(peer_id).second;
    else
      changed |= record.confirmed_by.erase(peer_id) > 0;
  }
  return changed;
}

// The records every member confirmed, at least kMinAge old, removed; how many.
std::uint64_t forget_confirmed(workspace::SpaceManifest& m, const std::set<std::string>& members, std::uint64_t now) {
  std::uint64_t forgotten = 0;
  for (auto it = m.deleted.begin(); it != m.deleted.end();) {
    const std::uint64_t age = now > it->second.deleted_at ? now - it->second.deleted_at : 0;
    bool all = age >= kMinAge;
    for (const auto& member : members) all = all && it->second.confirmed_by.contains(member);
    if (all) {
      it = m.deleted.erase(it);
      ++forgotten;
    } else {
      ++it;
    }
  }
  return forgotten;
}

// Blocking (the manifest lock and the file system).
void retention_pass(const RetentionScope& ctx, const std::vector<protocol::FileManifestEntry>& peer_entries) {
  // The pass only confirms and forgets deletion records: a space whose stored manifest has
  // none, or that has no manifest, is left as it is without the writers' cycle (whose lock
  // file would change `.tarv`, so that a missing manifest then waits out the load's retries).
  if (auto stored = workspace::load_manifest_shared(ctx.space_root); stored && (!*stored || (**stored).deleted.empty())) return;
  std::unordered_set<std::string> listed;
  for (const auto& e : peer_entries) listed.insert(e.relative_path);
  const std::set<std::string> members = manifest_walk::space_member_ids(ctx.space_root);
  const auto now_tp = std::chrono::system_clock::now().time_since_epoch();
  const bool time_known = now_tp.count() >= 0;
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_tp).count());
  std::uint64_t forgotten = 0;
  Status done = workspace::modify_manifest(ctx.space_root, ctx.space_id, [&](workspace::SpaceManifest& m, bool& save) -> Status {
    const bool changed = !peer_entries.empty() && note_confirmations(m, ctx.peer_id, listed);
    if (!members.empty() && time_known) forgotten = forget_confirmed(m, members, now);
    save = changed || forgotten > 0;
    return {};
  });
  if (!done) {
    log::warn("[SYNC] could not update deletion retention after the handshake; the records stay, which is the safe "
              "direction: " + done.error(),
              {{"op", "retention_pass_failed"}, {"space", ctx.space_root}, {"peer", ctx.peer_id}});
    return;
  }
  if (forgotten > 0)
    log::info("[SYNC] every member has confirmed " + std::to_string(forgotten) + " deletion(s); no longer tracking them",
              {{"op", "deletions_forgotten"}, {"space", ctx.space_root}, {"count", forgotten}});
}

}  // namespace

asio::awaitable<void> settle_retention(const FileSyncContext& ctx, std::vector<protocol::FileManifestEntry> peer_entries) {
  auto op = async::run_blocking(
      [scope = RetentionScope{ctx.space_root, ctx.space_id, ctx.peer_id}, entries = std::move(peer_entries)] {
        retention_pass(scope, entries);
      });
  co_await std::move(op);
}

}  // namespace tarv::sync::manager::file_sync::handshake
