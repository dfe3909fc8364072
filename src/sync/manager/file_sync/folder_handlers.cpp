// The read loop's handlers of a peer's change of a folder: each takes along what the folder
// holds (its files' echoes on disk, their actors).
#include "platform/log/log.h"
#include "sync/manager/file_sync/handlers.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/peer_change.h"
#include "sync/manager/file_sync/stream.h"
#include "trash/trash.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"

namespace tarv::sync::manager::file_sync::stream {
namespace stdfs = std::filesystem;
using io::credit_key;

namespace {

// Lists subfolders as well as files, at every depth, without descending into symlinked folders. An
// error ends the walk and what was gathered so far is returned; a missing folder gives an empty
// list.
std::vector<stdfs::path> files_under_folder(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

asio::awaitable<void> on_folder_created(const FileSyncContext& ctx, const SyncMessage::FolderCreated& m,
                                        Body body) {
  auto full = screen(ctx, m.relative_path, true);
  if (!full) co_return;
  std::error_code ec;
  // The link itself is examined, so a symlink to a folder does not count as an existing folder.
  const bool was = stdfs::is_directory(stdfs::symlink_status(*full, ec));
  const std::string key = credit_key(*full);
  // Issued before the folder is made, so that the watcher's event finds it. A folder that already
  // stands causes no event, and its credit would be left over.
  if (!was) ctx.anti_loop->issue_credit(key);
  auto parent = io::resolve_beneath(ctx, m.relative_path, true);
  Status made = parent ? Status{} : Status(std::unexpected(parent.error()));
  if (made && !was) {
    std::error_code mec;
    stdfs::create_directory(*parent, mec);
    // create_directory reports no error when the path already leads to a folder, even through a
    // symlink, hence the second look at what really stands there.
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
  // The event above goes out even for a folder that was already here, but other peers hear only of
  // one that was made now.
  if (!was) relay(ctx, body, m.relative_path);
}

asio::awaitable<void> on_folder_renamed(const FileSyncContext& ctx, const SyncMessage::FolderRenamed& m,
                                        Body body) {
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
  // Contents are listed before the rename, while they can still be found under the old path. Each
  // entry gets a credit for its old and its new place: with `/s/a` renamed to `/s/b`, `/s/a/x.md`
  // leaves the tail `/x.md` and so adds `/s/b/x.md` too.
  std::vector<std::string> keys{credit_key(*full_from), credit_key(*full_to)};
  const std::string from_text = full_from->string(), to_text = full_to->string();
  for (const auto& entry : files_under_folder(*full_from)) {
    const std::string e = entry.string();
    if (e.starts_with(from_text)) keys.push_back(credit_key(to_text + e.substr(from_text.size())));
    keys.push_back(credit_key(entry));
  }
  for (const auto& k : keys) ctx.anti_loop->issue_credit(k);
  // An existing target makes this fail instead of being replaced. Nothing has moved then, so all
  // the credits are taken back, or they would hide later local changes.
  if (Status renamed = io::rename_no_replace(*full_from, *target); !renamed) {
    for (const auto& k : keys) ctx.anti_loop->withdraw_credit(k);
    failure_report(ctx, "rename folder", to, renamed.error());
    co_return;
  }
  prune_empty_dirs(ctx.space_root, *full_from);
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    // Paths are collected first because the call below is handed the map itself, which should not
    // change under the loop. From `a` to `b`, the actor of `a/x.md` is told `b/x.md`.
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
                                        Body body) {
  auto full = screen(ctx, m.relative_path, true);
  if (!full) co_return;
  std::error_code sec;
  // Only something that exists and is not a folder is refused. A missing path goes on, so that its
  // actors are still dropped below.
  if (const auto st = stdfs::symlink_status(*full, sec); !sec && stdfs::exists(st) && !stdfs::is_directory(st)) {
    failure_report(ctx, "delete folder", m.relative_path,
                   "`" + m.relative_path + "` is not a folder here; a folder deletion does not remove it");
    co_return;
  }
  // The folder's own key must stay first: keys.front() is withdrawn alone after a successful move,
  // while the credits of its contents remain.
  std::vector<std::string> keys{credit_key(*full)};
  for (const auto& entry : files_under_folder(*full)) keys.push_back(credit_key(entry));
  for (const auto& k : keys) ctx.anti_loop->issue_credit(k);
  auto moved = trash::move_to_trash(ctx.space_root, m.relative_path, trash::Cause::PeerFolderDelete, std::nullopt,
                                    std::nullopt, trash::By{ctx.peer_id, std::nullopt});
  bool deleted = true;
  if (!moved) {
    for (const auto& k : keys) ctx.anti_loop->withdraw_credit(k);
    // A folder already gone counts as deleted: actors are dropped and the event is sent, but
    // nothing is relayed since nothing changed here.
    if (!std::holds_alternative<trash::TrashError::NotThere>(moved.error().kind)) {
      failure_report(ctx, "delete folder", m.relative_path, moved.error().text());
      co_return;
    }
    deleted = false;
  } else {
    ctx.anti_loop->withdraw_credit(keys.front());
  }
  {
    // Declared outside the locked block, so that the handles are destroyed only after the registry
    // lock is released.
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

}  // namespace tarv::sync::manager::file_sync::stream
