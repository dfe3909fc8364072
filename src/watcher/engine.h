// The watcher engine of one space: it watches the folder, waits until it has been quiet
// for the settle window, runs a reconcile pass on the blocking pool and delivers the
// pass's WorkspaceEvents in order to the local watcher. The renames of a burst are
// announced when it has settled, just before the pass: a file's, unless its old path
// stands again as a file by then (an editor's save by rename, which is an edit of the
// file); a folder's, as one rename per recorded file inside it. A change under the trash
// is reported once the window closes.
//
// On opening, the loop ensures `.tarv/states`, applies trash retention once and runs a
// first pass, which catches what changed while nothing ran. Dropping the handle stops
// the notifications and closes the engine's channel; the loop then ends (a pass already
// under way is finished and delivered first). While the engine is 100 notifications
// behind, dropping the handle waits until the loop reads again, so do not drop it on the
// runtime's only thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/fsnotify/fsnotify.h"
#include "watcher/anti_loop.h"
#include "watcher/notification.h"
#include "watcher/reconciler.h"
#include "watcher/workspace_event.h"

namespace tarv::watcher::engine {

inline constexpr std::chrono::nanoseconds kSettleWindow = std::chrono::milliseconds(300);
// Renames remembered within one burst; past these the pass pairs the rest by content.
inline constexpr std::size_t kPendingRenamesKept = 4096;

struct EngineOptions {
  std::chrono::nanoseconds settle_window = kSettleWindow;
};

// Owns the file-system watcher of one space.
class WatcherHandle {
 public:
  explicit WatcherHandle(std::unique_ptr<fsnotify::Watcher> watcher) : watcher_(std::move(watcher)) {}
  WatcherHandle(WatcherHandle&&) noexcept = default;
  WatcherHandle& operator=(WatcherHandle&&) noexcept = default;

 private:
  std::unique_ptr<fsnotify::Watcher> watcher_;
};

struct EngineState {
  std::filesystem::path space_root;
  std::string space_id;
  async::BoundedReceiver<WatcherEvent> watcher_events;
  WorkspaceEventSender events;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;  // always given by the sync manager
  std::optional<async::WatchSender<bool>> first_pass;
  workspace::SpaceManifest manifest;
  reconciler::ReconcileMemory memory;
  std::chrono::nanoseconds settle_window = kSettleWindow;
  bool needs_reconcile = false;
  bool trash_changed = false;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> pending_renames;  // absolute (from, to)
};

// Watches `space_root` and spawns the loop on `executor`; the error of the notification
// library when the folder cannot be watched (nothing is started then).
Result<WatcherHandle> start(const asio::any_io_executor& executor, const std::filesystem::path& space_root,
                            std::string space_id, WorkspaceEventSender events,
                            std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop,
                            std::optional<async::WatchSender<bool>> first_pass, EngineOptions options = {});

asio::awaitable<void> watch_loop(EngineState state);

}  // namespace tarv::watcher::engine
