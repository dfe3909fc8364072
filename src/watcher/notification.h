// The notification callback of the watcher engine: it reduces each file-system event to
// at most two WatcherEvents. Ordinary changes carry no paths (the reconcile pass finds out
// what changed); only a rename with both halves known carries its two paths. Everything
// inside a `.tarv` folder is dropped, except that anything under `.tarv/trash` also says
// the trash changed. Runs on the notification library's thread; when the engine is 100
// events behind, the callback waits instead of dropping anything.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/async/channel.h"
#include "platform/fsnotify/fsnotify.h"

namespace tarv::watcher::engine {

struct WatcherEvent {
  struct Changed {
    bool operator==(const Changed&) const = default;
  };
  struct Renamed {
    std::filesystem::path from;  // absolute
    std::filesystem::path to;    // absolute
    bool operator==(const Renamed&) const = default;
  };
  struct TrashChanged {
    bool operator==(const TrashChanged&) const = default;
  };
  using Variant = std::variant<Changed, Renamed, TrashChanged>;
  template <class Kind>
    requires std::is_constructible_v<Variant, Kind>
  WatcherEvent(Kind k) : variant(std::move(k)) {}  // NOLINT: implicit, like the variant
  bool operator==(const WatcherEvent&) const = default;
  Variant variant;
};

inline constexpr std::size_t kWatcherEventSlots = 100;

// The halves of renames seen so far: from paths by cookie, and one slot for a from
// event without a cookie.
struct RenameTracker {
  std::map<std::uint64_t, std::filesystem::path> by_cookie;
  std::optional<std::filesystem::path> last_from;
};

// True when a component other than root, "." or ".." is exactly ".tarv".
bool is_inside_tarv_folder(const std::filesystem::path& path);
// True when the path's file name starts with "."; a path without a file name is false.
bool is_dot_name(const std::filesystem::path& path);
// True when the first ".tarv" component is directly followed by "trash".
bool is_under_trash_folder(const std::filesystem::path& path);

// True for a folder inside a `.tarv` folder (not `.tarv` itself) but outside its trash:
// nothing that happens in it gives a WatcherEvent, so it need not be watched.
bool is_silent_folder(const std::filesystem::path& folder);

std::optional<WatcherEvent> translate_event(const fsnotify::Event& event, RenameTracker& tracker);

// The callback state: the engine's sending end and the tracker, shared by every call.
class NotificationCallback {
 public:
  explicit NotificationCallback(async::BoundedSender<WatcherEvent> sender)
      : sender_(std::move(sender)), tracker_(std::make_shared<Locked>()) {}
  void operator()(Result<fsnotify::Event> event) { on_file_event(std::move(event)); }
  void on_file_event(Result<fsnotify::Event> event);

 private:
  struct Locked {
    std::mutex mu;
    RenameTracker tracker;
  };
  async::BoundedSender<WatcherEvent> sender_;
  std::shared_ptr<Locked> tracker_;
};

}  // namespace tarv::watcher::engine
