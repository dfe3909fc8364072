#include "sync/manager/file_sync/no_room.h"

#include <sys/statvfs.h>

#include <mutex>
#include <map>
#include <optional>
#include <string>

#include "platform/async/runtime.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace tarv::sync::manager::file_sync {
namespace {

// Room kept beside a file's own bytes for its folder entry, its history and the manifest.
constexpr std::uint64_t kMargin = 64 * 1024;

// The spaces whose user has been told that their disk is full, until it has room again,
// with the room the file that was told of needs.
std::mutex g_told_mu;
std::map<std::filesystem::path, std::uint64_t> g_told;

bool first_telling(const std::filesystem::path& root, std::uint64_t needed) {
  std::lock_guard lock(g_told_mu);
  return g_told.emplace(root, needed).second;
}

std::optional<std::uint64_t> told_needing(const std::filesystem::path& root) {
  std::lock_guard lock(g_told_mu);
  auto it = g_told.find(root);
  if (it == g_told.end()) return std::nullopt;
  return it->second;
}

void room_again(const std::filesystem::path& root) {
  std::lock_guard lock(g_told_mu);
  g_told.erase(root);
}

}  // namespace

bool lacks_room(const std::filesystem::path& folder, std::uint64_t bytes) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  return free < bytes + kMargin;
}

void NoRoom::note_failed_write(const FileSyncContext& ctx, std::uint64_t bytes) {
  if (!lacks_room(ctx.space_root, bytes)) return;
  for (std::uint64_t seen = needed_.load(); seen < bytes + 1 && !needed_.compare_exchange_weak(seen, bytes + 1);) {
  }
  if (!first_telling(ctx.space_root, bytes)) return;
  const std::string sentence =
      "The disk that holds this space is full, so files from peers could not be written. They will be fetched "
      "again once there is room.";
  log::warn("[SYNC] " + sentence, {{"op", "disk_full"}, {"peer", ctx.peer_id}, {"space", ctx.space_root}});
  try {
    json::Json payload = json::Json::object();
    payload["space_id"] = ctx.space_id;
    payload["space_path"] = ctx.space_root.string();
    payload["message"] = sentence;
    ctx.event_sink->emit("sync-disk-full", payload);
  } catch (const std::exception&) {
  }
}

asio::awaitable<bool> NoRoom::wait_for_room(std::filesystem::path root, std::shared_ptr<const std::atomic<bool>> ended,
                                            std::chrono::milliseconds interval) {
  // Bounded: a week of polls; a session that lives longer keeps what it missed for the next.
  const auto polls = std::chrono::hours(24 * 7) / interval;
  for (std::int64_t i = 0; i < polls && !ended->load(); ++i) {
    auto pause = async::sleep_for(interval);
    co_await std::move(pause);
    if (ended->load()) co_return false;
    const std::uint64_t needed = needed_.load();
    if (needed == 0) {
      // The session that told the user may have ended before the disk had room again; its
      // telling is taken back here once there is room, so the next time the disk fills the
      // user is told again.
      const auto told = told_needing(root);
      if (!told) continue;
      auto check_told = async::run_blocking([root, n = *told] { return lacks_room(root, n); });
      if (!co_await std::move(check_told)) room_again(root);
      continue;
    }
    auto check = async::run_blocking([root, needed] { return lacks_room(root, needed - 1); });
    if (co_await std::move(check)) continue;
    room_again(root);
    co_return true;
  }
  co_return false;
}

}  // namespace tarv::sync::manager::file_sync
