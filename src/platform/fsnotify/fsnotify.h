// File-system notifications over inotify, with recursive watches.
//
// Contract: a Watcher owns one inotify instance and one thread of its own, which calls the
// callback once per event, in the order the kernel reports them. Folders that appear below
// a watched root (created, or moved in whole) are watched as they appear, and what they
// already hold is reported as created. The two halves of a rename carry the kernel's
// cookie as `tracker`, so a consumer can pair them; a folder renamed inside the tree keeps
// its watches under its new name. Symbolic links are never followed. A queue overflow is
// reported as an `Other` event without paths: something changed, look again.
// Destroying the Watcher stops the thread (after the callback in progress returns) and
// then destroys the callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/util/result.h"

namespace tarv::fsnotify {

enum class Kind { Any, Access, Create, Modify, Remove, Other };
enum class AccessKind { Any, Read, Open, Close, Other };
enum class AccessMode { Any, Execute, Read, Write, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };
enum class RenameMode { Any, To, From, Both, Other };

struct EventKind {
  Kind kind = Kind::Any;
  AccessKind access = AccessKind::Any;  // for Kind::Access
  AccessMode mode = AccessMode::Any;    // for AccessKind::Open and AccessKind::Close
  ModifyKind modify = ModifyKind::Any;  // for Kind::Modify
  RenameMode rename = RenameMode::Any;  // for ModifyKind::Name

  static EventKind create() { return {Kind::Create}; }
  static EventKind remove() { return {Kind::Remove}; }
  static EventKind other() { return {Kind::Other}; }
  static EventKind modify_of(ModifyKind m) { return {Kind::Modify, {}, {}, m}; }
  static EventKind rename_of(RenameMode r) { return {Kind::Modify, {}, {}, ModifyKind::Name, r}; }
  static EventKind access_of(AccessKind a, AccessMode m = AccessMode::Any) {
    return {Kind::Access, a, m};
  }
  bool is_close_after_write() const {
    return kind == Kind::Access && access == AccessKind::Close && mode == AccessMode::Write;
  }
  bool operator==(const EventKind&) const = default;
};

struct Event {
  EventKind kind;
  std::vector<std::filesystem::path> paths;  // absolute
  std::optional<std::uint64_t> tracker;      // ties the halves of one rename together
};

using Callback = std::function<void(Result<Event>)>;

class Watcher {
 public:
  // Starts the notification thread; nothing is watched yet.
  static Result<std::unique_ptr<Watcher>> create(Callback callback);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches `root` and every folder below it. `root` must be an existing folder.
  Status watch_recursive(const std::filesystem::path& root);

  // Folders below a root for which `skip` answers true (given their absolute path) are
  // not watched, nor anything below them, now or when they appear later: what happens in
  // them is never reported and costs neither the kernel nor this thread anything. The
  // creation or removal of such a folder itself is still reported by its parent's watch.
  // Set it before watch_recursive.
  using FolderFilter = std::function<bool(const std::filesystem::path&)>;
  void skip_folders(FolderFilter skip);

  struct State;

 private:
  explicit Watcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarv::fsnotify
