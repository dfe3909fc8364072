// The handlers' shared steps, and those of them the file handshake uses too.
#include "sync/manager/file_sync/peer_change.h"

#include <algorithm>

#include "crdt/bridge.h"
#include "paths/path_guard.h"
#include "paths/unicode_text.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "sync/manager/file_sync/stream.h"
#include "trash/trash.h"
#include "watcher/local_changes.h"
#include "workspace/chunk_manifest.h"
#include "workspace/file_ids.h"
#include "workspace/ignore.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace tarv::sync::manager::file_sync::stream {
namespace stdfs = std::filesystem;
using io::credit_key;
using io::exists_no_follow;

namespace {

// A folder of the path that exists here as a link or as something other than a folder.
std::optional<std::string> linked_component(const stdfs::path& root, std::string_view rel) {
  stdfs::path at = root;
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    // Only parts followed by a slash are checked: `a/b/c.txt` tests `a` and `a/b`, and leaves
    // `c.txt` to the caller.
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    if (part.empty() || part == ".") continue;
    at /= std::string(part);
    std::error_code ec;
    const auto st = stdfs::symlink_status(at, ec);
    // Nothing can exist below a missing folder, so the walk ends there without an objection.
    if (ec || !stdfs::exists(st)) return std::nullopt;
    if (stdfs::is_symlink(st)) return "`" + std::string(part) + "` is a symbolic link; peers' changes never follow links";
    if (!stdfs::is_directory(st)) return "`" + std::string(part) + "` is not a folder";
  }
}

}  // namespace

// For log fields only: the conversion is lossy, so the result must not be used to find a file.
std::string text(std::string_view s) { return paths::unicode::to_utf8_lossy(s); }

// Trailing slashes are dropped first, so `a/b/` gives `b`; a path of nothing but slashes comes
// back unchanged.
std::string last_component(std::string_view rel) {
  std::string_view trimmed = rel;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  return std::string(name.empty() ? rel : name);
}

// Copies the body, so the caller's span need only live for the call, and labels the change with
// the peer it came from rather than as one of ours.
void relay(const FileSyncContext& ctx, std::span<const std::uint8_t> body, const std::string& path) {
  watcher::LocalChangeSender sender = ctx.broadcast;
  std::string key = watcher::DeltaKey{delta_kind_of_message(body), path, true}.text();
  (void)watcher::local_changes::record_and_send(sender, *ctx.ring,
                                       watcher::LocalDelta{std::move(key), Bytes(body.begin(), body.end()), std::nullopt, ctx.peer_id});
}

// An empty result means the change is to be dropped. An ignored path is dropped before the path
// checks and without a rejection report; a path that fails the guard or runs through a link is
// reported against the peer.
std::optional<stdfs::path> screen(const FileSyncContext& ctx, std::string_view rel, bool is_dir) {
  if (io::ignored_here(ctx, workspace::IgnoreRules::load(ctx.space_root), rel, is_dir)) return std::nullopt;
  auto joined = paths::path_guard::join_checked(ctx.space_root, rel);
  if (!joined) {
    io::report_peer_path_rejected(ctx.peer_id, rel, paths::display_text(joined.error()));
    return std::nullopt;
  }
  if (auto linked = linked_component(ctx.space_root, rel)) {
    io::report_peer_path_rejected(ctx.peer_id, rel, *linked);
    return std::nullopt;
  }
  return *joined;
}

void failure_report(const FileSyncContext& ctx, std::string_view op, std::string_view rel, std::string_view error) {
  log::error("[SYNC] could not apply a peer change to disk: " + std::string(error),
             {{"op", op}, {"peer", ctx.peer_id}, {"path", text(rel)}});
  io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, op, error);
}

// One failed read counts as a difference, two failed reads as none. The first test also makes sure
// that `b` holds a value whenever `a` does, before both are dereferenced.
bool state_vectors_differ(const Result<Bytes>& a, const Result<Bytes>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && *a != *b;
}

// False also when the manifest is absent or cannot be read, so it does not prove that the file is
// untracked.
bool manifest_tracks(const stdfs::path& root, const std::string& rel) {
  auto m = workspace::load_manifest_shared(root);
  return m && *m && (**m).files.contains(rel);
}

std::optional<std::string> usable_peer_id(const FileSyncContext& ctx, const std::optional<std::string>& id,
                                          const std::string& rel) {
  if (!id || id->empty()) return std::nullopt;
  if (!workspace::is_valid_file_id(*id)) {
    log::warn("[SYNC] refusing a peer's file id: " + workspace::check_file_id(*id).error(),
              {{"op", "peer_file_id_refused"}, {"path", text(rel)}});
    return std::nullopt;
  }
  // An id already recorded for this same path passes; only one held by a different path is
  // refused, since an id must name a single file here.
  if (auto held = find_held_path_by_identity(ctx.space_root, *id); held && *held != rel) {
    log::warn("[SYNC] refusing a peer's file id: it already names another file here",
              {{"op", "peer_file_id_taken"}, {"path", text(rel)}, {"holder", text(*held)}});
    return std::nullopt;
  }
  return id;
}

