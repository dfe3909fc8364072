#include "sync/manager/file_sync/stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <set>

#include "crdt/board_format.h"
#include "crdt/bridge.h"
#include "paths/path_guard.h"
#include "platform/fs/beneath.h"
#include "paths/unicode_text.h"
#include "platform/async/task_handle.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "protocol/frame.h"
#include "protocol/wire.h"
#include "trash/trash.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"
#include "workspace/chunk_manifest.h"
#include "workspace/file_ids.h"
#include "workspace/ignore.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace tarv::sync::manager::file_sync {

LocalDeltaFeed subscribe_local_changes(watcher::LocalChangeSender& sender, const watcher::SharedReplayRing& ring, std::string peer) {
  std::lock_guard lock(ring->mu);
  return LocalDeltaFeed{sender.subscribe(), ring, std::move(peer), ring->recorded_total, ring->structural_total, 0,
                        std::nullopt};
}

asio::awaitable<LocalDeltaFeed::Outcome> LocalDeltaFeed::next() {
  if (stashed) {
    watcher::StampedDelta item = std::move(*stashed);
    stashed.reset();
    co_return Item{std::move(item)};
  }
  watcher::StampedDelta item;
  // Each round either returns or takes a lag report; lag reports never come twice in a row.
  for (int round = 0;; ++round) {
    auto op = receiver.recv();
    auto got = co_await std::move(op);
    if (got.closed) co_return Closed{};
    if (!got.value) {
      lag += got.lagged;
      continue;
    }
    item = std::move(*got.value);
    break;
  }
  const std::uint64_t missed_structural =
      item.structural_before > expected_structural ? item.structural_before - expected_structural : 0;
  expected_structural = item.structural_before + (watcher::local_changes::is_structural_key(item.delta.key) ? 1 : 0);
  const std::uint64_t old_expected = expected_seq;
  expected_seq = item.seq + 1;
  const std::uint64_t skipped = std::exchange(lag, 0);
  if (skipped == 0) co_return Item{std::move(item)};
  const std::uint64_t item_seq = item.seq;
  stashed = std::move(item);
  if (missed_structural > 0) co_return StructuralLost{skipped, missed_structural};
  std::vector<std::string> keys;
  {
    std::lock_guard lock(ring->mu);
    if (old_expected < ring->dropped_total) co_return LagUnnameable{skipped};
    const std::uint64_t from = old_expected - ring->dropped_total;
    const std::uint64_t to = std::min<std::uint64_t>(item_seq > ring->dropped_total ? item_seq - ring->dropped_total : 0,
                                                     ring->entries.size());
    for (std::uint64_t i = from; i < to; ++i) keys.push_back(ring->entries[i].key);
  }
  std::uint64_t structural = 0;
  for (const auto& k : keys) {
    std::string_view rest = k;
    if (rest.size() >= watcher::local_changes::kRelay.size() && rest.starts_with(watcher::local_changes::kRelay))
      rest.remove_prefix(watcher::local_changes::kRelay.size());
    if (watcher::local_changes::is_structural_key(rest)) ++structural;
  }
  if (structural > 0) co_return StructuralLost{skipped, structural};
  co_return LagRecoverable{skipped, file_sync::stream::lost_delta_targets(keys)};
}

}  // namespace tarv::sync::manager::file_sync

