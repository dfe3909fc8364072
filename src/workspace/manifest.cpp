#include "workspace/manifest.h"

namespace tarv {

std::string ManifestUnreadable::into_io_error() const {
  return "space-manifest.json exists but could not be read after " + std::to_string(attempts) +
         " attempts: " + last_error;
}

std::filesystem::path tarv_dir(const std::filesystem::path& root) { return root / kTarvDirName; }
std::filesystem::path states_dir(const std::filesystem::path& root) { return tarv_dir(root) / kStatesDirName; }
std::filesystem::path SpaceManifest::path_in(const std::filesystem::path& root) {
  return tarv_dir(root) / kManifestFileName;
}

std::expected<std::optional<SpaceManifest>, ManifestUnreadable> SpaceManifest::load(
    const std::filesystem::path&) {
  return std::optional<SpaceManifest>{};
}
std::expected<SpaceManifest, ManifestUnreadable> SpaceManifest::load_for_write(
    const std::filesystem::path&, std::string_view space_id) {
  SpaceManifest m;
  m.space_id = space_id;
  return m;
}
Status SpaceManifest::save(const std::filesystem::path&) const { return fail("not yet"); }
void SpaceManifest::record_deletion(std::string_view, std::span<const std::uint8_t>, std::uint64_t) {}
std::string SpaceManifest::to_json_text() const { return {}; }
Result<SpaceManifest> SpaceManifest::parse(std::string_view) { return fail("not yet"); }
Result<ManifestLock> ManifestLock::acquire(const std::filesystem::path&) { return fail("not yet"); }
Status modify_manifest(const std::filesystem::path&, std::string_view,
                       const std::function<Status(SpaceManifest&)>&) {
  return fail("not yet");
}
Status ensure_states_dir(const std::filesystem::path&) { return fail("not yet"); }
std::string strip_verbatim_prefix(std::string_view path) { return std::string(path); }

}  // namespace tarv