// Compares no inodes: apart from equal names, it answers true when the old path cannot be examined
// and the new one can, as after a move already done. Two different names that both exist give
// false.
bool is_same_file_on_disk(std::string_view from, std::string_view to, const stdfs::path& full_from,
                          const stdfs::path& full_to) {
  if (from == to) return true;
  std::error_code a, b;
  (void)stdfs::status(full_from, a);
  (void)stdfs::status(full_to, b);
  return a && !b;
}

bool is_whole_history_file(std::string_view rel) {
  const auto slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: `.trs` is refused, while `notes/A.TRS` is
  // accepted because case is ignored. Dots in folder names do not count, as the name was cut at
  // the last slash.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".trs";
}

// The slash test keeps `docs2/a` out of `docs`. `folder` must come without a trailing slash: with
// `docs/`, the character checked in `docs/a` would be `a`.
bool is_under_folder(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::optional<std::string> find_held_path_by_identity(const stdfs::path& root, std::string_view file_id) {
  // Entries without an id store an empty one, so searching for an empty id would match any of
  // them.
  if (file_id.empty()) return std::nullopt;
  auto m = workspace::load_manifest_shared(root);
  if (!m || !*m) return std::nullopt;
  for (const auto& [path, meta] : (**m).files)
    if (meta.crdt_id == file_id) return path;
  return std::nullopt;
}

std::optional<std::string> file_id_of_path(const stdfs::path& root, std::string_view rel) {
  auto m = workspace::load_manifest_shared(root);
  if (!m || !*m) return std::nullopt;
  auto it = (**m).files.find(std::string(rel));
  if (it == (**m).files.end() || it->second.crdt_id.empty()) return std::nullopt;
  return it->second.crdt_id;
}

// Climbs from the removed file's folder and deletes each empty one until it meets the root, a
// folder still in use or an error. After `a/b/c.txt` goes, `b` is removed, but `a` stays if it
// holds something else.
void prune_empty_dirs(const stdfs::path& root, const stdfs::path& removed) {
  std::error_code ec;
  // Both sides are resolved before comparing, so a link in the root's own path does not hide that
  // the climb has reached the root.
  const stdfs::path canonical_root = stdfs::weakly_canonical(root, ec);
  if (ec) return;
  for (stdfs::path dir = removed.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const stdfs::path resolved = stdfs::weakly_canonical(dir, ec);
    if (ec || resolved == canonical_root) return;
    auto rel = resolved.lexically_relative(canonical_root);
    if (rel.empty() || rel.native().starts_with("..")) return;
    if (!stdfs::is_empty(dir, ec) || ec) return;
    // This removes a folder only while it is empty, so a file that arrives after the check above
    // makes the call fail and is not lost.
    if (!stdfs::remove(dir, ec) || ec) return;
    log::debug("[SYNC] removed a directory left empty by a peer's change", {{"op", "pruned_empty_dir"}, {"path", dir}});
  }
}

std::optional<std::string> not_a_regular_file(const stdfs::path& full, std::string_view rel, std::string_view refused) {
  std::error_code ec;
  // The link itself is examined, not its target, so a link to a regular file is refused too. A
  // missing path is no objection.
  const auto st = stdfs::symlink_status(full, ec);
  if (ec || !stdfs::exists(st) || stdfs::is_regular_file(st)) return std::nullopt;
  return "`" + std::string(rel) + "` is not a regular file here; " + std::string(refused);
}

// `ctx` is held by reference across the suspensions and must outlive the coroutine; `rel` and
// `hash` are its own copies. The order matters: check our copy, issue the credit, move the file to
// the trash, then drop the actor and the records that belonged to the file.
asio::awaitable<PeerDeleteOutcome> apply_peer_delete(const FileSyncContext& ctx, std::string rel, Bytes hash) {
  const stdfs::path full = ctx.full_path(rel);
  if (auto refused = not_a_regular_file(full, rel, "a file deletion does not remove it"))
    co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Failed, {}, std::move(*refused)};
  // A peer that sends no hash gets no comparison, and its delete goes ahead.
  if (!hash.empty()) {
    if (auto ours = io::read_regular_file(ctx, rel)) {
      const auto digest = tarv::workspace::scan::text_content_hash(*ours);
      // The length is tested first because the comparison reads as many bytes from the peer's hash
      // as our digest has.
      if (hash.size() != digest.size() || !std::equal(digest.begin(), digest.end(), hash.begin())) {
        log::warn("[SYNC] refusing a delete: our copy of this file is not the one that was deleted, so applying it "
                  "would destroy an edit",
                  {{"op", "stale_delete_refused"}, {"path", text(rel)}});
        co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Refused, std::move(*ours), {}};
      }
    }
  }
  const std::string key = credit_key(full);
  // Issued before the move, since the watcher may see the file vanish before move_to_trash
  // returns.
  ctx.anti_loop->issue_credit(key);
  // Looked up before the deletion is recorded, because the trash entry needs it and the sidecar is
  // found by it at the end.
  const auto our_id = file_id_of_path(ctx.space_root, rel);
  std::optional<std::string> hash_hex;
  if (!hash.empty()) hash_hex = to_hex(hash);
  auto moved = trash::move_to_trash(ctx.space_root, rel, trash::Cause::PeerDelete, hash_hex, our_id,
                                    trash::By{ctx.peer_id, std::nullopt});
  bool deleted = true;
  if (!moved) {
    // A move that failed and left the file gone keeps its credit: the watcher's event of
    // it must not go to peers as a deletion of ours.
    if (exists_no_follow(full)) ctx.anti_loop->withdraw_credit(key);
    // A file that is already gone is not a failure: the actor and chunk manifest are still cleaned
    // up below, but no deletion is recorded.
    if (!std::holds_alternative<trash::TrashError::NotThere>(moved.error().kind))
      co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Failed, {}, moved.error().text()};
    deleted = false;
  } else {
    prune_empty_dirs(ctx.space_root, full);
  }
  auto remove = actors::remove(ctx, rel);
  co_await std::move(remove);
  workspace::chunk_manifest::remove(ctx.space_root, rel);
  if (deleted) {
    auto recorded = watcher::local_changes::record_deletion_async(ctx.space_root, ctx.space_id, rel, hash);
    co_await std::move(recorded);
    // With the deletion on record the credit has done its work; left in place, it could hide a
    // later local change to the same path.
    ctx.anti_loop->withdraw_credit(key);
    if (our_id) {
      if (auto sidecar = workspace::file_id_path(workspace::states_dir(ctx.space_root), *our_id, ".crdt")) {
        std::error_code ec;
        stdfs::remove(*sidecar, ec);
      }
    }
  }
  co_return PeerDeleteOutcome{deleted ? PeerDeleteOutcome::Kind::Deleted : PeerDeleteOutcome::Kind::NothingThere, {}, {}};
}

