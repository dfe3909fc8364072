#include "watcher/local_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "crdt/bridge.h"
#include "crdt/persist.h"
#include "platform/async/for_each_blocking.h"
#include "platform/async/runtime.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/util/time.h"
#include "protocol/message.h"
#include "watcher/delta_key.h"
#include "watcher/sync_events.h"
#include "workspace/chunk_manifest.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace tarv::watcher {
namespace fs = std::filesystem;
using protocol::SyncMessage;

namespace {

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds_now())); }

std::vector<std::uint8_t> encode(const SyncMessage& message, const std::optional<std::string>& trace_id) {
  if (trace_id) return message.encode(std::string_view(*trace_id));
  return message.encode();
}

std::string key(DeltaKey::Kind kind, const std::string& path) { return DeltaKey{kind, path}.text(); }

void broadcast(const LocalWatcherContext& ctx, std::string key, std::vector<std::uint8_t> payload,
               const std::optional<std::string>& trace_id) {
  auto sender = ctx.broadcast;
  local_changes::broadcast_delta(sender, *ctx.ring, std::move(key), std::move(payload), trace_id);
}

asio::awaitable<ActorRegistry::Locked> lock(const LocalWatcherContext& ctx) {
  auto op = ctx.registry->lock();
  co_return co_await std::move(op);
}

// Moves the file's manifest record to its new path and records the rename; gives the
// file id that moved, or none.
Result<std::optional<std::string>> move_manifest_entry(const fs::path& root, std::string_view space_id,
                                                       const std::string& from, const std::string& to) {
  return workspace::modify_manifest(root, space_id, [&](workspace::SpaceManifest& m) -> Result<std::optional<std::string>> {
    std::optional<std::string> moved_id;
    auto it = m.files.find(from);
    if (it != m.files.end()) {
      workspace::FileMeta meta = std::move(it->second);
      m.files.erase(it);
      if (!meta.crdt_id.empty()) {
        auto previous = m.renamed.find(meta.crdt_id);
        const std::uint64_t seq = previous == m.renamed.end() ? 1 : previous->second.seq + 1;
        m.renamed[meta.crdt_id] = workspace::RenameRecord{from, to, seq, now_seconds()};
        moved_id = meta.crdt_id;
      }
      m.files[to] = std::move(meta);
    }
    return moved_id;
  });
}

// False only when the stored manifest plainly holds no deletion record under any of the
// paths (an unchanged manifest is looked at through the cache, with one stat, once for
// all of them), or when the space has no manifest at all; a manifest that cannot be read
// answers true, and the caller runs the writers' cycle, which refuses it. A space without
// a manifest is answered from the cache of its absence: the writers' cycle would create
// the lock file, and so change `.tarv`, and then wait out the load's retries.
bool may_hold_deletion_record(const fs::path& root, const std::vector<std::string>& relative_paths) {
  auto loaded = workspace::load_manifest_shared(root);
  if (!loaded) return true;
  const std::shared_ptr<const workspace::SpaceManifest>& manifest = *loaded;
  if (!manifest) return false;
  if (manifest->deleted.empty()) return false;
  return std::any_of(relative_paths.begin(), relative_paths.end(),
                     [&](const std::string& p) { return manifest->deleted.contains(p); });
}

// What a creation puts on the broadcast and tells the user, made ready to be sent.
struct CreationAnnouncement {
  std::vector<LocalDelta> items;  // FileCreated, then the FileUpdate of its history if any
  std::string relative_path;
  std::string filename;
};

// Announcements gathered in order and sent together: one hold of the replay ring's lock
// and one wake-up of the broadcast's receivers for the lot; each file's user event follows
// its items.
struct PendingAnnouncements {
  std::vector<LocalDelta> items;
  std::vector<std::pair<std::string, std::string>> created;  // relative path, file name

