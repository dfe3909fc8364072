// WorkspaceEvent: one change in a space's folder, as local change detection reports it.
// There are no folder events: a folder's arrival, removal or move shows up as the events
// of the files inside it. Paths are relative to the space root.
//
// The events of one space travel over one bounded channel of 256 slots from the watcher
// engine to the local watcher, its one receiver; a full channel makes the sender wait,
// nothing is dropped, and the order of sending is the order of arrival.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <variant>

#include "platform/async/channel.h"

namespace tarv::watcher {

struct WorkspaceEvent {
  struct Created {
    std::filesystem::path path;
    bool operator==(const Created&) const = default;
  };
  struct Modified {
    std::filesystem::path path;
    bool operator==(const Modified&) const = default;
  };
  struct Deleted {
    std::filesystem::path path;
    bool operator==(const Deleted&) const = default;
  };
  struct Renamed {
    std::filesystem::path from;
    std::filesystem::path to;
    bool operator==(const Renamed&) const = default;
  };
  struct TrashChanged {
    bool operator==(const TrashChanged&) const = default;
  };
  using Variant = std::variant<Created, Modified, Deleted, Renamed, TrashChanged>;

  template <class Kind>
    requires std::is_constructible_v<Variant, Kind>
  WorkspaceEvent(Kind k) : variant(std::move(k)) {}  // NOLINT: implicit, like the variant

  template <class Kind>
  const Kind* get_if() const { return std::get_if<Kind>(&variant); }
  bool operator==(const WorkspaceEvent&) const = default;

  Variant variant;
};

// Readable form for logs and test failures: "created a.md", "renamed a.md -> b.md".
std::string describe(const WorkspaceEvent& event);
std::ostream& operator<<(std::ostream& out, const WorkspaceEvent& event);

inline constexpr std::size_t kWorkspaceEventSlots = 256;
using WorkspaceEventSender = async::BoundedSender<WorkspaceEvent>;
using WorkspaceEventReceiver = async::BoundedReceiver<WorkspaceEvent>;

inline std::pair<WorkspaceEventSender, WorkspaceEventReceiver> workspace_event_channel() {
  return async::bounded<WorkspaceEvent>(kWorkspaceEventSlots);
}

}  // namespace tarv::watcher
