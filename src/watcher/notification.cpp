/*
 * Turns raw file-system notifications into engine events. on_file_event first reports a path under
 * the trash, then passes the event to translate_event and sends whatever comes back. A rename that
 * arrives as two events is joined across calls: the From half waits in the RenameTracker until a
 * To half takes it out, so the events must come in order with the same tracker. The folder tests
 * look only at path text, never at the disk.
 */
#include "watcher/notification.h"

#include "paths/space_names.h"

namespace tarv::watcher::engine {
namespace fs = std::filesystem;
using fsnotify::AccessKind;
using fsnotify::Event;
using fsnotify::Kind;
using fsnotify::ModifyKind;
using fsnotify::RenameMode;

namespace {

bool is_plain_component(const fs::path& c) {
  const auto& s = c.native();
  return !(s.empty() || s == "/" || s == "." || s == "..");
}

bool any_inside(const std::vector<fs::path>& paths) {
  for (const auto& p : paths)
    if (is_inside_tarv_folder(p)) return true;
  return false;
}

// One path inside is enough to drop the whole event; an event without paths gives Changed.
std::optional<WatcherEvent> changed_unless_inside(const Event& event) {
  if (any_inside(event.paths)) return std::nullopt;
  return WatcherEvent::Changed{};
}

// A rename-to event, once its from half has been taken out of the tracker.
std::optional<WatcherEvent> rename_to(const fs::path& to, const std::optional<fs::path>& from) {
  if (is_inside_tarv_folder(to)) {
    if (from && !is_inside_tarv_folder(*from)) return WatcherEvent::Changed{};
    return std::nullopt;
  }
  // Only the old name's last component is tested for a dot: `.tmp1` renamed to `notes.md` gives
  // Changed, since the reconcile walk skips hidden names and holds no entry to move.
  if (!from || is_inside_tarv_folder(*from) || is_dot_name(*from)) return WatcherEvent::Changed{};
  return WatcherEvent::Renamed{*from, to};
}

// Taking a half removes it, so it pairs once at most; an unknown cookie never falls back to
// last_from.
std::optional<fs::path> take_from(RenameTracker& tracker, std::optional<std::uint64_t> cookie) {
  if (cookie) {
    auto it = tracker.by_cookie.find(*cookie);
    if (it == tracker.by_cookie.end()) return std::nullopt;
    fs::path from = std::move(it->second);
    tracker.by_cookie.erase(it);
    return from;
  }
  return std::exchange(tracker.last_from, std::nullopt);
}

}  // namespace

bool is_inside_tarv_folder(const fs::path& path) {
  for (const auto& c : path)
    if (is_plain_component(c) && c.native() == paths::kTarvDirName) return true;
  return false;
}

bool is_dot_name(const fs::path& path) {
  const std::string name = path.filename().native();
  return !name.empty() && name != "." && name != ".." && name.front() == '.';
}

bool is_under_trash_folder(const fs::path& path) {
  bool after_tarv = false;
  for (const auto& c : path) {
    if (!is_plain_component(c)) continue;
    // The first `.tarv` decides: `.tarv/states/.tarv/trash` is false.
    if (after_tarv) return c.native() == "trash";
    if (c.native() == paths::kTarvDirName) after_tarv = true;
  }
  return false;
}

bool is_silent_folder(const fs::path& folder) {
  return is_inside_tarv_folder(folder) && !is_under_trash_folder(folder) && folder.filename() != paths::kTarvDirName;
}

std::optional<WatcherEvent> translate_event(const Event& event, RenameTracker& tracker) {
  const auto& k = event.kind;
  if (k.kind == Kind::Access) {
    if (k.is_close_after_write()) return changed_unless_inside(event);
    return std::nullopt;
  }
  if (k.kind == Kind::Modify && k.modify == ModifyKind::Name) {
    const auto& paths = event.paths;
    if (k.rename == RenameMode::Both && paths.size() >= 2) {
      bool from_inside = is_inside_tarv_folder(paths[0]);
      bool to_inside = is_inside_tarv_folder(paths[1]);
      if (from_inside && to_inside) return std::nullopt;
      if (from_inside || to_inside) return WatcherEvent::Changed{};
      return WatcherEvent::Renamed{paths[0], paths[1]};
    }
    if (k.rename == RenameMode::From && !paths.empty()) {
      // Stored even when inside `.tarv`: without a cookie it must replace an older half, which the
      // next To would otherwise take.
      if (event.tracker)
        tracker.by_cookie[*event.tracker] = paths[0];
      else
        tracker.last_from = paths[0];
      if (is_inside_tarv_folder(paths[0])) return std::nullopt;
      // Reported at once, as the To half may never come.
      return WatcherEvent::Changed{};
    }
    if (k.rename == RenameMode::To && !paths.empty()) {
      return rename_to(paths[0], take_from(tracker, event.tracker));
    }
  }
  return changed_unless_inside(event);
}

void NotificationCallback::on_file_event(Result<Event> result) {
  if (!result) return;
  const Event& event = *result;
  bool quiet_access = event.kind.kind == Kind::Access && !event.kind.is_close_after_write();
  if (!quiet_access) {
    for (const auto& p : event.paths) {
      // Independent of the translation: `notes.md` renamed to `.tarv/trash/notes.md` in one event
      // gives TrashChanged, then Changed.
      if (is_under_trash_folder(p)) {
        (void)sender_.send_blocking(WatcherEvent::TrashChanged{});
        break;
      }
    }
  }
  std::optional<WatcherEvent> translated;
  {
    // Released before the send below, which can block while the channel is full.
    std::lock_guard lock(tracker_->mu);
    translated = translate_event(event, tracker_->tracker);
  }
  if (translated) (void)sender_.send_blocking(std::move(*translated));
}

}  // namespace tarv::watcher::engine
