/*
 * Turns a workspace event into one line of text, with the stream operator going through the same
 * function so both forms always agree.
 */
#include "watcher/workspace_event.h"

#include <ostream>

namespace tarv::watcher {

// The visitor has one overload per kind and no catch-all, so a kind added to the variant fails to
// compile here until it is given its text.
std::string describe(const WorkspaceEvent& event) {
  struct Visitor {
    std::string operator()(const WorkspaceEvent::Created& e) const { return "created " + e.path.string(); }
    std::string operator()(const WorkspaceEvent::Modified& e) const { return "modified " + e.path.string(); }
    std::string operator()(const WorkspaceEvent::Deleted& e) const { return "deleted " + e.path.string(); }
    std::string operator()(const WorkspaceEvent::Renamed& e) const {
      return "renamed " + e.from.string() + " -> " + e.to.string();
    }
    std::string operator()(const WorkspaceEvent::TrashChanged&) const { return "trash changed"; }
  };
  return std::visit(Visitor{}, event.variant);
}

std::ostream& operator<<(std::ostream& out, const WorkspaceEvent& event) { return out << describe(event); }

}  // namespace tarv::watcher