  void add(CreationAnnouncement a) {
    for (auto& item : a.items) items.push_back(std::move(item));
    created.emplace_back(std::move(a.relative_path), std::move(a.filename));
  }
  std::size_t files() const { return created.size(); }
  void flush(const LocalWatcherContext& ctx) {
    if (created.empty()) return;
    auto sender = ctx.broadcast;
    local_changes::broadcast_deltas(sender, *ctx.ring, std::exchange(items, {}));
    for (const auto& [path, filename] : created) emit_sync_file_created(*ctx.event_sink, ctx.space_id, path, filename);
    created.clear();
  }
};

// The rest of a creation once the file's actor has loaded it: its file id and history
// (asked together, so the actor answers them in order and the task waits for it once), the
// deletion record forgotten, and the file's announcement made. `manifest`, when given, is
// the stored manifest as read once for a group of files: a path it holds no deletion
// record for is not looked up again; without it the stored manifest is looked at.
// `read`, when given, is the file as read after its load ended (for a group, on the
// blocking pool); without it the file is read here.
using FileBytes = std::expected<std::string, std::error_code>;
asio::awaitable<Result<CreationAnnouncement>> prepare_created(const LocalWatcherContext& ctx,
                                                             std::string relative_path,
                                                             asio::awaitable<Result<std::string>> id_op,
                                                             asio::awaitable<Result<crdt::Bytes>> state_op,
                                                             std::optional<std::string> trace_id,
                                                             const workspace::SpaceManifest* manifest = nullptr,
                                                             FileBytes* read = nullptr) {
  const fs::path full = ctx.full_path(relative_path);
  Result<std::string> id = co_await std::move(id_op);
  std::optional<std::string> file_id;
  if (id && !id->empty()) file_id = std::move(*id);
  if (!manifest || manifest->deleted.contains(relative_path)) {
    auto cleared = local_changes::clear_deletion_record_async(ctx.space_root, ctx.space_id, relative_path);
    co_await std::move(cleared);
  }
  FileBytes bytes = read ? std::move(*read) : tarv::fs::read_whole_file(full);
  if (!bytes) co_return fail("Failed to read file: " + bytes.error().message());

  bool registered = false;
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    registered = ActorRegistry::sender_of(locked.map(), relative_path).has_value();
  }
  std::optional<crdt::Bytes> history;
  if (registered) {
    auto state = co_await std::move(state_op);
    if (!state) {
      log::error("[SYNC] created " + relative_path +
                     " but could not send its CRDT history; the peer will seed its own and stop applying edits: " +
                     state.error(),
                 {{"op", "history_broadcast_failed"}, {"path", relative_path}});
    } else if (!state->empty()) {
      history = std::move(*state);
    }
  }
  CreationAnnouncement a;
  SyncMessage created = SyncMessage::FileCreated{
      relative_path, std::vector<std::uint8_t>(bytes->begin(), bytes->end()), file_id, history};
  a.items.push_back(LocalDelta{key(DeltaKey::Kind::FileCreated, relative_path), encode(created, trace_id),
                               trace_id, std::nullopt});
  if (history) {
    SyncMessage update = SyncMessage::FileUpdate{relative_path, std::move(*history)};
    a.items.push_back(LocalDelta{key(DeltaKey::Kind::FileUpdate, relative_path), encode(update, trace_id),
                                 trace_id, std::nullopt});
  }
  std::string filename = full.filename().string();
  a.filename = filename.empty() ? relative_path : std::move(filename);
  a.relative_path = std::move(relative_path);
  co_return a;
}

// prepare_created, announced at once.
asio::awaitable<Status> announce_created(const LocalWatcherContext& ctx, std::string relative_path,
                                         asio::awaitable<Result<std::string>> id_op,
                                         asio::awaitable<Result<crdt::Bytes>> state_op,
                                         std::optional<std::string> trace_id) {
  auto prepare = prepare_created(ctx, std::move(relative_path), std::move(id_op), std::move(state_op), trace_id);
  Result<CreationAnnouncement> a = co_await std::move(prepare);
  if (!a) co_return fail(std::move(a.error()));
  PendingAnnouncements one;
  one.add(std::move(*a));
  one.flush(ctx);
  co_return Status{};
}

