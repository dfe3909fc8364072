// What the local watcher does with an accepted file event, and the folder changes made by
// command: tell the file's CRDT actor, keep the space manifest and the actor registry in
// step, put the change on the space's local-change broadcast and tell the user.
//
// Handlers run on the local watcher's task, the modifications of different files side by
// side. The registry lock is held across the wait for an actor's reply everywhere but in
// handle_file_modified; the manifest lock is never taken while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "watcher/actor_registry.h"
#include "watcher/anti_loop.h"
#include "watcher/local_delta.h"
#include "workspace/event_sink.h"

namespace tarv::watcher {

struct LocalWatcherContext {
  std::string space_id;
  std::string space_root;
  SharedActorRegistry registry;
  std::shared_ptr<anti_loop::AntiLoop> anti_loop;
  std::shared_ptr<workspace::EventSink> event_sink;
  LocalChangeSender broadcast;
  SharedReplayRing ring;

  std::filesystem::path full_path(std::string_view relative_path) const {
    return std::filesystem::path(space_root) / relative_path;
  }
};

namespace local_changes {

asio::awaitable<Status> handle_file_modified(const LocalWatcherContext& ctx, std::string relative_path,
                                             std::string text, std::optional<std::string> trace_id);
asio::awaitable<Status> handle_file_created(const LocalWatcherContext& ctx, std::string relative_path,
                                            std::optional<std::string> trace_id);
// Paces a burst of announcements by the slowest receiver of the local-change broadcast,
// which keeps only its last kLocalChangeSlots items for it: before an announcement, while
// that receiver is more than half of them behind and still taking items, the burst waits
// a little (a second at most). A receiver that takes nothing for kStalledReceiver is left
// to catch up through the replay ring, as any lagging receiver is, and not waited for
// again while it stays where it stopped. One per event loop.
class AnnouncementPacer {
 public:
  static constexpr std::chrono::milliseconds kStalledReceiver{100};
  asio::awaitable<void> before_announcing(LocalChangeSender sender);

 private:
  std::optional<std::uint64_t> stalled_at_;
};

// handle_file_created for files that arrived together: the actors of the new ones start
// and load side by side, then each file is finished and announced as handle_file_created
// does it, one after another in the order given. One outcome per path, in that order.
asio::awaitable<std::vector<Status>> handle_files_created(const LocalWatcherContext& ctx,
                                                          std::vector<std::string> relative_paths,
                                                          std::optional<std::string> trace_id,
                                                          std::shared_ptr<AnnouncementPacer> pacer = nullptr);
// A file kept whole, created (`created`) or changed on this device: its new version goes on
// the broadcast, for each session to publish and announce as chunks.
void announce_kept_whole(const LocalWatcherContext& ctx, const std::string& relative_path, bool created,
                         std::optional<std::string> trace_id);
asio::awaitable<void> handle_file_deleted(const LocalWatcherContext& ctx, std::string relative_path,
                                          std::optional<std::string> trace_id);
asio::awaitable<void> handle_file_renamed(const LocalWatcherContext& ctx, std::string old_path,
                                          std::string new_path, std::optional<std::string> trace_id);

// One structural item per folder operation done by command (on disk already).
asio::awaitable<void> handle_folder_renamed(std::optional<std::string> trace_id, const LocalWatcherContext& ctx,
                                            std::string old_path, std::string new_path);
asio::awaitable<void> handle_folder_deleted(std::optional<std::string> trace_id, const LocalWatcherContext& ctx,
                                            std::string path);

// Moves the actor of a renamed file to its new path (the caller holds the registry lock).
void tell_actor_path_moved(ActorRegistry::Map& map, std::string_view old_path, std::string_view new_path,
                           const std::filesystem::path& space_root);

// Remembers a deletion in the space manifest, under its lock; failures are logged.
void record_deletion(const std::filesystem::path& space_root, std::string_view space_id,
                     std::string_view relative_path, std::span<const std::uint8_t> content_hash);

// Forgets that the files were once deleted; failures are logged.
void clear_deletion_records(const std::filesystem::path& space_root, std::string_view space_id,
                            const std::vector<std::string>& relative_paths);
void clear_deletion_record(const std::filesystem::path& space_root, std::string_view space_id,
                           std::string_view relative_path);
// record_deletion and clear_deletion_record on the blocking pool (they wait for the
// manifest lock), for tasks on the runtime.
asio::awaitable<void> record_deletion_async(std::filesystem::path space_root, std::string space_id,
                                            std::string relative_path, std::vector<std::uint8_t> content_hash);
asio::awaitable<void> clear_deletion_record_async(std::filesystem::path space_root, std::string space_id,
                                                  std::string relative_path);

}  // namespace local_changes
}  // namespace tarv::watcher
