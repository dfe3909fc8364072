// The bound on what one pulled kept-whole file may take on the disk. A manifest names its
// chunks by hash only, and one chunk may stand in it any number of times, so a few bytes of
// announcement can ask for terabytes of file. Before each piece is written, the size the
// file is by then known to reach (every occurrence of every chunk whose size is known, the
// piece about to be written included) is held against a setting and against the space the
// file system reports free; a file that would pass either is refused, naming it, before a
// byte beyond the bound is written. So a manifest that repeats one chunk is refused before
// its first byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "platform/util/result.h"
#include "sync/tier2/storage.h"

namespace tarv::sync::tier2 {

// The largest file a peer may send as chunks, in bytes: the environment's
// TARV_MAX_PULLED_FILE_BYTES when it is a positive whole number, else 1 TiB.
inline constexpr char kMaxPulledFileVariable[] = "TARV_MAX_PULLED_FILE_BYTES";
inline constexpr std::uint64_t kDefaultMaxPulledFileBytes = std::uint64_t{1} << 40;
std::uint64_t max_pulled_file_bytes();

// The bytes an unprivileged writer may still put on the file system of `folder`; none
// when the file system does not say.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

class SizeBound {
 public:
  // `free`: none when unknown, and then only `limit` bounds the file.
  SizeBound(const ChunkManifest& manifest, std::uint64_t limit, std::optional<std::uint64_t> free);

  // Piece `index` of the manifest, of `size` bytes, is about to be written (pieces come in
  // manifest order). Fails with "<path> would be at least <n> bytes, more than <which>",
  // which being "the <limit> bytes a file from a peer may have (TARV_MAX_PULLED_FILE_BYTES)"
  // or "the <free> bytes free where it lands".
  Status admit(std::size_t index, std::uint64_t size, std::string_view relative_path);

  std::uint64_t known_size() const { return known_; }

 private:
  const ChunkManifest& manifest_;
  std::map<Hash, std::uint64_t> occurrences_;  // cleared for a hash once its size is counted
  std::uint64_t limit_;
  std::optional<std::uint64_t> free_;
  std::uint64_t known_ = 0;
};

}  // namespace tarv::sync::tier2