// A new actor whose load failed leaves the registry and ends.
asio::awaitable<void> drop_unloaded_actor(const LocalWatcherContext& ctx, std::string relative_path) {
  std::optional<CrdtActorHandle> ours;
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    ours = ActorRegistry::take(locked.map(), relative_path);
  }
  if (ours) {
    auto stopping = ours->stop();
    co_await std::move(stopping);
  }
}

// Files of a group whose announcements are sent together: two items a file, an eighth of
// the broadcast's slots, so that one send after the pacer's check (at most half of them
// behind) never overruns the slowest receiver.
constexpr std::size_t kAnnouncedTogether = kLocalChangeSlots / 16;

// The space roots of a group's files, looked for once per folder: files that arrive
// together mostly share a few folders, and each look is one lstat per folder above.
class SpaceRoots {
 public:
  std::optional<fs::path> of(const fs::path& file) {
    auto [it, fresh] = by_folder_.try_emplace(file.parent_path());
    if (fresh) it->second = crdt::actor::space_root_of(file);
    return it->second;
  }

 private:
  std::map<fs::path, std::optional<fs::path>> by_folder_;
};

// What a creation started in a group waits for, in this order.
struct StartedCreation {
  asio::awaitable<Result<crdt::Bytes>> load;
  asio::awaitable<Result<std::string>> id;
  asio::awaitable<Result<crdt::Bytes>> state;
};

}  // namespace

namespace local_changes {

asio::awaitable<Status> handle_file_modified(const LocalWatcherContext& ctx, std::string relative_path,
                                             std::string text, std::optional<std::string> trace_id) {
  std::optional<crdt::actor::RequestSender> sender;
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    sender = ActorRegistry::sender_of(locked.map(), relative_path);
  }
  if (!sender) co_return fail("No CRDT actor for file: " + relative_path);
  // The registry is not held while the actor works: another file's handler goes on meanwhile.
  crdt::actor::ActorClient actor(std::move(*sender), trace_id, crdt::actor::Wording::Watcher);
  auto change = actor.local_change(std::move(text));
  Result<crdt::Bytes> answer = co_await std::move(change);
  if (!answer) co_return fail(std::move(answer.error()));
  crdt::Bytes update = std::move(*answer);
  if (update.empty()) co_return Status{};
  crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, relative_path, update, std::nullopt});
  broadcast(ctx, relative_path, std::move(update), trace_id);
  co_return Status{};
}

asio::awaitable<Status> handle_file_created(const LocalWatcherContext& ctx, std::string relative_path,
                                            std::optional<std::string> trace_id) {
  const fs::path full = ctx.full_path(relative_path);
  auto spawn = spawn_crdt_actor(trace_id, *ctx.registry, relative_path, full.string());
  auto spawned = co_await std::move(spawn);
  if (!spawned) co_return fail(spawned.error());
  if (!spawned->is_new) {
    auto text = crdt::bridge::read_disk_text(full);
    if (!text) co_return fail("Failed to read file: " + text.error());
    crdt::actor::ActorClient actor(spawned->sender, trace_id);
    auto change = actor.local_change(std::move(*text));
    Result<crdt::Bytes> answer = co_await std::move(change);
    if (!answer) co_return fail(std::move(answer.error()));
  }
  crdt::actor::ActorClient actor(spawned->sender, trace_id);
  auto id_op = actor.file_id();
  auto state_op = actor.full_state();
  auto announce = announce_created(ctx, std::move(relative_path), std::move(id_op), std::move(state_op), trace_id);
  co_return co_await std::move(announce);
}

asio::awaitable<void> AnnouncementPacer::before_announcing(LocalChangeSender sender) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kPoll = std::chrono::milliseconds(1);
  constexpr int kMostPolls = 1000;
  std::optional<std::uint64_t> seen;
  Clock::time_point moved_at = Clock::now();
  for (int poll = 0; poll < kMostPolls; ++poll) {
    const std::optional<async::BroadcastLag> lag = sender.lag();
    if (!lag || lag->behind <= kLocalChangeSlots / 2) co_return;
    if (stalled_at_ == lag->slowest) co_return;
    const Clock::time_point now = Clock::now();
    if (seen != lag->slowest) {
      seen = lag->slowest;
      moved_at = now;
    } else if (now - moved_at >= kStalledReceiver) {
      stalled_at_ = lag->slowest;
      co_return;
    }
    auto pause = async::sleep_for(kPoll);
    co_await std::move(pause);
  }
}

