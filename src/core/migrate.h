// Start-up's one-time move of extension folders from the places older versions kept them
// into the current extensions folder, and the flattening of extensions that an older
// installer nested one level too deep. Errors are ignored entry by entry; nothing that was
// not moved is ever deleted: what a flattening leaves over is set aside beside the
// extension as "<name>.migration-leftover" (or "<name>.migration-leftover-N").
#pragma once

#include <filesystem>

namespace tarv::core {

// The folders below `xdg_data_dir`: older "tarv/extensions" and "<app id>/tarv/extensions"
// into "<app id>/extensions".
void migrate_extension_folders(const std::filesystem::path& xdg_data_dir);

// Runs the migration only when `TARV_DATA_DIR` is unset and the XDG data directory is known.
void migrate_extension_folders_at_start();

}  // namespace tarv::core
