// What a space holds, as the file manifest offered to a peer sees it: every folder and
// regular file below the root with its size and the SHA-256 of its bytes, hidden entries
// left out (except `.tarvignore`) and symbolic links never followed; file ids for the
// listed files that have none yet; and the text content hash, which reads CR LF as LF so
// that a line-ending change alone is no edit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hash/hash.h"
#include "platform/util/result.h"
#include "sync/protocol/message.h"

namespace tarv::helpers {

using sync::protocol::FileManifestEntry;

// Appends one entry per folder (path ending in "/", zero hash, size 0) and regular file
// found below `folder`, recursively, each folder before its contents, in the order the
// operating system lists them. `folder` is `space_root` on the first call. Stops at the
// first folder it cannot open or file it cannot read, with the error text; an entry the
// listing fails on partway through a folder is skipped (16 failures in a row end the
// folder's listing with a warning). Stateless: any thread.
Status scan_space_dir(const std::filesystem::path& space_root, const std::filesystem::path& folder,
                      std::vector<FileManifestEntry>& entries);

// Gives a file id to every path of `relative_paths` whose manifest entry has none, in
// one locked read-modify-write of the space manifest (saved even when nothing changed).
// Paths the manifest does not list are left alone. Gives how many ids were given out.
Result<std::uint64_t> mint_missing_file_ids(const std::filesystem::path& space_root,
                                            const std::vector<std::string>& relative_paths);

// SHA-256 of `text` with every CR LF read as LF; a lone CR stays.
hash::Digest text_content_hash(std::string_view text);

}  // namespace tarv::helpers
