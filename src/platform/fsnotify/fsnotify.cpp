/*
 * Turns raw inotify records into Event values on one background thread. That thread polls the
 * inotify descriptor and a stop eventfd, resolves each record's watch descriptor to a folder path,
 * delivers the event and then adjusts the watches if a folder was created or moved. An inotify
 * watch covers a single folder, so recursion comes from walking the tree and adding one watch per
 * folder. The path map, the roots and the filter are shared with threads calling the Watcher,
 * under one mutex.
 */
#include "platform/fsnotify/fsnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tarv::fsnotify {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                                     IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// How long a folder's move-away waits for its other half before it counts as moved out.
constexpr int kMovePairingMillis = 20;

std::string errno_text(const char* what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// The character after the prefix decides: `/a/bc` starts with `/a/b`, yet the next character is
// `c`, not a slash, so it is not below. `folder` must have no trailing slash.
bool is_below_or_same(const fs::path& path, const fs::path& folder) {
  const std::string& p = path.native();
  const std::string& f = folder.native();
  return p.size() >= f.size() && p.compare(0, f.size(), f) == 0 &&
         (p.size() == f.size() || p[f.size()] == '/');
}

// The event kind of one inotify mask, or none for masks nobody reports.
std::optional<EventKind> kind_of(std::uint32_t mask) {
  if (mask & IN_CREATE) return EventKind::create();
  if (mask & IN_DELETE) return EventKind::remove();
  if (mask & IN_MODIFY) return EventKind::modify_of(ModifyKind::Data);
  if (mask & IN_ATTRIB) return EventKind::modify_of(ModifyKind::Metadata);
  if (mask & IN_MOVED_FROM) return EventKind::rename_of(RenameMode::From);
  if (mask & IN_MOVED_TO) return EventKind::rename_of(RenameMode::To);
  if (mask & IN_CLOSE_WRITE) return EventKind::access_of(AccessKind::Close, AccessMode::Write);
  return std::nullopt;
}

}  // namespace

struct Watcher::State {
  Callback callback;
  Watcher::FolderFilter skip;  // under mu
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  std::mutex mu;  // guards the maps below; never held while the callback runs
  std::unordered_map<int, fs::path> path_of_wd;
  std::vector<fs::path> roots;
  // Folders that moved away, by cookie, until their other half arrives or the wait ends.
  std::unordered_map<std::uint32_t, fs::path> moved_away;

  ~State() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void deliver(Event event) { callback(std::move(event)); }

