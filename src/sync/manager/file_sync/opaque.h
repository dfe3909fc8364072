// The stored chunk manifest of a kept-whole file: `.tarv/states/<relative path>.manifest`,
// the ordered 32-byte BLAKE3 hashes of its current version, concatenated.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/util/result.h"
#include "sync/protocol/message.h"

namespace tarv::sync::manager::file_sync::opaque {

// "rejected peer path <path>: <reason>" when the guard refuses the path.
Result<std::filesystem::path> chunk_manifest_path(const std::filesystem::path& space_root, std::string_view relative_path);
// The hashes in order; an empty file or one whose size is not a multiple of 32 is refused.
Result<std::vector<protocol::Hash>> read_chunk_manifest(const std::filesystem::path& space_root,
                                                        std::string_view relative_path);
// Replaces the stored manifest atomically.
Status store_chunk_manifest(const std::filesystem::path& space_root, std::string_view relative_path,
                            const std::vector<protocol::Hash>& hashes);

}  // namespace tarv::sync::manager::file_sync::opaque
