/*
 * Moves extension folders from two older places into the current one, then flattens those nested a
 * level too deep. It works by renames within the data directory, and a name already in use is left
 * alone, so a second run finds little or nothing to do. Flattening comes last so that it also
 * covers folders just moved.
 */
#include "core/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "paths/app_paths.h"
#include "platform/log/log.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself, not at what a link points to, so a link to a folder is not a folder
// here and is never moved or flattened.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && !ec;
}

bool taken(const fs::path& p) {
  std::error_code ec;
  // Anything but a plain "not there" (a read error too) counts as taken.
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// Collects the paths first, so the callers' renames do not disturb a running iteration. An error
// ends the list early with what was gathered, and at most 100000 entries are taken.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (std::size_t n = 0; !ec && it != fs::directory_iterator() && n < 100000; it.increment(ec), ++n)
    out.push_back(it->path());
  return out;
}

// A free name beside `p` for what a flattening leaves over.
std::optional<fs::path> leftover_name(const fs::path& p) {
  const auto base = p.filename().string() + ".migration-leftover";
  for (int n = 1; n <= 1000; ++n) {
    auto candidate = p.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

// Handles an entry that has no manifest of its own but holds subfolders that do.
void flatten(const fs::path& current) {
  for (const auto& entry : entries_of(current)) {
    if (!is_dir(entry) || taken(entry / "manifest.json") || taken(entry / "package.json")) continue;
    if (entry.filename().string().find(".migration-leftover") != std::string::npos) continue;  // set aside before
    std::vector<fs::path> nested;
    for (const auto& sub : entries_of(entry))
      if (is_dir(sub) && taken(sub / "manifest.json")) nested.push_back(sub);
    if (nested.empty()) continue;
    // The last in path order is chosen: of 1.0.0 and 1.1.0, the second becomes the extension and
    // the first stays in the folder set aside.
    std::sort(nested.begin(), nested.end());
    const auto chosen = nested.back();
    const auto staging = current / (entry.filename().string() + ".migrating");
    // Something of that name is not ours to remove.
    if (taken(staging)) continue;
    auto aside = leftover_name(entry);
    if (!aside) continue;
    std::error_code ec;
    // The chosen folder must leave its parent before the parent is renamed, and the parent must
    // give up its name before the chosen folder can take it.
    fs::rename(chosen, staging, ec);
    if (ec) continue;
    fs::rename(entry, *aside, ec);
    if (ec) {
      fs::rename(staging, chosen, ec);  // put it back as it was
      continue;
    }
    fs::rename(staging, entry, ec);
    log::info("[CORE] flattened a nested extension folder",
              {{"op", "extension_folder_flattened"}, {"extension", entry.filename().string()},
               {"kept", aside->string()}, {"moved", !ec}});
    // What else the old folder held stays in `aside`: nothing was deleted.
    std::error_code empty_ec;
    if (fs::is_empty(*aside, empty_ec) && !empty_ec) fs::remove(*aside, empty_ec);
  }
}

}  // namespace

void migrate_extension_folders(const fs::path& xdg) {
  const auto current = xdg / paths::kApplicationIdentifier / "extensions";
  const fs::path older[] = {xdg / "tarv" / "extensions", xdg / paths::kApplicationIdentifier / "tarv" / "extensions"};
  for (const auto& old : older) {
    if (old == current || !is_dir(old)) continue;
    for (const auto& entry : entries_of(old)) {
      if (!is_dir(entry)) continue;
      const auto target = current / entry.filename();
      if (taken(target)) continue;
      std::error_code ec;
      fs::create_directories(current, ec);
      fs::rename(entry, target, ec);
      if (!ec)
        log::info("[CORE] moved an extension folder to its current place",
                  {{"op", "extension_folder_moved"}, {"from", entry.string()}, {"to", target.string()}});
    }
  }
  if (is_dir(current)) flatten(current);
}

void migrate_extension_folders_at_start() {
  if (std::getenv("TARV_DATA_DIR")) return;
  if (auto xdg = paths::platform_data_dir()) migrate_extension_folders(*xdg);
}

}  // namespace tarv::core
