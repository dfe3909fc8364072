/*
 * Brings extension folders into the one place under the application's data folder, in two passes.
 * The first renames whole folders out of the older locations; the second looks at what is then in
 * place, including what the first pass just brought, so their order matters. Both work by rename
 * alone and skip an entry when a step fails.
 */
#include "cli/migrate.h"

#include <algorithm>
#include <vector>

#include "paths/app_paths.h"
#include "platform/log/log.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;

// Bounds the entries examined per folder, files and links included, not just the subfolders
// returned.
constexpr std::size_t kMaxEntries = 100000;

// Returns a finished list instead of a live iterator, so callers can rename the listed folders
// while looping. A missing or unreadable folder gives an empty list, and a symlink to a folder is
// left out.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (std::size_t n = 0; !ec && it != end && n < kMaxEntries; it.increment(ec), ++n) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) out.push_back(it->path());
  }
  return out;
}

bool has(const fs::path& dir, const char* name) {
  std::error_code ec;
  return fs::exists(dir / name, ec);
}

// A name under `dir` that nothing has yet: base, base.1, base.2, ...
fs::path free_name(const fs::path& dir, const std::string& base) {
  std::error_code ec;
  for (int i = 0; i < 1000; ++i) {
    fs::path p = dir / (i == 0 ? base : base + "." + std::to_string(i));
    if (!fs::exists(p, ec)) return p;
  }
  return dir / (base + ".last");
}

}  // namespace

void migrate_extension_folders(const fs::path& data_home) {
  const fs::path app = data_home / paths::kApplicationIdentifier;
  const fs::path current = app / "extensions";
  const fs::path older[] = {data_home / "tarv" / "extensions", app / "tarv" / "extensions"};
  std::error_code ec;
  for (const auto& old : older) {
    // If the identifier makes an old location equal to the current one, there is nothing to move.
    if (old == current || !fs::is_directory(old, ec)) continue;
    for (const auto& entry : subfolders(old)) {
      fs::path target = current / entry.filename();
      if (fs::exists(target, ec)) continue;
      fs::create_directories(current, ec);
      fs::rename(entry, target, ec);
      if (!ec) log::info("[CLI] moved an extension folder", {{"op", "extension_folder_moved"}, {"from", entry}});
    }
  }
  // An extension folder that holds its extension one level down is lifted to its place.
  for (const auto& entry : subfolders(current)) {
    if (has(entry, "manifest.json") || has(entry, "package.json")) continue;
    std::vector<fs::path> inner;
    for (const auto& sub : subfolders(entry))
      if (has(sub, "manifest.json")) inner.push_back(sub);
    if (inner.empty()) continue;
    // Directory order is unspecified, so sorting makes the choice repeatable: of 1.0 and 1.1, the
    // last, 1.1, is lifted.
    std::sort(inner.begin(), inner.end());
    const fs::path chosen = inner.back();
    const std::string name = entry.filename().string();
    // The extension's final name is still taken by its parent, hence three renames: foo/1.1 to
    // foo.migrating, foo to extensions-kept/foo, then foo.migrating to foo.
    const fs::path staging = current / (name + ".migrating");
    if (fs::exists(staging, ec)) continue;  // left by an interrupted run: not ours to remove
    fs::rename(chosen, staging, ec);
    if (ec) continue;
    // What stays in the old folder (other versions, the user's files) is kept, not removed.
    const fs::path kept_dir = app / "extensions-kept";
    fs::create_directories(kept_dir, ec);
    const fs::path kept = free_name(kept_dir, name);
    fs::rename(entry, kept, ec);
    // The parent could not be set aside, so the chosen folder goes back inside it and the layout
    // is as before.
    if (ec) {
      std::error_code back;
      fs::rename(staging, chosen, back);
      continue;
    }
    fs::rename(staging, entry, ec);
    log::info("[CLI] lifted a nested extension folder",
              {{"op", "extension_folder_flattened"}, {"name", name}, {"kept", kept}});
  }
}

}  // namespace tarv::cli
