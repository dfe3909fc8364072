// What a space holds, as the file manifest offered to a peer sees it: every folder and
// regular file below the root with its size and the SHA-256 of its bytes, hidden entries
// left out (except `.tarvignore`) and symbolic links never followed; file ids for the
// listed files that have none yet; and the text content hash, which reads CR LF as LF so
// that a line-ending change alone is no edit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hash/hash.h"
#include "platform/util/result.h"
#include "protocol/message.h"

namespace tarv::workspace::scan {

using tarv::protocol::FileManifestEntry;

// Appends one entry per folder (path ending in "/", zero hash, size 0) and regular file
// found below `folder`, recursively, each folder before its contents, in the order the
// operating system lists them. `folder` is `space_root` on the first call. Stops at the
// first folder it cannot open or file it cannot read, with the error text; an entry the
// listing fails on partway through a folder is skipped (16 failures in a row end the
// folder's listing with a warning). A file whose bytes' SHA-256 this process remembers
// (hash_whole_file) is not read again; a large file it reads is hashed in both forms, so
// that a later hash_whole_file of it with the text form reads nothing. Any thread.
//
// Listed reads no file's bytes: each regular file is only opened, so that the listing stops
// where the hashing walk would, and its hash is left zero. For callers that need the
// paths and sizes alone (starting sync, which loads every file into its actor anyway).
enum class ScanDepth { Hashed, Listed };
Status scan_space_dir(const std::filesystem::path& space_root, const std::filesystem::path& folder,
                      std::vector<FileManifestEntry>& entries, ScanDepth depth = ScanDepth::Hashed);

// Gives a file id to every path of `relative_paths` whose manifest entry has none, in
// one locked read-modify-write of the space manifest (saved even when nothing changed).
// Paths the manifest does not list are left alone. Gives how many ids were given out.
Result<std::uint64_t> mint_missing_file_ids(const std::filesystem::path& space_root,
                                            const std::vector<std::string>& relative_paths);

// What one read of a whole file gives: the SHA-256 of its bytes (always when asked for the
// bytes' form; with the text form, for files of at least kRememberedFrom bytes), the text
// content hash when asked for, and how many bytes there were.
struct WholeFileHashes {
  std::optional<hash::Digest> sha256;
  std::optional<hash::Digest> text;
  std::uint64_t size = 0;
};
// Files at least this large have their hashes remembered by this process (see
// hash_whole_file).
inline constexpr std::uint64_t kRememberedFrom = 1u << 20;

// Reads the file at `path` to its end once (a file that grows while it is read is hashed as
// far as it was read) and hashes it: the bytes' SHA-256, and with `text_form` the text
// content hash, the two side by side on two threads for a large file. The hashes of a
// file of at least kRememberedFrom bytes (the SHA-256, and the text hash when it was asked
// for) are remembered for as long as the file keeps its identity, size and times (the same
// inode, size, modification and change times, the times older than the read by more than
// the clock's step): scan_space_dir and later calls take them instead of reading the file
// again, so a file hashed ahead (while the watcher's settle window runs, say) is read once.
// A call for a large file that another thread is reading waits for that read's hashes.
// Gives the errno of a failure. Any thread.
std::expected<WholeFileHashes, int> hash_whole_file(const std::filesystem::path& path, bool text_form);

// SHA-256 of `text` with every CR LF read as LF; a lone CR stays.
hash::Digest text_content_hash(std::string_view text);

}  // namespace tarv::workspace::scan
