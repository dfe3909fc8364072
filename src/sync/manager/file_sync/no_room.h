// Files of a peer that could not be written because the disk holding the space is full.
// The user is told once per space while the disk stays full, not once per file; the
// session that noted a file ends as soon as the disk has room for it again, so that the
// handshake of the next connection brings every file that was missed, without a restart.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "sync/manager/file_sync/context.h"

namespace tarv::sync::manager::file_sync {

class NoRoom {
 public:
  // After a peer's file of `bytes` could not be written: when the disk of the space lacks
  // room for it, notes it and, the first time for the space, logs `disk_full` and emits
  // "sync-disk-full". Blocking (one statvfs).
  void note_failed_write(const FileSyncContext& ctx, std::uint64_t bytes);
  bool noted() const { return needed_.load() > 0; }
  // Waits, polling every `interval` while `*ended` is false, until the disk of `root` has
  // room for the largest file noted; true when it has, false when the session ended first.
  // While nothing is noted, takes back a telling for `root` that an ended session left,
  // once the disk has room for what it was about.
  asio::awaitable<bool> wait_for_room(std::filesystem::path root, std::shared_ptr<const std::atomic<bool>> ended,
                                      std::chrono::milliseconds interval = std::chrono::seconds(1));

 private:
  std::atomic<std::uint64_t> needed_{0};
};

// Whether the disk holding `folder` has less than `bytes` free for this process. Blocking.
bool lacks_room(const std::filesystem::path& folder, std::uint64_t bytes);

}  // namespace tarv::sync::manager::file_sync
