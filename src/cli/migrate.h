// The one-time move of extension folders from where older versions kept them.
#pragma once

#include <filesystem>

namespace tarv::cli {

// With `data_home` the XDG data directory: moves each extension folder of
// data_home/"tarv"/"extensions" and data_home/<app id>/"tarv"/"extensions" into
// data_home/<app id>/"extensions" unless one of that name is there already, then lifts an
// extension nested one level down (a folder without a manifest holding folders with one) to
// its place. Nothing is deleted that was not moved: the rest of a lifted folder is kept aside
// in data_home/<app id>/"extensions-kept". Every failure is silent.
void migrate_extension_folders(const std::filesystem::path& data_home);

}  // namespace tarv::cli