namespace tarv::sync::manager::file_sync {
namespace stdfs = std::filesystem;
using io::credit_key;
using io::exists_no_follow;
using io::regular_no_follow;
using protocol::SyncMessage;

namespace stream {
namespace {

constexpr std::string_view kOpaqueUpdate = watcher::local_changes::kOpaqueUpdate;
constexpr std::string_view kUnknown = "__unknown__";

std::string text(std::string_view s) { return paths::unicode::to_utf8_lossy(s); }

std::string last_component(std::string_view rel) {
  std::string_view trimmed = rel;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  return std::string(name.empty() ? rel : name);
}

void relay(const FileSyncContext& ctx, std::span<const std::uint8_t> body, const std::string& path) {
  watcher::LocalChangeSender sender = ctx.broadcast;
  std::string key = std::string(watcher::local_changes::kRelay) + delta_key_for_message(body) + path;
  (void)watcher::local_changes::record_and_send(sender, *ctx.ring,
                                       watcher::LocalDelta{std::move(key), Bytes(body.begin(), body.end()), std::nullopt, ctx.peer_id});
}

// A folder of the path that exists here as a link or as something other than a folder.
std::optional<std::string> linked_component(const stdfs::path& root, std::string_view rel) {
  stdfs::path at = root;
  std::string_view rest = rel;
  while (true) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    if (part.empty() || part == ".") continue;
    at /= std::string(part);
    std::error_code ec;
    const auto st = stdfs::symlink_status(at, ec);
    if (ec || !stdfs::exists(st)) return std::nullopt;
    if (stdfs::is_symlink(st)) return "`" + std::string(part) + "` is a symbolic link; peers' changes never follow links";
    if (!stdfs::is_directory(st)) return "`" + std::string(part) + "` is not a folder";
  }
}

// The ignore rules, then the guard, then no link in the way: the absolute path, or none
// (reported) when the message must be skipped.
std::optional<stdfs::path> screen(const FileSyncContext& ctx, std::string_view rel, bool is_dir = false) {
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


bool state_vectors_differ(const Result<Bytes>& a, const Result<Bytes>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && *a != *b;
}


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
  if (auto held = find_held_path_by_identity(ctx.space_root, *id); held && *held != rel) {
    log::warn("[SYNC] refusing a peer's file id: it already names another file here",
              {{"op", "peer_file_id_taken"}, {"path", text(rel)}, {"holder", text(*held)}});
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::string delta_key_for_message(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::string(kUnknown);
  std::uint8_t tag = body[0];
  if (tag == protocol::SPACE_ENVELOPE_TAG) {
    if (body.size() < 5) return std::string(kUnknown);
    auto inner = body.subspan(5);
    std::size_t at = 0;
    if (!protocol::read_wire_string(inner, at)) return std::string(kUnknown);
    if (inner.size() <= at + 4) return std::string(kUnknown);
    tag = inner[at + 4];
  }
  switch (tag) {
    case 13: return std::string(watcher::local_changes::kFileUpdate);
    case 14: return std::string(watcher::local_changes::kFileCreated);
    case 15: return std::string(watcher::local_changes::kFileDeleted);
    case 16: return "";
    case 18: return std::string(watcher::local_changes::kAwareness);
    case 19: return std::string(watcher::local_changes::kFileRenamed);
    case 20: return std::string(watcher::local_changes::kFolderRenamed);
    case 21: return std::string(watcher::local_changes::kFolderDeleted);
    case 22: return std::string(watcher::local_changes::kFolderCreated);
    case 25: return std::string(kOpaqueUpdate);
    default: return std::string(kUnknown);
  }
}

std::vector<std::pair<bool, std::string>> lost_delta_targets(const std::vector<std::string>& keys) {
  std::vector<std::pair<bool, std::string>> out;
  std::set<std::pair<bool, std::string>> seen;
  for (std::string_view key : keys) {
    if (key.size() >= watcher::local_changes::kRelay.size() && key.starts_with(watcher::local_changes::kRelay))
      key.remove_prefix(watcher::local_changes::kRelay.size());
    std::pair<bool, std::string> target;
    if (key.starts_with(watcher::local_changes::kFileUpdate)) {
      target = {false, std::string(key.substr(watcher::local_changes::kFileUpdate.size()))};
    } else if (key.size() > 16 && key.starts_with(kOpaqueUpdate)) {
      target = {true, std::string(key.substr(kOpaqueUpdate.size()))};
    } else if (key.starts_with("__")) {
      continue;
    } else {
      target = {false, std::string(key)};
    }
    if (target.second.empty() || !seen.insert(target).second) continue;
    out.push_back(std::move(target));
  }
  return out;
}

bool is_whole_history_file(std::string_view rel) {
  const auto slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".trs";
}

bool is_under_folder(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

std::optional<std::string> find_held_path_by_identity(const stdfs::path& root, std::string_view file_id) {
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

void prune_empty_dirs(const stdfs::path& root, const stdfs::path& removed) {
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::weakly_canonical(root, ec);
  if (ec) return;
  for (stdfs::path dir = removed.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const stdfs::path resolved = stdfs::weakly_canonical(dir, ec);
    if (ec || resolved == canonical_root) return;
    auto rel = resolved.lexically_relative(canonical_root);
    if (rel.empty() || rel.native().starts_with("..")) return;
    if (!stdfs::is_empty(dir, ec) || ec) return;
    if (!stdfs::remove(dir, ec) || ec) return;
    log::debug("[SYNC] removed a directory left empty by a peer's change", {{"op", "pruned_empty_dir"}, {"path", dir}});
  }
}

std::optional<std::string> not_a_regular_file(const stdfs::path& full, std::string_view rel, std::string_view refused) {
  std::error_code ec;
  const auto st = stdfs::symlink_status(full, ec);
  if (ec || !stdfs::exists(st) || stdfs::is_regular_file(st)) return std::nullopt;
  return "`" + std::string(rel) + "` is not a regular file here; " + std::string(refused);
}

asio::awaitable<PeerDeleteOutcome> apply_peer_delete(const FileSyncContext& ctx, std::string rel, Bytes hash) {
  const stdfs::path full = ctx.full_path(rel);
  if (auto refused = not_a_regular_file(full, rel, "a file deletion does not remove it"))
    co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Failed, {}, std::move(*refused)};
  if (!hash.empty()) {
    if (auto ours = io::read_regular_file(ctx, rel)) {
      const auto digest = tarv::workspace::scan::text_content_hash(*ours);
      if (hash.size() != digest.size() || !std::equal(digest.begin(), digest.end(), hash.begin())) {
        log::warn("[SYNC] refusing a delete: our copy of this file is not the one that was deleted, so applying it "
                  "would destroy an edit",
                  {{"op", "stale_delete_refused"}, {"path", text(rel)}});
        co_return PeerDeleteOutcome{PeerDeleteOutcome::Kind::Refused, std::move(*ours), {}};
      }
    }
  }
  const std::string key = credit_key(full);
  ctx.anti_loop->issue_credit(key);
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

asio::awaitable<Result<bool>> write_after_history_adopt(const FileSyncContext& ctx, actors::RequestSender actor,
                                                        Bytes history, std::string rel) {
  auto before_op = actors::request_state_vector(actor);
  auto before = co_await std::move(before_op);
  auto adopt_op = actors::request_adopt_entry(actor, history);
  auto adopted = co_await std::move(adopt_op);
  if (!adopted) co_return std::unexpected(adopted.error());
  if (adopted->choice == crdt::actor::AdoptChoice::Keep) co_return false;
  std::optional<std::string> replaced;
  if (adopted->choice != crdt::actor::AdoptChoice::Merge) replaced = adopted->text;
  crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, rel, history, replaced});
  // The actor has written the adopted text itself; this write only lands a later change.
  auto write = io::write_peer_file(ctx, rel, adopted->text, actor, adopted->text);
  if (Status written = co_await std::move(write); !written) {
    if (ctx.no_room) ctx.no_room->note_failed_write(ctx, adopted->text.size());
    log::warn("Failed to write synced file after history adopt: " + written.error(),
              {{"op", "peer_file_write_failed"}, {"path", text(rel)}});
  }
  auto after_op = actors::request_state_vector(actor);
  auto after = co_await std::move(after_op);
  co_return state_vectors_differ(before, after);
}

namespace {

// ---- the read loop's handlers ----

asio::awaitable<void> on_delta(const FileSyncContext& ctx, const SyncMessage::Delta& m, std::span<const std::uint8_t> body,
                               std::uint64_t* deltas_recv) {
  std::string target = m.relative_path;
  auto first = actors::lookup(ctx, target);
  auto registered = co_await std::move(first);
  if (!registered && m.file_id) {
    if (auto held = find_held_path_by_identity(ctx.space_root, *m.file_id); held && *held != target) {
      log::info("[SYNC] the peer edited a file we keep under a different name; applying it to ours instead of "
                "discarding it",
                {{"op", "delta_resolved_by_identity"}, {"sender_path", text(target)}, {"our_path", text(*held)}});
      target = *held;
    }
  }
  if (!screen(ctx, target)) co_return;
  ++*deltas_recv;
  if (m.update.empty()) co_return;
  auto second = actors::lookup(ctx, target);
  auto sender = co_await std::move(second);
  if (!sender && regular_no_follow(ctx.full_path(target))) {
    // An edit of a file whose actor is not loaded (yet): load it rather than lose the edit.
    auto spawn = actors::actor_for_path(ctx, target);
    auto spawned = co_await std::move(spawn);
    if (spawned) sender = std::move(*spawned);
  }
  if (!sender) {
    log::error("[SYNC] discarded a peer's edit: no CRDT actor for this file, so the update could not be applied and the "
               "edit is lost",
               {{"op", "peer_edit_discarded"}, {"path", text(target)}, {"bytes", m.update.size()}});
    co_return;
  }
  auto before_op = actors::request_state_vector(*sender);
  auto before = co_await std::move(before_op);
  auto apply_op = actors::apply_remote(*sender, m.update);
  auto applied = co_await std::move(apply_op);
  if (!applied) {
    log::warn("Failed to apply remote delta: " + applied.error(), {{"op", "apply_remote_delta_failed"}, {"path", text(target)}});
    co_return;
  }
  crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, target, m.update, std::nullopt});
  if (applied->changed) {
    // The actor has written its text already; this write only lands a later merge.
    auto write = io::write_peer_file(ctx, target, applied->text, *sender, applied->text);
    if (Status written = co_await std::move(write); !written) {
      if (ctx.no_room) ctx.no_room->note_failed_write(ctx, applied->text.size());
      log::warn("Failed to write synced file: " + written.error(), {{"op", "peer_file_write_failed"}, {"path", text(target)}});
    }
  }
  auto after_op = actors::request_state_vector(*sender);
  auto after = co_await std::move(after_op);
  if (state_vectors_differ(before, after)) relay(ctx, body, target);
}

asio::awaitable<void> on_file_update(const FileSyncContext& ctx, const SyncMessage::FileUpdate& m,
                                     std::span<const std::uint8_t> body) {
  if (!screen(ctx, m.relative_path)) co_return;
  auto found = actors::lookup(ctx, m.relative_path);
  auto sender = co_await std::move(found);
  if (!sender && regular_no_follow(ctx.full_path(m.relative_path))) {
    auto spawn = actors::actor_for_path(ctx, m.relative_path);
    auto spawned = co_await std::move(spawn);
    if (spawned) sender = std::move(*spawned);
  }
  if (!sender) {
    log::warn("[SYNC] history for a file with no CRDT actor; it will not converge",
              {{"op", "file_update_no_actor"}, {"peer", ctx.peer_id}, {"path", text(m.relative_path)}});
    co_return;
  }
  auto op = write_after_history_adopt(ctx, *sender, m.update, m.relative_path);
  auto changed = co_await std::move(op);
  if (!changed) {
    log::error("[SYNC] could not take on a peer's history: " + changed.error(),
               {{"op", "adopt_remote_history_failed"}, {"peer", ctx.peer_id}, {"path", text(m.relative_path)}});
    io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, m.relative_path, "adopt history", changed.error());
    co_return;
  }
  if (*changed) relay(ctx, body, m.relative_path);
}

asio::awaitable<void> on_file_created(const FileSyncContext& ctx, const SyncMessage::FileCreated& m,
                                      std::span<const std::uint8_t> body) {
  const std::string& rel = m.relative_path;
  if (m.file_id) {
    auto joined = paths::path_guard::join_checked(ctx.space_root, rel);
    if (!(joined && exists_no_follow(*joined))) {
      if (auto held = find_held_path_by_identity(ctx.space_root, *m.file_id); held && *held != rel) {
        log::info("[SYNC] the peer sent a file we already hold under a different name; not creating a second copy",
                  {{"op", "create_is_our_renamed_file"}, {"sender_path", text(rel)}, {"our_path", text(*held)}});
        co_return;
      }
    }
  }
  auto full = screen(ctx, rel);
  if (!full) co_return;
  const bool exists = exists_no_follow(*full);
  bool same = false;
  if (exists) {
    if (auto ours = io::read_regular_file(ctx, rel))
      same = ours->size() == m.content.size() && std::equal(m.content.begin(), m.content.end(), ours->begin(),
                                                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
  if (!same && exists && m.history && regular_no_follow(*full)) {
    auto spawn = actors::actor_for_path(ctx, rel);
    auto actor = co_await std::move(spawn);
    if (!actor) {
      log::warn("[SYNC] a peer created a file this device holds and ours could not be loaded, so theirs is written: " +
                    actor.error(),
                {{"op", "create_for_held_path_unloadable"}, {"path", text(rel)}});
    } else {
      log::info("[SYNC] a peer created a file this device already holds; taking its history through our own",
                {{"op", "create_for_held_path"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
      auto op = write_after_history_adopt(ctx, *actor, *m.history, rel);
      auto changed = co_await std::move(op);
      if (!changed) {
        log::error("[SYNC] could not take on a peer's history for a file this device holds; it was left as it is: " +
                       changed.error(),
                   {{"op", "adopt_remote_history_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
        io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "adopt history", changed.error());
      } else if (*changed) {
        relay(ctx, body, rel);
      }
      co_return;
    }
  }
  auto target = io::resolve_beneath(ctx, rel, true);
  const std::string key = credit_key(*full);
  ctx.anti_loop->issue_credit(key);
  bool unchanged = false;
  Status written = target ? io::write_new_file(ctx, *target, rel, m.content, &unchanged) : Status(std::unexpected(target.error()));
  if (!written) {
    ctx.anti_loop->withdraw_credit(key);
    if (ctx.no_room) ctx.no_room->note_failed_write(ctx, m.content.size());
    log::error("[SYNC] could not write a file received from a peer: " + written.error(),
               {{"op", "peer_file_write_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
    io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "write", written.error());
    co_return;
  }
  auto handle = actors::start(ctx);
  auto load = actors::load_file(handle.sender(), full->string(), usable_peer_id(ctx, m.file_id, rel));
  if (Status loaded = co_await std::move(load); !loaded) {
    log::warn("Failed to load new CRDT actor: " + loaded.error(), {{"op", "peer_create_load_failed"}, {"path", text(rel)}});
    co_return;
  }
  if (m.history) {
    auto adopt = actors::request_adopt_entry(handle.sender(), *m.history);
    auto adopted = co_await std::move(adopt);
    if (adopted)
      log::debug("", {{"op", "create_carried_its_history"}, {"peer", ctx.peer_id}, {"path", text(rel)},
                      {"changed", adopted->choice != crdt::actor::AdoptChoice::Keep}});
    else
      log::error("[SYNC] a peer's create carried its history and this device could not take it on; the file will not "
                 "converge until the next handshake: " + adopted.error(),
                 {{"op", "create_history_not_taken"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
  }
  auto insert = actors::insert(ctx, rel, std::move(handle));
  co_await std::move(insert);
  auto cleared = watcher::local_changes::clear_deletion_record_async(ctx.space_root, ctx.space_id, rel);
  co_await std::move(cleared);
  const std::string content(m.content.begin(), m.content.end());
  io::emit_sync_file_updated(*ctx.event_sink, ctx.space_id, rel, content);
  watcher::emit_sync_file_created(*ctx.event_sink, ctx.space_id, rel, last_component(rel));
  if (!same) relay(ctx, body, rel);
}

asio::awaitable<void> on_file_deleted(const FileSyncContext& ctx, const SyncMessage::FileDeleted& m,
                                      std::optional<std::string> envelope_space, std::span<const std::uint8_t> body) {
  auto full = screen(ctx, m.relative_path);
  if (!full) co_return;
  auto op = apply_peer_delete(ctx, m.relative_path, m.deleted_content_hash);
  auto outcome = co_await std::move(op);
  switch (outcome.kind) {
    case PeerDeleteOutcome::Kind::Failed:
      failure_report(ctx, "delete", m.relative_path, outcome.error);
      break;
    case PeerDeleteOutcome::Kind::Refused: {
      SyncMessage back = SyncMessage::FileCreated{
          m.relative_path, Bytes(outcome.current_bytes.begin(), outcome.current_bytes.end()),
          file_id_of_path(ctx.space_root, m.relative_path), std::nullopt};
      watcher::LocalChangeSender sender = ctx.broadcast;
      (void)watcher::local_changes::record_and_send(
          sender, *ctx.ring,
          watcher::LocalDelta{std::string(watcher::local_changes::kFileCreated) + m.relative_path,
                     envelope_space ? back.encode(*envelope_space) : back.encode(), std::nullopt, std::nullopt});
      break;
    }
    case PeerDeleteOutcome::Kind::Deleted:
    case PeerDeleteOutcome::Kind::NothingThere: {
      json::Json p = json::Json::object();
      p["space_id"] = text(ctx.space_id);
      p["path"] = text(full->string());
      p["relative_path"] = text(m.relative_path);
      ctx.event_sink->emit("sync-file-deleted", p);
      if (outcome.kind == PeerDeleteOutcome::Kind::Deleted) relay(ctx, body, m.relative_path);
      break;
    }
  }
}

bool is_same_file_on_disk(std::string_view from, std::string_view to, const stdfs::path& full_from,
                          const stdfs::path& full_to) {
  if (from == to) return true;
  std::error_code a, b;
  (void)stdfs::status(full_from, a);
  (void)stdfs::status(full_to, b);
  return a && !b;
}

asio::awaitable<void> on_file_renamed(const FileSyncContext& ctx, const SyncMessage::FileRenamed& m,
                                      std::span<const std::uint8_t> body) {
  std::string source = m.old_relative_path;
  if (m.file_id) {
    if (auto held = find_held_path_by_identity(ctx.space_root, *m.file_id); held && *held != source) {
      log::info("[SYNC] the peer renamed a file we keep under a different name; renaming ours",
                {{"op", "rename_resolved_by_identity"}, {"sender_path", text(source)}, {"our_path", text(*held)}});
      source = *held;
    }
  }
  const std::string& dest = m.new_relative_path;
  auto full_from = screen(ctx, source);
  if (!full_from) co_return;
  // A folder moves with FolderRenamed, which takes every file inside along; moved as a
  // file, its files would keep their old paths in the manifest and their actors.
  if (auto refused = not_a_regular_file(*full_from, source, "a file rename does not move it")) {
    failure_report(ctx, "rename", source, *refused);
    co_return;
  }
  auto full_to = screen(ctx, dest);
  if (!full_to) co_return;
  if (is_same_file_on_disk(source, dest, *full_from, *full_to)) {
    log::debug("", {{"op", "rename_already_applied"}, {"peer", ctx.peer_id}, {"from", text(source)}, {"to", text(dest)}});
    co_return;
  }
  if (manifest_tracks(ctx.space_root, dest)) {
    failure_report(ctx, "rename", dest, "this device already tracks a file at `" + dest + "`; it was not replaced");
    co_return;
  }
  auto target = io::resolve_beneath(ctx, dest, true);
  if (!target) {
    failure_report(ctx, "rename", dest, target.error());
    co_return;
  }
  const std::string from_key = credit_key(*full_from), to_key = credit_key(*full_to);
  ctx.anti_loop->issue_credit(from_key);
  ctx.anti_loop->issue_credit(to_key);
  if (Status renamed = io::rename_no_replace(*full_from, *target); !renamed) {
    ctx.anti_loop->withdraw_credit(from_key);
    ctx.anti_loop->withdraw_credit(to_key);
    failure_report(ctx, "rename", dest, renamed.error());
    co_return;
  }
  prune_empty_dirs(ctx.space_root, *full_from);
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    watcher::local_changes::tell_actor_path_moved(locked.map(), source, dest, ctx.space_root);
  }
  auto move = io::move_manifest_entry(ctx, source, dest,
                      "[SYNC] applied a peer's rename but could not move the manifest entry; a peer on a case-sensitive "
                      "filesystem may receive it twice: ",
                      "manifest_rename_failed");
  co_await std::move(move);
  watcher::emit_sync_file_renamed(*ctx.event_sink, ctx.space_id, source, dest);
  relay(ctx, body, dest);
}

std::vector<stdfs::path> files_under_folder(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

asio::awaitable<void> on_folder_created(const FileSyncContext& ctx, const SyncMessage::FolderCreated& m,
                                        std::span<const std::uint8_t> body) {
  auto full = screen(ctx, m.relative_path, true);
  if (!full) co_return;
  std::error_code ec;
  const bool was = stdfs::is_directory(stdfs::symlink_status(*full, ec));
  const std::string key = credit_key(*full);
  if (!was) ctx.anti_loop->issue_credit(key);
  auto parent = io::resolve_beneath(ctx, m.relative_path, true);
  Status made = parent ? Status{} : Status(std::unexpected(parent.error()));
  if (made && !was) {
    std::error_code mec;
    stdfs::create_directory(*parent, mec);
    if (mec || !stdfs::is_directory(stdfs::symlink_status(*parent, ec))) made = fail("could not create the folder: " + mec.message());
  }
  if (!made) {
    if (!was) ctx.anti_loop->withdraw_credit(key);
    failure_report(ctx, "create folder", m.relative_path, made.error());
    co_return;
  }
  json::Json p = json::Json::object();
  p["space_id"] = text(ctx.space_id);
  p["relative_path"] = text(m.relative_path);
  p["foldername"] = text(last_component(m.relative_path));
  ctx.event_sink->emit("sync-folder-created", p);
  if (!was) relay(ctx, body, m.relative_path);
}

asio::awaitable<void> on_folder_renamed(const FileSyncContext& ctx, const SyncMessage::FolderRenamed& m,
                                        std::span<const std::uint8_t> body) {
  const std::string &from = m.old_relative_path, &to = m.new_relative_path;
  auto full_from = screen(ctx, from, true);
  if (!full_from) co_return;
  auto full_to = screen(ctx, to, true);
  if (!full_to) co_return;
  if (is_same_file_on_disk(from, to, *full_from, *full_to)) {
    log::debug("", {{"op", "folder_rename_already_applied"}, {"peer", ctx.peer_id}, {"from", text(from)}, {"to", text(to)}});
    co_return;
  }
  auto target = io::resolve_beneath(ctx, to, true);
  if (!target) {
    failure_report(ctx, "rename folder", to, target.error());
    co_return;
  }
  std::vector<std::string> keys{credit_key(*full_from), credit_key(*full_to)};
  const std::string from_text = full_from->string(), to_text = full_to->string();
  for (const auto& entry : files_under_folder(*full_from)) {
    const std::string e = entry.string();
    if (e.starts_with(from_text)) keys.push_back(credit_key(to_text + e.substr(from_text.size())));
    keys.push_back(credit_key(entry));
  }
  for (const auto& k : keys) ctx.anti_loop->issue_credit(k);
  if (Status renamed = io::rename_no_replace(*full_from, *target); !renamed) {
    for (const auto& k : keys) ctx.anti_loop->withdraw_credit(k);
    failure_report(ctx, "rename folder", to, renamed.error());
    co_return;
  }
  prune_empty_dirs(ctx.space_root, *full_from);
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    std::vector<std::string> moved;
    for (const auto& [path, handle] : locked.map())
      if (is_under_folder(path, from)) moved.push_back(path);
    for (const auto& path : moved)
      watcher::local_changes::tell_actor_path_moved(locked.map(), path, to + path.substr(from.size()), ctx.space_root);
  }
  watcher::emit_sync_folder_renamed(*ctx.event_sink, ctx.space_id, from, to);
  relay(ctx, body, to);
}

asio::awaitable<void> on_folder_deleted(const FileSyncContext& ctx, const SyncMessage::FolderDeleted& m,
                                        std::span<const std::uint8_t> body) {
  auto full = screen(ctx, m.relative_path, true);
  if (!full) co_return;
  std::error_code sec;
  if (const auto st = stdfs::symlink_status(*full, sec); !sec && stdfs::exists(st) && !stdfs::is_directory(st)) {
    failure_report(ctx, "delete folder", m.relative_path,
                   "`" + m.relative_path + "` is not a folder here; a folder deletion does not remove it");
    co_return;
  }
  std::vector<std::string> keys{credit_key(*full)};
  for (const auto& entry : files_under_folder(*full)) keys.push_back(credit_key(entry));
  for (const auto& k : keys) ctx.anti_loop->issue_credit(k);
  auto moved = trash::move_to_trash(ctx.space_root, m.relative_path, trash::Cause::PeerFolderDelete, std::nullopt,
                                    std::nullopt, trash::By{ctx.peer_id, std::nullopt});
  bool deleted = true;
  if (!moved) {
    for (const auto& k : keys) ctx.anti_loop->withdraw_credit(k);
    if (!std::holds_alternative<trash::TrashError::NotThere>(moved.error().kind)) {
      failure_report(ctx, "delete folder", m.relative_path, moved.error().text());
      co_return;
    }
    deleted = false;
  } else {
    ctx.anti_loop->withdraw_credit(keys.front());
  }
  {
    std::vector<crdt::actor::CrdtActorHandle> dropped;
    {
      auto op = ctx.registry->lock();
      auto locked = co_await std::move(op);
      std::vector<std::string> inside;
      for (const auto& [path, handle] : locked.map())
        if (is_under_folder(path, m.relative_path)) inside.push_back(path);
      for (const auto& path : inside)
        if (auto h = watcher::ActorRegistry::take(locked.map(), path)) dropped.push_back(std::move(*h));
    }
  }
  watcher::emit_sync_folder_deleted(*ctx.event_sink, ctx.space_id, m.relative_path);
  if (deleted) relay(ctx, body, m.relative_path);
}

void unexpected_message(const FileSyncContext& ctx) {
  log::warn("Unexpected message type from " + ctx.peer_id + " during streaming", {{"op", "unexpected_stream_message"}});
}

}  // namespace

asio::awaitable<void> handle_body(const FileSyncContext& ctx, const quic::Connection& conn, Bytes body,
                                  std::uint64_t* deltas_recv) {
  auto decoded = protocol::decode_envelope(body);
  if (!decoded) {
    log::error("Bad message from " + ctx.peer_id + ": " + decoded.error() + ". Skipping message to preserve sync stream.",
               {{"op", "bad_stream_message"}, {"peer", ctx.peer_id}});
    co_return;
  }
  if (decoded->space_id && *decoded->space_id != ctx.space_id) {
    log::warn("[SYNC] dropped a message addressed to another space",
              {{"op", "foreign_space_message_dropped"}, {"peer", ctx.peer_id}, {"space", text(*decoded->space_id)},
               {"kind", decoded->message.kind_name()}});
    co_return;
  }
  const std::span<const std::uint8_t> raw(body);
  auto& v = decoded->message.variant();
  if (auto* m = std::get_if<SyncMessage::Delta>(&v)) {
    auto op = on_delta(ctx, *m, raw, deltas_recv);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FileUpdate>(&v)) {
    auto op = on_file_update(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FileCreated>(&v)) {
    auto op = on_file_created(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::Awareness>(&v)) {
    if (!m->update.empty()) {
      json::Json p = json::Json::object();
      p["space_id"] = text(ctx.space_id);
      p["relative_path"] = text(m->relative_path);
      workspace::put_event_bytes(p, "update", m->update);
      ctx.event_sink->emit("sync-crdt-awareness", p);
    }
  } else if (auto* m = std::get_if<SyncMessage::SyncOpaqueUpdate>(&v)) {
    if (screen(ctx, m->relative_path) && ctx.tier2)
      ctx.tier2->pull_opaque_file(conn.remote_id(), ctx.space_id, ctx.space_root, m->relative_path,
                                  std::move(m->manifest),  // up to 64 MiB, not needed here again
                                  [ctx](std::uint64_t bytes) {
                                    if (ctx.no_room) ctx.no_room->note_failed_write(ctx, bytes);
                                  });
  } else if (auto* m = std::get_if<SyncMessage::FileDeleted>(&v)) {
    if (m->relative_path.empty()) {
      unexpected_message(ctx);
    } else {
      auto op = on_file_deleted(ctx, *m, decoded->space_id, raw);
      co_await std::move(op);
    }
  } else if (auto* m = std::get_if<SyncMessage::FileRenamed>(&v)) {
    auto op = on_file_renamed(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FolderCreated>(&v)) {
    auto op = on_folder_created(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FolderRenamed>(&v)) {
    auto op = on_folder_renamed(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FolderDeleted>(&v)) {
    if (m->relative_path.empty()) {
      unexpected_message(ctx);
    } else {
      auto op = on_folder_deleted(ctx, *m, raw);
      co_await std::move(op);
    }
  } else {
    unexpected_message(ctx);
  }
}

// ---- the writer ----

namespace {

constexpr std::uint64_t kStructuralLostCode = 1;

std::string report_path(std::string_view key, std::span<const std::uint8_t> payload) {
  if (key.size() >= watcher::local_changes::kRelay.size() && key.starts_with(watcher::local_changes::kRelay))
    key.remove_prefix(watcher::local_changes::kRelay.size());
  const std::string prefix = delta_key_for_message(payload);
  if (!prefix.empty() && key.starts_with(prefix)) key.remove_prefix(prefix.size());
  return std::string(key);
}

bool is_preencoded(std::string_view key) {
  if (key.size() >= 9 && key.starts_with(watcher::local_changes::kRelay)) return true;
  for (std::string_view p : {watcher::local_changes::kFileCreated, watcher::local_changes::kFileUpdate, watcher::local_changes::kFolderCreated,
                             watcher::local_changes::kFileRenamed, watcher::local_changes::kFolderRenamed, watcher::local_changes::kFileDeleted,
                             watcher::local_changes::kFolderDeleted, kOpaqueUpdate})
    if (key.starts_with(p)) return true;
  return false;
}

// This device's copy of a file kept whole, put into the chunk store and recorded as the
// version offered: the announcement of its chunk hashes, or why there is none.
asio::awaitable<Result<SyncMessage>> opaque_update_of(const FileSyncContext& ctx, const std::string& path,
                                                     bool record = true) {
  if (!ctx.tier2) co_return fail("files kept whole are not moved in this session");
  auto publish = ctx.tier2->publish_opaque_file(ctx.space_root, path, record);
  auto hashes = co_await std::move(publish);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  co_return SyncMessage(SyncMessage::SyncOpaqueUpdate{path, std::move(*hashes)});
}

// Sends one message of the space (counted in `sent`); one too large to send is skipped.
// False when the stream failed.
asio::awaitable<bool> send_counted(const FileSyncContext& ctx, quic::SendStream* send, const SyncMessage& message,
                                   const std::string& path, std::atomic<std::uint64_t>& sent) {
  Bytes body = message.encode(ctx.space_id);
  if (!io::check_send_size(body.size(), path, ctx)) co_return true;
  auto op = io::write_message(send, std::move(body));
  if (!co_await std::move(op)) co_return false;
  ++sent;
  co_return true;
}

// False when the stream failed.
asio::awaitable<bool> send_item(const FileSyncContext& ctx, quic::SendStream* send, const watcher::StampedDelta& stamped,
                                std::atomic<std::uint64_t>& sent) {
  const watcher::LocalDelta& item = stamped.delta;
  if (item.origin_peer && *item.origin_peer == ctx.peer_id) co_return true;
  if (item.key.starts_with(kOpaqueUpdate) && item.payload.empty()) {
    const std::string path = item.key.substr(kOpaqueUpdate.size());
    // A change this session's handshake has just offered was offered as the handshake
    // does it, without taking the peer to hold it; so is its first announcement here.
    bool offered = false;
    if (ctx.kept_whole) {
      auto& list = *ctx.kept_whole;
      if (auto it = std::find(list.begin(), list.end(), path); it != list.end()) {
        list.erase(it);
        offered = true;
      }
    }
    auto made = opaque_update_of(ctx, path, !offered);
    Result<SyncMessage> update = co_await std::move(made);
    if (!update) {
      log::warn("[SYNC] a file kept whole could not be offered as chunks: " + update.error(),
                {{"op", "kept_whole_publish_failed"}, {"peer", ctx.peer_id}, {"path", text(path)}});
      io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, path, "send", update.error());
      co_return true;
    }
    auto op = send_counted(ctx, send, *update, path, sent);
    co_return co_await std::move(op);
  }
  if (is_preencoded(item.key)) {
    if (!io::check_send_size(item.payload.size(), report_path(item.key, item.payload), ctx)) co_return true;
    auto op = io::write_message(send, item.payload);
    co_return static_cast<bool>(co_await std::move(op));
  }
  if (item.key.starts_with(watcher::local_changes::kAwareness)) {
    SyncMessage m = SyncMessage::Awareness{item.key.substr(watcher::local_changes::kAwareness.size()), item.payload};
    auto op = io::send_file_message(send, m.encode(ctx.space_id), item.key, ctx);
    co_return static_cast<bool>(co_await std::move(op));
  }
  const std::string& path = item.key;
  auto found = actors::lookup(ctx, path);
  auto actor = co_await std::move(found);
  std::optional<SyncMessage> message;
  if (actor && is_whole_history_file(path)) {
    auto op = actors::request_full_state(*actor);
    auto state = co_await std::move(op);
    if (!state) {
      log::warn("[SYNC] a file kept whole was not sent live: " + state.error(),
                {{"op", "whole_file_history_unavailable"}, {"path", text(path)}});
      co_return true;
    }
    message = SyncMessage::FileUpdate{path, std::move(*state)};
  } else {
    std::optional<std::string> id;
    if (actor) {
      auto op = actors::request_file_id(*actor);
      id = co_await std::move(op);
    }
    message = SyncMessage::Delta{path, item.payload, std::move(id)};
  }
  auto op = send_counted(ctx, send, *message, path, sent);
  co_return co_await std::move(op);
}

asio::awaitable<bool> repair(const FileSyncContext& ctx, quic::SendStream* send, const LocalDeltaFeed::LagRecoverable& lag,
                             std::atomic<std::uint64_t>& sent) {
  log::warn("[SYNC] writer fell behind by " + std::to_string(lag.skipped) + " message(s); nothing structural was lost, "
                "re-sending " + std::to_string(lag.targets.size()) + " file(s)",
            {{"op", "delta_lagged_recoverable"}, {"peer", ctx.peer_id}, {"skipped", lag.skipped},
             {"repairing", lag.targets.size()}});
  std::uint64_t unrepaired = 0;
  for (const auto& [whole, path] : lag.targets) {
    std::optional<SyncMessage> message;
    if (whole) {
      auto made = opaque_update_of(ctx, path);
      Result<SyncMessage> update = co_await std::move(made);
      if (!update) {
        ++unrepaired;
        continue;
      }
      message = std::move(*update);
    } else {
      auto found = actors::lookup(ctx, path);
      auto actor = co_await std::move(found);
      if (!actor) {
        ++unrepaired;
        continue;
      }
      auto op = actors::request_full_state(*actor);
      auto state = co_await std::move(op);
      if (!state) {
        ++unrepaired;
        continue;
      }
      message = SyncMessage::FileUpdate{path, std::move(*state)};
    }
    Bytes body = message->encode();
    if (!io::check_send_size(body.size(), path, ctx)) continue;
    auto op = io::write_message(send, std::move(body));
    if (!co_await std::move(op)) co_return false;
    ++sent;
  }
  if (unrepaired > 0)
    log::warn("[SYNC] " + std::to_string(unrepaired) + " of the lost file(s) had nothing here to send again (no history, "
                  "or no stored chunk manifest); only the next handshake can repair them",
              {{"op", "delta_lag_repair_incomplete"}, {"peer", ctx.peer_id}, {"unrepaired", unrepaired}});
  co_return true;
}

}  // namespace

asio::awaitable<void> run_peer_writer(FileSyncContext ctx, quic::Connection conn, std::shared_ptr<quic::SendStream> send,
                                      LocalDeltaFeed feed, std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  for (;;) {
    auto next_op = feed.next();
    auto outcome = co_await std::move(next_op);
    if (auto* item = std::get_if<LocalDeltaFeed::Item>(&outcome)) {
      auto op = send_item(ctx, send.get(), item->item, *sent);
      if (!co_await std::move(op)) {
        // The stream is broken: end the connection so that the session ends with it.
        conn.close(kStructuralLostCode, "sync stream write failed");
        co_return;
      }
    } else if (auto* lag = std::get_if<LocalDeltaFeed::LagRecoverable>(&outcome)) {
      auto op = repair(ctx, send.get(), *lag, *sent);
      if (!co_await std::move(op)) {
        conn.close(kStructuralLostCode, "sync stream write failed");
        co_return;
      }
    } else if (auto* gone = std::get_if<LocalDeltaFeed::LagUnnameable>(&outcome)) {
      log::error("[SYNC] writer fell behind by " + std::to_string(gone->skipped) +
                     " message(s), further back than this channel remembers; ending the session so the handshake repairs it",
                 {{"op", "delta_lagged_unnameable"}, {"peer", ctx.peer_id}, {"skipped", gone->skipped}});
      conn.close(kStructuralLostCode, "delta lag beyond replay ring");
      co_return;
    } else if (auto* lost = std::get_if<LocalDeltaFeed::StructuralLost>(&outcome)) {
      log::error("[SYNC] dropped " + std::to_string(lost->skipped) + " message(s) to " + ctx.peer_id + " and " +
                     std::to_string(lost->missed) +
                     " of them announced a file or folder created, deleted or renamed. That cannot heal on its own, so "
                     "this session is being ended to force a full re-exchange.",
                 {{"op", "structural_delta_lost"}, {"peer", ctx.peer_id}, {"skipped", lost->skipped}, {"missed", lost->missed}});
      conn.close(kStructuralLostCode, "structural delta lost");
      co_return;
    } else {
      co_return;
    }
  }
}

}  // namespace stream

asio::awaitable<void> stream_deltas(FileSyncContext ctx, quic::Connection conn, quic::SendStream send,
                                    quic::RecvStream recv, LocalDeltaFeed feed, protocol::Bytes unread) {
  const auto started = std::chrono::steady_clock::now();
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t deltas_recv = 0;
  log::info("[SYNC] stream_deltas: session started with peer " + ctx.peer_id, {{"op", "stream_deltas_started"}});
  // The writer runs on a strand of its own and is stopped there; its completion handler
  // keeps the cancellation signal, which the writer's operations use until its last one.
  // Every way out of this frame stops the writer and waits for its end: a session cancelled
  // mid-read unwinds from the read below, and a writer left parked on the feed it owns
  // would never end (nor free what it holds).
  auto writer = std::make_shared<async::TaskHandle>(co_await asio::this_coro::executor);
  auto [writer_done, writer_ended] = async::oneshot<bool>();
  auto send_half = std::make_shared<quic::SendStream>(std::move(send));
  asio::co_spawn(writer->executor(), stream::run_peer_writer(ctx, conn, send_half, std::move(feed), sent),
                 asio::bind_cancellation_slot(
                     writer->slot(), [keep = writer, done = std::make_shared<async::OneShotSender<bool>>(
                                                         std::move(writer_done))](std::exception_ptr) mutable {
                       done->send(true);
                     }));
  std::string ended;
  std::exception_ptr failure;
  try {
    io::FrameReader reader(&recv, std::move(unread));
    for (;;) {
      auto read = reader.read_message();
      auto body = co_await std::move(read);
      if (!body) {
        ended = body.error();
        break;
      }
      auto handle = stream::handle_body(ctx, conn, std::move(*body), &deltas_recv);
      co_await std::move(handle);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  writer->abort();
  // A cancelled session still waits here for its writer.
  if (failure) co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = writer_ended.recv();
  co_await std::move(wait);
  if (failure) std::rethrow_exception(failure);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  log::info("Delta streaming session ended: " + ended,
            {{"op", "stream_deltas_ended"}, {"peer", ctx.peer_id}, {"deltas_sent", sent->load()},
             {"deltas_recv", deltas_recv}, {"duration_secs", secs}});
}

}  // namespace tarv::sync::manager::file_sync