asio::awaitable<std::vector<Status>> handle_files_created(const LocalWatcherContext& ctx,
                                                          std::vector<std::string> relative_paths,
                                                          std::optional<std::string> trace_id,
                                                          std::shared_ptr<AnnouncementPacer> pacer) {
  // Every new file's actor is started, registered and sent its load, file id and history
  // requests under one registry lock; the loads then run side by side on the actor pool
  // (files still without an identity share the manifest's write cycles).
  std::vector<std::optional<StartedCreation>> started(relative_paths.size());
  SpaceRoots roots;
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    for (std::size_t i = 0; i < relative_paths.size(); ++i) {
      if (ActorRegistry::sender_of(locked.map(), relative_paths[i])) continue;  // handled alone, in turn
      // The actor starts with its three requests queued: one wake-up of the pool.
      CrdtActorHandle handle = CrdtActorHandle::spawn_paused();
      crdt::actor::ActorClient loader(handle.sender(), trace_id, crdt::actor::Wording::Load);
      fs::path full = ctx.full_path(relative_paths[i]);
      std::optional<fs::path> root = roots.of(full);
      auto load = loader.load_file(full.string(), std::nullopt, false, std::move(root));
      crdt::actor::ActorClient asker(handle.sender(), trace_id);
      auto id = asker.file_id();
      auto state = asker.full_state();
      handle.start();
      (void)ActorRegistry::insert(locked.map(), relative_paths[i], std::move(handle));
      started[i].emplace(StartedCreation{std::move(load), std::move(id), std::move(state)});
    }
  }
  // The deletion records of the whole group are looked up in one read of the manifest
  // (an unchanged one costs a stat); only the files it names run the writers' cycle.
  const std::shared_ptr<const workspace::SpaceManifest> manifest = workspace::read_manifest_shared(ctx.space_root);
  // Once every load has ended, the files whose loads succeeded are read for their
  // announcements side by side on the blocking pool, not one after the other here.
  std::vector<std::optional<Result<crdt::Bytes>>> loads(relative_paths.size());
  for (std::size_t i = 0; i < relative_paths.size(); ++i)
    if (started[i]) {
      Result<crdt::Bytes> loaded = co_await std::move(started[i]->load);
      loads[i].emplace(std::move(loaded));
    }
  std::vector<FileBytes> contents(relative_paths.size(), FileBytes(std::unexpected(std::error_code())));
  auto read_one = [&](std::size_t i) {
    if (loads[i] && *loads[i]) contents[i] = tarv::fs::read_whole_file(ctx.full_path(relative_paths[i]));
  };
  auto reading = async::for_each_blocking(relative_paths.size(), &read_one);
  co_await std::move(reading);
  // Each file is then finished in the order given; the announcements go out a few files
  // at a time, in that order, so the broadcast's receivers wake once per few files.
  std::vector<Status> outcomes;
  outcomes.reserve(relative_paths.size());
  PendingAnnouncements pending;
  for (std::size_t i = 0; i < relative_paths.size(); ++i) {
    if (!started[i]) {
      pending.flush(ctx);
      auto alone = handle_file_created(ctx, relative_paths[i], trace_id);
      outcomes.push_back(co_await std::move(alone));
      continue;
    }
    Result<crdt::Bytes> loaded = std::move(*loads[i]);
    if (!loaded) {
      pending.flush(ctx);
      auto drop = drop_unloaded_actor(ctx, relative_paths[i]);
      co_await std::move(drop);
      outcomes.push_back(fail(std::move(loaded.error())));
      continue;
    }
    if (pacer && pending.files() == 0) {
      auto paced = pacer->before_announcing(ctx.broadcast);
      co_await std::move(paced);
    }
    auto prepare = prepare_created(ctx, relative_paths[i], std::move(started[i]->id), std::move(started[i]->state),
                                   trace_id, manifest.get(), &contents[i]);
    Result<CreationAnnouncement> a = co_await std::move(prepare);
    if (!a) {
      outcomes.push_back(fail(std::move(a.error())));
      continue;
    }
    pending.add(std::move(*a));
    outcomes.push_back(Status{});
    if (pending.files() >= kAnnouncedTogether) pending.flush(ctx);
  }
  pending.flush(ctx);
  started.clear();
  co_return outcomes;
}

