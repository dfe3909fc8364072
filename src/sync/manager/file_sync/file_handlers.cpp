// The read loop's handlers of a peer's change of one file.
#include <algorithm>

#include "crdt/bridge.h"
#include "paths/path_guard.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/handlers.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "sync/manager/file_sync/peer_change.h"
#include "sync/manager/file_sync/stream.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::stream {
namespace stdfs = std::filesystem;
using io::credit_key;
using io::exists_no_follow;
using io::regular_no_follow;

// Applies a peer's edit through the file's CRDT actor and passes it on to others only when it
// brought something new. The actor is the one registered for the path, else one loaded from the
// file on disk.
asio::awaitable<void> on_delta(const FileSyncContext& ctx, const SyncMessage::Delta& m, Body body,
                               std::uint64_t* deltas_recv) {
  std::string target = m.relative_path;
  auto first = actors::lookup(ctx, target);
  auto registered = co_await std::move(first);
  // The file id is consulted only when no actor is registered under the sent path, so a registered
  // path wins over the identity. `target` then names our path, and all later steps use it.
  if (!registered && m.file_id) {
    if (auto held = find_held_path_by_identity(ctx.space_root, *m.file_id); held && *held != target) {
      log::info("[SYNC] the peer edited a file we keep under a different name; applying it to ours instead of "
                "discarding it",
                {{"op", "delta_resolved_by_identity"}, {"sender_path", text(target)}, {"our_path", text(*held)}});
      target = *held;
    }
  }
  // Screened after the identity look-up, so that the path checked is the one that will be written.
  if (!screen(ctx, target)) co_return;
  // Counts edits that passed the screening, including an empty one, which ends on the next line.
  ++*deltas_recv;
  if (m.update.empty()) co_return;
  // Looked up again because `target` may have changed to the name this device uses.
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
  // Taken before the update is applied, to compare with the state afterwards.
  auto before_op = actors::request_state_vector(*sender);
  auto before = co_await std::move(before_op);
  auto apply_op = actors::apply_remote(*sender, m.update);
  auto applied = co_await std::move(apply_op);
  if (!applied) {
    log::warn("Failed to apply remote delta: " + applied.error(), {{"op", "apply_remote_delta_failed"}, {"path", text(target)}});
    co_return;
  }
  // Sent even when the text did not change, since the update itself was applied.
  crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, target, m.update, std::nullopt});
  if (applied->changed) {
    // The actor has written its text already; this write only lands a later merge.
    auto write = io::write_peer_file(ctx, target, applied->text, *sender, applied->text);
    // A failed write does not end the handler: the actor has merged the edit, so it may still have
    // to be relayed.
    if (Status written = co_await std::move(write); !written) {
      if (ctx.no_room) ctx.no_room->note_failed_write(ctx, applied->text.size());
      log::warn("Failed to write synced file: " + written.error(), {{"op", "peer_file_write_failed"}, {"path", text(target)}});
    }
  }
  auto after_op = actors::request_state_vector(*sender);
  auto after = co_await std::move(after_op);
  // An update this device already had leaves the state vector as it was and is not relayed again;
  // otherwise connected devices would keep passing the same edit around.
  if (state_vectors_differ(before, after)) relay(ctx, body, target);
}

// Takes on a whole history instead of a single edit. Unlike on_delta it uses the path as sent and
// does not look for the file under another name.
asio::awaitable<void> on_file_update(const FileSyncContext& ctx, const SyncMessage::FileUpdate& m,
                                     Body body) {
  if (!screen(ctx, m.relative_path)) co_return;
  auto found = actors::lookup(ctx, m.relative_path);
  auto sender = co_await std::move(found);
  if (!sender && regular_no_follow(ctx.full_path(m.relative_path))) {
    auto spawn = actors::actor_for_path(ctx, m.relative_path);
    auto spawned = co_await std::move(spawn);
    if (spawned) sender = std::move(*spawned);
  }
  // Reached when there is no regular file at the path, and also when its actor could not be
  // loaded.
  if (!sender) {
    log::warn("[SYNC] history for a file with no CRDT actor; it will not converge",
              {{"op", "file_update_no_actor"}, {"peer", ctx.peer_id}, {"path", text(m.relative_path)}});
    co_return;
  }
  auto op = write_after_history_adopt(ctx, *sender, m.update, m.relative_path);
  auto changed = co_await std::move(op);
  // The result has three outcomes: an error, which is logged and shown to the user; false, when
  // the history brought nothing new; and true, when it did.
  if (!changed) {
    log::error("[SYNC] could not take on a peer's history: " + changed.error(),
               {{"op", "adopt_remote_history_failed"}, {"peer", ctx.peer_id}, {"path", text(m.relative_path)}});
    io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, m.relative_path, "adopt history", changed.error());
    co_return;
  }
  // Reads the value inside the result, not its presence, so a history that changed nothing is not
  // relayed.
  if (*changed) relay(ctx, body, m.relative_path);
}