// Returns whether the actor's state vector changed. Only a failed adoption gives an error; a
// failed disk write is logged and leaves the answer as it is. `ctx` must outlive the coroutine.
asio::awaitable<Result<bool>> write_after_history_adopt(const FileSyncContext& ctx, actors::RequestSender actor,
                                                        Bytes history, std::string rel) {
  // Taken before the adoption, or the comparison at the end would have nothing older to compare
  // with.
  auto before_op = actors::request_state_vector(actor);
  auto before = co_await std::move(before_op);
  // `history` is not moved from here because the event below still carries it.
  auto adopt_op = actors::request_adopt_entry(actor, history);
  auto adopted = co_await std::move(adopt_op);
  if (!adopted) co_return std::unexpected(adopted.error());
  // Our own history stands, so there is nothing to announce or write.
  if (adopted->choice == crdt::actor::AdoptChoice::Keep) co_return false;
  std::optional<std::string> replaced;
  // Keep has returned by now, so this sets the text for the choices that replace ours; after a
  // merge the event carries the history without a replacement text.
  if (adopted->choice != crdt::actor::AdoptChoice::Merge) replaced = adopted->text;
  crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, rel, history, replaced});
  // The actor has written the adopted text itself; this write only lands a later change.
  auto write = io::write_peer_file(ctx, rel, adopted->text, actor, adopted->text);
  if (Status written = co_await std::move(write); !written) {
    // The tracker is optional. It measures the free space itself, so a write that failed for
    // another reason is not noted as a full disk.
    if (ctx.no_room) ctx.no_room->note_failed_write(ctx, adopted->text.size());
    log::warn("Failed to write synced file after history adopt: " + written.error(),
              {{"op", "peer_file_write_failed"}, {"path", text(rel)}});
  }
  // Reached after a failed write too: the actor already holds the adopted history, whatever
  // happened on disk.
  auto after_op = actors::request_state_vector(actor);
  auto after = co_await std::move(after_op);
  co_return state_vectors_differ(before, after);
}

}  // namespace tarv::sync::manager::file_sync::stream
