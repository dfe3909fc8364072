/*
 * Resolves the folders of a receive round to open handles, with a map from parent path to handle
 * so that files of one folder share a slot. The per-file vectors run parallel to batch.files, and
 * space_root runs parallel to held. A file that ends with folder -1 and no message has passed the
 * check but found no handle.
 */
#include "sync/manager/file_sync/round_places.h"

#include <unordered_map>

#include "crdt/persist.h"
#include "platform/fs/beneath.h"
#include "paths/path_guard.h"

namespace tarv::sync::manager::file_sync::handshake {

RoundPlaces RoundPlaces::find(const std::filesystem::path& root, const ReceiveBatch& batch) {
  RoundPlaces out;
  out.refused.resize(batch.files.size());
  out.failed.resize(batch.files.size());
  out.folder.assign(batch.files.size(), -1);
  auto top = fs::Folder::open(root);
  std::unordered_map<std::string, int> held_for;  // parent folder -> index into `held`
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const std::string& rel = batch.files[i].rel;
    const std::string parent = parent_of(rel);
    if (auto known = held_for.find(parent); known != held_for.end()) {
      out.folder[i] = known->second;
      continue;
    }
    // Checked (and made) for each file until its folder is held: a refusal names its file.
    auto checked = paths::path_guard::join_for_write(root, rel, true);
    if (!checked) {
      if (checked.error().blocked_on_disk())
        out.refused[i] = checked.error().text();
      else
        out.failed[i] = checked.error().text();
      // Nothing is cached for a failed folder, so the next file in it is checked again and gets
      // its own message.
      continue;
    }
    std::optional<fs::Folder> opened;
    if (!top) continue;
    // The root gets a second handle of its own, since this one is moved into held while top still
    // serves later folders.
    if (parent.empty()) {
      if (auto again = fs::Folder::open(root)) opened.emplace(std::move(*again));
    } else if (auto below = top->open_beneath(parent)) {
      opened.emplace(std::move(*below));
    }
    if (!opened) continue;
    out.held.push_back(std::move(*opened));
    out.space_root.push_back(crdt::actor::space_root_of(batch.files[i].full));
    const int slot = static_cast<int>(out.held.size()) - 1;
    held_for.emplace(parent, slot);
    out.folder[i] = slot;
  }
  return out;
}

// "a/b/c.txt" gives "a/b" and "c.txt" gives ""; the last component is left out.
std::string RoundPlaces::parent_of(std::string_view rel) {
  auto parts = fs::path_components(rel);
  std::string out;
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    if (!out.empty()) out += '/';
    out += parts[k];
  }
  return out;
}

std::string RoundPlaces::name_of(std::string_view rel) {
  auto parts = fs::path_components(rel);
  return parts.empty() ? std::string() : std::string(parts.back());
}

}  // namespace tarv::sync::manager::file_sync::handshake
