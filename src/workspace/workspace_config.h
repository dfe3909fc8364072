// A space's configuration, `.tarv/workspace.json`: its identity (id, name, icon,
// creation time, owner) and, once shared, the `SyncConfig` section with the member
// devices and the devices a user consented to. The file's presence is what makes a
// folder a space.
//
// load reads strictly (a repeated key, a wrong type or trailing text makes the file
// unusable; unknown keys are ignored), never writes and takes no lock. save writes the
// members in their fixed order by atomic replacement, so a reader never meets a
// half-written file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::workspace {

inline constexpr char kWorkspaceConfigFileName[] = "workspace.json";

struct SyncConfig {
  bool enabled = false;
  std::string origin_device_id;
  std::string paired_at;
  std::vector<std::string> trusted_peers;    // endpoint ids of the space's members
  std::vector<std::string> pending_consent;  // endpoint ids a user has authorised
  bool operator==(const SyncConfig&) const = default;
};

struct WorkspaceConfig {
  std::string id;
  std::string name;
  std::string icon;
  std::string created_at;
  std::string owner_user_id = "unknown";
  std::string owner_label = "Unknown";
  std::optional<SyncConfig> sync;
  bool operator==(const WorkspaceConfig&) const = default;

  // <root>/.tarv/workspace.json
  static std::filesystem::path path_in(const std::filesystem::path& space_root);

  // "Failed to read <path>: <os error>" or "Failed to parse <path>: <reader's error>".
  static Result<WorkspaceConfig> load(const std::filesystem::path& space_root);
  static Result<WorkspaceConfig> parse(std::string_view text);

  // Pretty JSON, members id, name, icon, created_at, owner_user_id, owner_label, then
  // `sync` only when there is a section; no final line break.
  std::string to_json_text() const;
  // Creates `.tarv` when missing and replaces the file atomically.
  Status save(const std::filesystem::path& space_root) const;
};

// True when <folder>/.tarv holds an entry named workspace.json, of any kind (links
// followed); false on any failure. The file is not opened.
bool is_space_dir(const std::filesystem::path& folder);

}  // namespace tarv::workspace