asio::awaitable<void> handle_file_deleted(const LocalWatcherContext& ctx, std::string relative_path,
                                          std::optional<std::string> trace_id) {
  std::vector<std::uint8_t> hash;
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    if (auto sender = ActorRegistry::sender_of(locked.map(), relative_path)) {
      crdt::actor::ActorClient actor(std::move(*sender), trace_id);
      auto ask = actor.document_text();
      Result<std::string> text = co_await std::move(ask);
      if (text) {
        auto digest = workspace::scan::text_content_hash(*text);
        hash.assign(digest.begin(), digest.end());
      }
    }
  }
  std::optional<CrdtActorHandle> handle;
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    handle = ActorRegistry::take(locked.map(), relative_path);
  }
  if (handle) {  // the actor ends before its file's deletion is recorded
    auto stopping = handle->stop();
    co_await std::move(stopping);
  }
  auto recorded = record_deletion_async(ctx.space_root, ctx.space_id, relative_path, hash);
  co_await std::move(recorded);
  workspace::chunk_manifest::remove(ctx.space_root, relative_path);
  SyncMessage deleted = SyncMessage::FileDeleted{relative_path, hash};
  broadcast(ctx, key(DeltaKey::Kind::FileDeleted, relative_path), encode(deleted, trace_id), trace_id);
  emit_sync_file_deleted(*ctx.event_sink, ctx.space_id, relative_path);
}

void announce_kept_whole(const LocalWatcherContext& ctx, const std::string& relative_path, bool created,
                         std::optional<std::string> trace_id) {
  broadcast(ctx, key(DeltaKey::Kind::OpaqueUpdate, relative_path), {}, trace_id);
  if (!created) return;
  const std::string filename = ctx.full_path(relative_path).filename().string();
  emit_sync_file_created(*ctx.event_sink, ctx.space_id, relative_path, filename.empty() ? relative_path : filename);
}

asio::awaitable<void> handle_file_renamed(const LocalWatcherContext& ctx, std::string old_path, std::string new_path,
                                          std::optional<std::string> trace_id) {
  const fs::path root(ctx.space_root);
  {
    auto locking = lock(ctx);
    auto locked = co_await std::move(locking);
    tell_actor_path_moved(locked.map(), old_path, new_path, root);
  }
  auto cleared = clear_deletion_record_async(root, ctx.space_id, new_path);
  co_await std::move(cleared);
  workspace::chunk_manifest::move(root, old_path, new_path);

  std::optional<std::string> file_id;
  auto move = async::run_blocking([root, space = ctx.space_id, old_path, new_path] {
    return move_manifest_entry(root, space, old_path, new_path);
  });
  if (auto moved = co_await std::move(move)) {
    file_id = std::move(*moved);
  } else {
    log::warn("[SYNC] renamed the file but could not move its manifest entry; a peer on a case-sensitive "
              "filesystem may receive it twice: " + moved.error(),
              {{"op", "manifest_rename_failed"}, {"from", old_path}, {"to", new_path}});
  }
  SyncMessage renamed = SyncMessage::FileRenamed{old_path, new_path, file_id};
  broadcast(ctx, key(DeltaKey::Kind::FileRenamed, old_path), encode(renamed, trace_id), trace_id);
  emit_sync_file_renamed(*ctx.event_sink, ctx.space_id, old_path, new_path);
}

