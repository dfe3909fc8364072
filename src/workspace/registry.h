// The per-user list of the folders that are spaces on this device,
// `spaces-registry.json` in the main data directory, in the order they were added.
// Entries are never changed or removed; add_space is the only writer.
//
// A registry that exists but cannot be read or parsed is never overwritten: load gives
// an empty registry to readers, but add_space refuses and leaves the file as it is, since
// writing back would drop every entry the damaged file held. Paths are compared exactly
// (Linux file systems tell case apart, and "\" is an ordinary name character), so a
// distinct folder always gets its own entry. Writes are atomic replacements.
// Threads: any thread; add_space takes no lock, so its callers must run it one at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"
#include "platform/util/time.h"  // utc_timestamp_now, the registry's `mounted_at`

namespace tarv::workspace {

inline constexpr char kRegistryFileName[] = "spaces-registry.json";

struct MountEntry {
  std::string path;        // exactly as the caller gave it
  std::string mounted_at;  // utc_timestamp_now at registration
  bool operator==(const MountEntry&) const = default;
};

struct SpacesRegistry {
  std::vector<MountEntry> mounted;
  bool operator==(const SpacesRegistry&) const = default;

  // Never fails: a missing, unreadable or unusable file gives an empty registry.
  static SpacesRegistry load(const std::filesystem::path& data_dir);
  // As load, but says why a file that exists could not be used.
  static Result<SpacesRegistry> load_strict(const std::filesystem::path& data_dir);
  static Result<SpacesRegistry> parse(std::string_view text);
  std::string to_json_text() const;

  // Ensures the space's `.tarv/states` (failures ignored), then appends the path unless
  // an entry holds exactly the same text. Errors: "Failed to create app data dir: ...",
  // "Failed to serialize registry: ...", "Failed to write registry: ...", and the refusal
  // for a registry that exists but cannot be read or parsed.
  static Status add_space(const std::filesystem::path& data_dir, std::string_view space_path);
};

}  // namespace tarv::workspace
