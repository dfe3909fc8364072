/*
 * Stores the list of mounted spaces as one JSON file in the app's data folder and turns it into
 * typed entries and back. Reading runs from file bytes through a UTF-8 check and a strict parse; a
 * missing file counts as an empty list, while an unusable one is an error. Adding a space is a
 * read-modify-write that relies on this difference, so that a damaged registry is never replaced
 * by a nearly empty one.
 */
#include "workspace/registry.h"

#include <system_error>

#include "paths/unicode_text.h"
#include "platform/fs/atomic.h"
#include "platform/fs/durable.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"
#include "workspace/manifest.h"

namespace tarv::workspace {
namespace {

using json::Json;

Result<MountEntry> read_entry(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected struct MountEntry");
  auto path = json::get_string(value, "path");
  if (!path) return std::unexpected(path.error());
  auto mounted_at = json::get_string(value, "mounted_at");
  if (!mounted_at) return std::unexpected(mounted_at.error());
  return MountEntry{std::move(*path), std::move(*mounted_at)};
}

}  // namespace

// One bad element fails the whole text: with two good entries and a third lacking "path", the
// caller gets the error and not a list of two, which a later save would make permanent.
Result<SpacesRegistry> SpacesRegistry::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  auto list = json::get_array(*value, "mounted");
  if (!list) return std::unexpected(list.error());
  SpacesRegistry registry;
  for (const auto& element : **list) {
    auto entry = read_entry(element);
    if (!entry) return std::unexpected(entry.error());
    registry.mounted.push_back(std::move(*entry));
  }
  return registry;
}

Result<SpacesRegistry> SpacesRegistry::load_strict(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kRegistryFileName;
  auto bytes = fs::read_whole_file(path);
  // ENOTDIR: a parent is not a folder, so there is no registry to lose either.
  if (!bytes && (bytes.error() == std::errc::no_such_file_or_directory || bytes.error() == std::errc::not_a_directory))
    return SpacesRegistry{};
  if (!bytes) return fail("could not read " + path.string() + ": " + bytes.error().message());
  if (!paths::unicode::is_valid_utf8(*bytes))
    return fail("could not read " + path.string() + ": stream did not contain valid UTF-8");
  auto registry = parse(*bytes);
  if (!registry) return fail("could not parse " + path.string() + ": " + registry.error());
  return registry;
}

// Turns every failure into an empty registry, so the result suits reading only; saving it back
// could wipe a list that was merely unreadable. Writers start from load_strict.
SpacesRegistry SpacesRegistry::load(const std::filesystem::path& data_dir) {
  return load_strict(data_dir).value_or(SpacesRegistry{});
}

std::string SpacesRegistry::to_json_text() const {
  Json list = Json::array();
  for (const auto& entry : mounted) {
    Json item = Json::object();
    item["path"] = entry.path;
    item["mounted_at"] = entry.mounted_at;
    list.push_back(std::move(item));
  }
  Json top = Json::object();
  top["mounted"] = std::move(list);
  return json::to_pretty(top);
}

Status SpacesRegistry::add_space(const std::filesystem::path& data_dir, std::string_view space_path) {
  auto registry = load_strict(data_dir);
  (void)ensure_states_dir(std::filesystem::path(std::string(space_path)));
  if (!registry)
    return fail("The spaces registry exists but is unusable (" + registry.error() +
                "); it was left as it is and the space was not registered");

  // Paths are compared as exact text, so "/a/b" and "/a/b/" are two entries. A path already listed
  // keeps its first mounted_at, and the file is not rewritten.
  for (const auto& entry : registry->mounted)
    if (entry.path == space_path) return {};
  registry->mounted.push_back(MountEntry{std::string(space_path), utc_timestamp_now()});

  // On a first run the data folder may not exist yet, since load_strict accepts that as an empty
  // registry.
  if (auto made = fs::create_private_folders(data_dir); !made)
    return fail("Failed to create app data dir: " + made.error());
  const std::string text = registry->to_json_text();
  auto written = fs::atomic_write(data_dir / kRegistryFileName, text);
  if (!written) return fail("Failed to write registry: " + written.error());
  return {};
}

}  // namespace tarv::workspace