asio::awaitable<void> handle_folder_renamed(std::optional<std::string> trace_id, const LocalWatcherContext& ctx,
                                            std::string old_path, std::string new_path) {
  log::debug("[SYNC-EMIT] sync-folder-renamed: space_id=" + ctx.space_id + " old=" + old_path + " new=" + new_path,
             {{"op", "emit_sync_folder_renamed"}});
  SyncMessage renamed = SyncMessage::FolderRenamed{old_path, new_path};
  broadcast(ctx, key(DeltaKey::Kind::FolderRenamed, old_path), encode(renamed, trace_id), trace_id);
  emit_sync_folder_renamed(*ctx.event_sink, ctx.space_id, old_path, new_path);
  co_return;
}

asio::awaitable<void> handle_folder_deleted(std::optional<std::string> trace_id, const LocalWatcherContext& ctx,
                                            std::string path) {
  log::debug("[SYNC-EMIT] sync-folder-deleted: space_id=" + ctx.space_id + " relative_path=" + path,
             {{"op", "emit_sync_folder_deleted"}});
  SyncMessage deleted = SyncMessage::FolderDeleted{path};
  broadcast(ctx, key(DeltaKey::Kind::FolderDeleted, path), encode(deleted, trace_id), trace_id);
  emit_sync_folder_deleted(*ctx.event_sink, ctx.space_id, path);
  co_return;
}

void tell_actor_path_moved(ActorRegistry::Map& map, std::string_view old_path, std::string_view new_path,
                           const fs::path& space_root) {
  auto handle = ActorRegistry::take(map, old_path);
  if (!handle) return;
  const std::string new_full = (space_root / new_path).string();
  (void)crdt::actor::ActorClient(handle->sender()).path_moved(new_full);
  auto displaced = ActorRegistry::insert(map, std::string(new_path), std::move(*handle));
  // `displaced`, the actor that held the new path, is told to stop here; nothing waits for it.
}

void record_deletion(const fs::path& space_root, std::string_view space_id, std::string_view relative_path,
                     std::span<const std::uint8_t> content_hash) {
  Status done = workspace::modify_manifest(space_root, space_id, [&](workspace::SpaceManifest& m) -> Status {
    m.record_deletion(relative_path, content_hash, now_seconds());
    return {};
  });
  if (!done)
    log::error("[SYNC] deleted " + std::string(relative_path) +
                   " but could not record the deletion; a peer that misses the announcement will send this file back: " +
                   done.error(),
               {{"op", "deletion_not_recorded"}, {"path", relative_path}, {"space", space_id}});
}

void clear_deletion_records(const fs::path& space_root, std::string_view space_id,
                            const std::vector<std::string>& relative_paths) {
  if (relative_paths.empty()) return;
  if (!may_hold_deletion_record(space_root, relative_paths)) return;
  Status done = workspace::modify_manifest(space_root, space_id, [&](workspace::SpaceManifest& m, bool& save) -> Status {
    std::size_t removed = 0;
    for (const auto& p : relative_paths) removed += m.deleted.erase(p);
    save = removed != 0;
    return {};
  });
  if (!done)
    log::error(fmt::format("[SYNC] wrote {} file(s) but could not clear the record of their earlier deletion; once "
                           "Stage 2 lands those files may not reach peers: {}",
                           relative_paths.size(), done.error()),
               {{"op", "deletion_record_not_cleared"}, {"count", relative_paths.size()}, {"space", space_root}});
}

void clear_deletion_record(const fs::path& space_root, std::string_view space_id, std::string_view relative_path) {
  clear_deletion_records(space_root, space_id, {std::string(relative_path)});
}

asio::awaitable<void> record_deletion_async(fs::path space_root, std::string space_id, std::string relative_path,
                                            std::vector<std::uint8_t> content_hash) {
  auto op = async::run_blocking([root = std::move(space_root), id = std::move(space_id), rel = std::move(relative_path),
                                 hash = std::move(content_hash)] { record_deletion(root, id, rel, hash); });
  co_await std::move(op);
}

asio::awaitable<void> clear_deletion_record_async(fs::path space_root, std::string space_id, std::string relative_path) {
  auto op = async::run_blocking([root = std::move(space_root), id = std::move(space_id), rel = std::move(relative_path)] {
    clear_deletion_record(root, id, rel);
  });
  co_await std::move(op);
}

}  // namespace local_changes

}  // namespace tarv::watcher
