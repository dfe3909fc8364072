/*
 * Converts a space's configuration between its JSON file and WorkspaceConfig, and tells whether a
 * folder has that file. load reads the bytes, checks that they are UTF-8 and leaves the rest to
 * parse, which hands the `sync` section to read_sync; save goes the other way through
 * to_json_text. path_in gives load and save the same location. Nothing is shared between calls,
 * and a failed parse returns its error without a partial configuration.
 */
#include "workspace/workspace_config.h"

#include <sys/stat.h>

#include <system_error>

#include "paths/space_names.h"
#include "paths/unicode_text.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"

namespace tarv::workspace {
namespace {

using json::Json;

// When the key gives no value, `out` keeps what it held, here the member's default: a file without
// `owner_label` parses to "Unknown", and the next save writes that out.
Status read_optional_text(const Json& object, std::string_view key, std::string& out) {
  auto value = json::get_optional_string(object, key);
  if (!value) return std::unexpected(value.error());
  if (*value) out = std::move(**value);
  return {};
}

Result<SyncConfig> read_sync(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected struct SyncConfig");
  SyncConfig sync;
  auto enabled = json::get_bool(value, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  auto origin = json::get_string(value, "origin_device_id");
  if (!origin) return std::unexpected(origin.error());
  auto paired = json::get_string(value, "paired_at");
  if (!paired) return std::unexpected(paired.error());
  auto trusted = json::get_string_list(value, "trusted_peers");
  if (!trusted) return std::unexpected(trusted.error());
  sync.enabled = *enabled;
  sync.origin_device_id = std::move(*origin);
  sync.paired_at = std::move(*paired);
  sync.trusted_peers = std::move(*trusted);
  // Only a missing key is excused, and leaves the list empty. A key that is present goes to
  // get_string_list whatever its type, and an error there refuses the whole section.
  if (value.contains("pending_consent")) {
    auto consent = json::get_string_list(value, "pending_consent");
    if (!consent) return std::unexpected(consent.error());
    sync.pending_consent = std::move(*consent);
  }
  return sync;
}

}  // namespace

std::filesystem::path WorkspaceConfig::path_in(const std::filesystem::path& root) {
  return root / paths::kTarvDirName / kWorkspaceConfigFileName;
}

Result<WorkspaceConfig> WorkspaceConfig::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  const Json& top = *value;
  if (!top.is_object()) return fail("invalid type: " + json::type_name(top) + ", expected struct WorkspaceConfig");
  WorkspaceConfig config;
  // The pointers lead into the local `config`, so each text lands in its member directly. The
  // order here decides which fault is reported: with both `name` and `icon` missing, the error is
  // about `name`.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &config.id},
                            {"name", &config.name},
                            {"icon", &config.icon},
                            {"created_at", &config.created_at}}) {
    auto text_value = json::get_string(top, key);
    if (!text_value) return std::unexpected(text_value.error());
    *field = std::move(*text_value);
  }
  if (auto ok = read_optional_text(top, "owner_user_id", config.owner_user_id); !ok) return std::unexpected(ok.error());
  if (auto ok = read_optional_text(top, "owner_label", config.owner_label); !ok) return std::unexpected(ok.error());
  // Absent and null both mean no section. An empty object does not: it reaches read_sync and fails
  // for want of `enabled`.
  if (auto it = top.find("sync"); it != top.end() && !it->is_null()) {
    auto sync = read_sync(*it);
    if (!sync) return fail(sync.error() + " for field `sync`");
    config.sync = std::move(*sync);
  }
  return config;
}

Result<WorkspaceConfig> WorkspaceConfig::load(const std::filesystem::path& root) {
  const auto path = path_in(root);
  auto bytes = fs::read_whole_file(path);
  if (!bytes) return fail("Failed to read " + path.string() + ": " + bytes.error().message());
  // Bad encoding is reported as a failed read, not as a failed parse, and the parser never sees
  // such bytes.
  if (!paths::unicode::is_valid_utf8(*bytes))
    return fail("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
  auto config = parse(*bytes);
  if (!config) return fail("Failed to parse " + path.string() + ": " + config.error());
  return config;
}

// Only the members held in the struct are written, so an unknown key that parse ignored is gone
// after a load and save. `pending_consent` is written even when empty.
std::string WorkspaceConfig::to_json_text() const {
  Json top = Json::object();
  top["id"] = id;
  top["name"] = name;
  top["icon"] = icon;
  top["created_at"] = created_at;
  top["owner_user_id"] = owner_user_id;
  top["owner_label"] = owner_label;
  if (sync) {
    Json section = Json::object();
    section["enabled"] = sync->enabled;
    section["origin_device_id"] = sync->origin_device_id;
    section["paired_at"] = sync->paired_at;
    section["trusted_peers"] = sync->trusted_peers;
    section["pending_consent"] = sync->pending_consent;
    top["sync"] = std::move(section);
  }
  return json::to_pretty(top);
}

Status WorkspaceConfig::save(const std::filesystem::path& root) const {
  const auto path = path_in(root);
  std::error_code ec;
  // A folder that exists already is no error here, and a missing `root` is created along with
  // `.tarv`.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("Failed to create " + path.parent_path().string() + ": " + ec.message());
  return fs::atomic_write(path, to_json_text());
}

// Builds the same path as path_in, and the two must stay alike, or save would make spaces this
// does not recognise. A file that load would refuse still counts, so true does not promise a
// usable configuration.
bool is_space_dir(const std::filesystem::path& folder) {
  struct stat st;
  return ::stat((folder / paths::kTarvDirName / kWorkspaceConfigFileName).c_str(), &st) == 0;
}

}  // namespace tarv::workspace
