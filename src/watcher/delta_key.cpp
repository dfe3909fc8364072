/*
 * Turns a key into flat text and back: an optional relay mark, the kind's marker, then the path,
 * read off in the order they were written. One table serves both directions, so a marker changed
 * there changes for writing and parsing alike.
 */
#include "watcher/delta_key.h"

#include <array>
#include <utility>

namespace tarv::watcher {
namespace {

using Kind = DeltaKey::Kind;

constexpr std::string_view kRelay = "__relay__";

constexpr std::array<std::pair<Kind, std::string_view>, 10> kMarkers = {{
    {Kind::FileCreated, "__file_created__"},
    {Kind::FileUpdate, "__file_update__"},
    {Kind::FileDeleted, "__file_deleted__"},
    {Kind::FileRenamed, "__file_renamed__"},
    {Kind::FolderCreated, "__folder_created__"},
    {Kind::FolderRenamed, "__folder_renamed__"},
    {Kind::FolderDeleted, "__folder_deleted__"},
    {Kind::Awareness, "__awareness__"},
    {Kind::OpaqueUpdate, "__opaque_update__"},
    {Kind::Unknown, "__unknown__"},
}};

std::string_view marker(Kind kind) {
  for (const auto& [k, m] : kMarkers)
    if (k == kind) return m;
  // Edit has no table entry and ends here, which leaves its text as the path alone.
  return {};
}

}  // namespace

std::string DeltaKey::text() const {
  std::string out;
  if (relayed) out += kRelay;
  out += marker(kind);
  out += path;
  return out;
}

std::optional<DeltaKey> DeltaKey::parse(std::string_view key) {
  DeltaKey parsed;
  if (key.starts_with(kRelay)) {
    parsed.relayed = true;
    key.remove_prefix(kRelay.size());
    if (key.starts_with(kRelay)) return std::nullopt;
  }
  // No marker is a prefix of another, so the table's order does not affect the match.
  for (const auto& [kind, m] : kMarkers) {
    if (!key.starts_with(m)) continue;
    if (kind == Kind::Unknown && !parsed.relayed) return std::nullopt;
    parsed.kind = kind;
    parsed.path = std::string(key.substr(m.size()));
    return parsed;
  }
  // Reached when no marker matched, so the kind stays Edit; a bare "__relay__" passes with an
  // empty path.
  if (key.empty() && !parsed.relayed) return std::nullopt;
  parsed.path = std::string(key);
  return parsed;
}

bool DeltaKey::structural_kind() const {
  switch (kind) {
    case Kind::FileCreated:
    case Kind::FileDeleted:
    case Kind::FileRenamed:
    case Kind::FolderCreated:
    case Kind::FolderRenamed:
    case Kind::FolderDeleted: return true;
    // A kind added to the enum counts as not structural until it is listed above.
    default: return false;
  }
}

}  // namespace tarv::watcher
