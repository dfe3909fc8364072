// Files that must outlive a crash and folders that hold secrets. Stateless: any thread.
#pragma once

#include <filesystem>

#include "platform/util/result.h"

namespace tarv::fs {

// Flushes the file's bytes, then its folder's entry for it, to stable storage: after
// success the file survives a power cut under its name. Errors name the step and the OS
// error.
Status sync_file_and_folder(const std::filesystem::path& file);

// Creates the folder and any missing parents, each created one readable by its owner
// only (0700); folders that already exist keep their mode. The empty path is the working
// folder and needs nothing.
Status create_private_folders(const std::filesystem::path& folder);

}  // namespace tarv::fs