  // Watches `folder`; returns false when it cannot be watched (gone, not a folder).
  bool add_one(const fs::path& folder) {
    int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), kWatchMask);
    if (wd < 0) return false;
    std::lock_guard lock(mu);
    // Adding a folder that is already watched gives back the same descriptor, so a repeated walk
    // overwrites its entry here.
    path_of_wd[wd] = folder;
    return true;
  }

  // Watches `folder` and the folders below it. With `report`, every entry found is
  // delivered as created: it may have appeared before its folder was watched.
  Status add_tree(const fs::path& folder, bool report) {
    if (skipped(folder)) return {};
    // The watch goes in before the listing, so an entry made in between is not missed; with
    // `report` it can then be delivered twice.
    if (!add_one(folder)) return fail(errno_text("cannot watch", folder));
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path child = it->path();
      if (report) deliver(Event{EventKind::create(), {child}, std::nullopt});
      std::error_code type_ec;
      // is_directory follows links, hence the second test. A subfolder that fails, perhaps already
      // gone, does not fail the walk.
      if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) (void)add_tree(child, report);
    }
    return {};
  }

  // A watch stays with its folder when that moves, so without this a folder moved out of the tree
  // would keep reporting under its old path.
  void forget_tree(const fs::path& folder) {
    std::lock_guard lock(mu);
    for (auto it = path_of_wd.begin(); it != path_of_wd.end();) {
      if (is_below_or_same(it->second, folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = path_of_wd.erase(it);
      } else {
        ++it;
      }
    }
  }

  void rename_tree(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mu);
    // Renaming `/r/a` to `/r/b` gives a cut of 4: `/r/a/x` becomes `/r/b` plus `/x`. The kernel's
    // watches need no change.
    const std::size_t cut = from.native().size();
    for (auto& [wd, path] : path_of_wd) {
      if (is_below_or_same(path, from)) path = fs::path(to.native() + path.native().substr(cut));
    }
  }

  std::optional<fs::path> path_for(const inotify_event& e) {
    std::lock_guard lock(mu);
    auto it = path_of_wd.find(e.wd);
    if (it == path_of_wd.end()) return std::nullopt;
    if (e.len == 0 || e.name[0] == '\0') return it->second;
    return it->second / e.name;
  }

  // A folder below a root that the filter leaves unwatched.
  bool skipped(const fs::path& folder) {
    std::lock_guard lock(mu);
    if (!skip) return false;
    for (const auto& r : roots)
      if (r == folder) return false;
    // The filter runs with mu held, so it must not call back into this Watcher.
    return skip(folder);
  }

  bool is_root(const fs::path& path) {
    std::lock_guard lock(mu);
    for (const auto& r : roots)
      if (r == path) return true;
    return false;
  }

  void on_overflow() {
    // Events were lost, folders among them: watch whatever exists now and say so.
    std::vector<fs::path> copy;
    {
      // add_tree locks mu itself and the mutex is not recursive, so the roots are copied and the
      // lock released first.
      std::lock_guard lock(mu);
      copy = roots;
    }
    for (const auto& r : copy) (void)add_tree(r, false);
    deliver(Event{EventKind::other(), {}, std::nullopt});
  }

  void handle(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) return on_overflow();
    if (e.mask & IN_IGNORED) {
      std::lock_guard lock(mu);
      path_of_wd.erase(e.wd);
      return;
    }
    auto path = path_for(e);
    if (!path) return;
    if (e.mask & IN_DELETE_SELF) {
      // A folder below a root is reported as removed by its parent's watch; a root has no such
      // watch to rely on.
      if (is_root(*path)) deliver(Event{EventKind::remove(), {*path}, std::nullopt});
      return;
    }
    auto kind = kind_of(e.mask);
    if (!kind) return;
    std::optional<std::uint64_t> tracker;
    if (e.mask & (IN_MOVED_FROM | IN_MOVED_TO)) tracker = e.cookie;
    // Delivered before the walk below, so a new folder is reported ahead of what it holds.
    deliver(Event{*kind, {*path}, tracker});
    if (!(e.mask & IN_ISDIR)) return;
    if (e.mask & IN_CREATE) {
      (void)add_tree(*path, true);
    } else if (e.mask & IN_MOVED_FROM) {
      moved_away[e.cookie] = *path;
    } else if (e.mask & IN_MOVED_TO) {
      // A known cookie means a rename inside the tree. Otherwise the first half was not seen or
      // its wait had run out, and the folder is walked as new.
      auto it = moved_away.find(e.cookie);
      if (it != moved_away.end()) {
        rename_tree(it->second, *path);
        moved_away.erase(it);
      } else {
        (void)add_tree(*path, true);
      }
    }
  }

  void settle_moved_away() {
    for (const auto& [cookie, folder] : moved_away) forget_tree(folder);
    moved_away.clear();
  }

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      // The wait restarts with each batch of records, so a move settles only after 20 ms without
      // any.
      int timeout = moved_away.empty() ? -1 : kMovePairingMillis;
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        callback(fail(std::string("poll failed: ") + std::strerror(errno)));
        return;
      }
      if (fds[1].revents) return;
      if (n == 0) {
        settle_moved_away();
        continue;
      }
      ssize_t got = ::read(inotify_fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback(fail(std::string("reading inotify failed: ") + std::strerror(errno)));
        return;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        handle(*e);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Callback callback) {
  auto state = std::make_unique<State>();
  state->callback = std::move(callback);
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return fail(std::string("inotify_init1 failed: ") + std::strerror(errno));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return fail(std::string("eventfd failed: ") + std::strerror(errno));
  // The State stays at this heap address when its unique_ptr moves, so the thread can keep the raw
  // pointer. Both descriptors are set before the thread starts.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The write wakes poll, and the join must finish before state_ is destroyed, since run works on
// it. Not to be called from the callback, where the thread would join itself.
Watcher::~Watcher() {
  std::uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
}

void Watcher::skip_folders(FolderFilter skip) {
  std::lock_guard lock(state_->mu);
  state_->skip = std::move(skip);
}

Status Watcher::watch_recursive(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec)))
    return fail("cannot watch " + root.string() + ": not a folder");
  fs::path absolute = fs::absolute(root, ec).lexically_normal();
  // `/data/` has an empty file name and becomes `/data`, the form the prefix and root comparisons
  // need.
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  {
    std::lock_guard lock(state_->mu);
    state_->roots.push_back(absolute);
  }
  return state_->add_tree(absolute, false);
}

}  // namespace tarv::fsnotify