namespace {

// A peer's create of a file this device holds already, taken through our actor: false
// (logged) when ours could not be loaded, and theirs is to be written instead.
asio::awaitable<bool> adopt_into_held_file(const FileSyncContext& ctx, const SyncMessage::FileCreated& m, Body body) {
  // Needs `m.history` to be set, which on_file_created checks before calling.
  const std::string& rel = m.relative_path;
  auto spawn = actors::actor_for_path(ctx, rel);
  auto actor = co_await std::move(spawn);
  if (!actor) {
    log::warn("[SYNC] a peer created a file this device holds and ours could not be loaded, so theirs is written: " +
                  actor.error(),
              {{"op", "create_for_held_path_unloadable"}, {"path", text(rel)}});
    co_return false;
  }
  log::info("[SYNC] a peer created a file this device already holds; taking its history through our own",
            {{"op", "create_for_held_path"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
  auto op = write_after_history_adopt(ctx, *actor, *m.history, rel);
  auto changed = co_await std::move(op);
  // A failed adoption still returns true. False would make the caller write the peer's content
  // over our file, while here ours is to be kept and the error only reported.
  if (!changed) {
    log::error("[SYNC] could not take on a peer's history for a file this device holds; it was left as it is: " +
                   changed.error(),
               {{"op", "adopt_remote_history_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
    io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "adopt history", changed.error());
  } else if (*changed) {
    relay(ctx, body, rel);
  }
  co_return true;
}

// Writes the peer's new file and loads its actor with the history it carried.
asio::awaitable<void> write_created_file(const FileSyncContext& ctx, const SyncMessage::FileCreated& m,
                                         const stdfs::path& full, bool same, Body body) {
  const std::string& rel = m.relative_path;
  // A failed resolution is carried into `written` below, so it gets the same clean-up and report
  // as a failed write.
  auto target = io::resolve_beneath(ctx, rel, true);
  const std::string key = credit_key(full);
  // Issued before the write, because the watcher may notice the file as soon as it lands and must
  // find the credit by then.
  ctx.anti_loop->issue_credit(key);
  bool unchanged = false;
  Status written = target ? io::write_new_file(ctx, *target, rel, m.content, &unchanged) : Status(std::unexpected(target.error()));
  if (!written) {
    // No write landed to use the credit up; left in place, it could swallow a later change the
    // user makes to this path.
    ctx.anti_loop->withdraw_credit(key);
    if (ctx.no_room) ctx.no_room->note_failed_write(ctx, m.content.size());
    log::error("[SYNC] could not write a file received from a peer: " + written.error(),
               {{"op", "peer_file_write_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
    io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "write", written.error());
    co_return;
  }
  // Started only after the write, as the load reads the file from disk.
  auto handle = actors::start(ctx);
  auto load = actors::load_file(handle.sender(), full.string(), usable_peer_id(ctx, m.file_id, rel));
  // The file stays on disk without a registered actor in this case; a later edit or history for it
  // makes on_delta or on_file_update try the load again.
  if (Status loaded = co_await std::move(load); !loaded) {
    log::warn("Failed to load new CRDT actor: " + loaded.error(), {{"op", "peer_create_load_failed"}, {"path", text(rel)}});
    co_return;
  }
  // Adopted before the actor is registered, so that nobody who looks the path up gets an actor
  // that still lacks the peer's history. If the adoption fails, the actor is registered all the
  // same, with the content just loaded.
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
  // The path holds a file again, so a record of an earlier deletion must not remain.
  auto cleared = watcher::local_changes::clear_deletion_record_async(ctx.space_root, ctx.space_id, rel);
  co_await std::move(cleared);
  const std::string content(m.content.begin(), m.content.end());
  io::emit_sync_file_updated(*ctx.event_sink, ctx.space_id, rel, content);
  watcher::emit_sync_file_created(*ctx.event_sink, ctx.space_id, rel, last_component(rel));
  // When the content was already here byte for byte, the create is not passed on, which keeps it
  // from circling between devices.
  if (!same) relay(ctx, body, rel);
}

}  // namespace

// Sorts a create into four cases, tested in this order: a file we hold under another name is left
// alone, a path that fails the screening is dropped, a held file with different content merges the
// peer's history through our actor, and the rest is written.
asio::awaitable<void> on_file_created(const FileSyncContext& ctx, const SyncMessage::FileCreated& m, Body body) {
  const std::string& rel = m.relative_path;
  if (m.file_id) {
    auto joined = paths::path_guard::join_checked(ctx.space_root, rel);
    // The identity matters only when nothing is at the sent path, and a path that can't be joined
    // beneath the root counts as nothing there. Without this, a file renamed here would come back
    // under its old name as a second copy.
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
    // Sizes are compared first, then bytes. The cast is needed because `char` may be signed: the
    // byte 0xE9 would be -23 on our side and 233 on the peer's, and equal files would look
    // different. A file that can't be read leaves `same` false.
    if (auto ours = io::read_regular_file(ctx, rel))
      same = ours->size() == m.content.size() && std::equal(m.content.begin(), m.content.end(), ours->begin(),
                                                             [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }
  // Without a history there is nothing to merge, and the peer's content is written instead. The
  // same happens when adopt_into_held_file returns false.
  if (!same && exists && m.history && regular_no_follow(*full)) {
    auto adopt = adopt_into_held_file(ctx, m, body);
    if (co_await std::move(adopt)) co_return;
  }
  // Identical content comes this way too: the file gets a freshly loaded actor that takes on the
  // peer's history if there is one, and `same` only holds back the relay.
  auto write = write_created_file(ctx, m, *full, same, body);
  co_await std::move(write);
}

// Leaves the decision to apply_peer_delete, which gets the hash of the content the peer deleted,
// and then tells the user, the other peers or both, depending on the outcome.
asio::awaitable<void> on_file_deleted(const FileSyncContext& ctx, const SyncMessage::FileDeleted& m,
                                      std::optional<std::string> envelope_space, Body body) {
  auto full = screen(ctx, m.relative_path);
  if (!full) co_return;
  auto op = apply_peer_delete(ctx, m.relative_path, m.deleted_content_hash);
  auto outcome = co_await std::move(op);
  switch (outcome.kind) {
    case PeerDeleteOutcome::Kind::Failed:
      failure_report(ctx, "delete", m.relative_path, outcome.error);
      break;
    // The file stays here, so its current bytes go out as a create, to bring it back where it was
    // deleted. It is recorded in the replay ring like a local change, and encoded with the space
    // id when the delete came with one.
    case PeerDeleteOutcome::Kind::Refused: {
      SyncMessage back = SyncMessage::FileCreated{
          m.relative_path, Bytes(outcome.current_bytes.begin(), outcome.current_bytes.end()),
          file_id_of_path(ctx.space_root, m.relative_path), std::nullopt};
      watcher::LocalChangeSender sender = ctx.broadcast;
      (void)watcher::local_changes::record_and_send(
          sender, *ctx.ring,
          watcher::LocalDelta{watcher::DeltaKey{watcher::DeltaKey::Kind::FileCreated, m.relative_path}.text(),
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
      // The event goes out in both cases, but only a delete that removed something is relayed. One
      // that found nothing stops here, so deletes do not go round between peers.
      if (outcome.kind == PeerDeleteOutcome::Kind::Deleted) relay(ctx, body, m.relative_path);
      break;
    }
  }
}

// Moves our copy of a file the peer renamed. The checks all come before the first change, and
// after the move the actor, the manifest and the user interface are told, in that order.
asio::awaitable<void> on_file_renamed(const FileSyncContext& ctx, const SyncMessage::FileRenamed& m,
                                      Body body) {
  std::string source = m.old_relative_path;
  // The identity is consulted first here, even when a file exists under the peer's old name, so
  // that the file renamed is the one the peer meant.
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
  // If the peer renames a.md to b.md and ours is already b.md, the identity look-up makes the
  // source b.md as well, and there is nothing to do. This must come before the manifest test,
  // which would report b.md as taken.
  if (is_same_file_on_disk(source, dest, *full_from, *full_to)) {
    log::debug("", {{"op", "rename_already_applied"}, {"peer", ctx.peer_id}, {"from", text(source)}, {"to", text(dest)}});
    co_return;
  }
  // Looks at the manifest, so a tracked destination is refused even when its file is not on disk
  // at the moment. Files on disk that the manifest does not list are left to rename_no_replace.
  if (manifest_tracks(ctx.space_root, dest)) {
    failure_report(ctx, "rename", dest, "this device already tracks a file at `" + dest + "`; it was not replaced");
    co_return;
  }
  auto target = io::resolve_beneath(ctx, dest, true);
  if (!target) {
    failure_report(ctx, "rename", dest, target.error());
    co_return;
  }
  // A rename shows up at both its ends, the old path and the new one, so each gets its own credit,
  // and a failed rename takes both back.
  const std::string from_key = credit_key(*full_from), to_key = credit_key(*full_to);
  ctx.anti_loop->issue_credit(from_key);
  ctx.anti_loop->issue_credit(to_key);
  if (Status renamed = io::rename_no_replace(*full_from, *target); !renamed) {
    ctx.anti_loop->withdraw_credit(from_key);
    ctx.anti_loop->withdraw_credit(to_key);
    failure_report(ctx, "rename", dest, renamed.error());
    co_return;
  }
  // The move may have emptied the folder the file came from.
  prune_empty_dirs(ctx.space_root, *full_from);
  {
    // The lock covers only the message to the actor and is released before the manifest is
    // touched. Without this step the actor would go on working under the old path.
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    watcher::local_changes::tell_actor_path_moved(locked.map(), source, dest, ctx.space_root);
  }
  // A failure here is only logged with the given text: the file has already moved, so the event
  // and the relay still follow.
  auto move = io::move_manifest_entry(ctx, source, dest,
                      "[SYNC] applied a peer's rename but could not move the manifest entry; a peer on a case-sensitive "
                      "filesystem may receive it twice: ",
                      "manifest_rename_failed");
  co_await std::move(move);
  watcher::emit_sync_file_renamed(*ctx.event_sink, ctx.space_id, source, dest);
  // Needs no test for a change: a rename that was already applied returned further up, so whatever
  // gets here did move a file.
  relay(ctx, body, dest);
}

}  // namespace tarv::sync::manager::file_sync::stream
