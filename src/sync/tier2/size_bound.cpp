/*
 * Keeps a running minimum for the size of a file assembled from a manifest and refuses it once
 * that passes a bound. The constructor counts how often each hash occurs; admit adds count times
 * size when a hash first comes up, then compares the total with the limit and the free space.
 */
#include "sync/tier2/size_bound.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarv::sync::tier2 {

std::uint64_t max_pulled_file_bytes() {
  const char* text = std::getenv(kMaxPulledFileVariable);
  if (!text || !*text) return kDefaultMaxPulledFileBytes;
  const std::string_view value(text);
  std::uint64_t parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // The whole text must be a number: 1e9, -5, 0 and values past 64 bits all give the default.
  if (ec != std::errc{} || end != value.data() + value.size() || parsed == 0) return kDefaultMaxPulledFileBytes;
  return parsed;
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  if (unit != 0 && st.f_bavail > std::numeric_limits<std::uint64_t>::max() / unit)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(st.f_bavail) * unit;
}

// Only a reference to the manifest is kept, so it must outlive the admit calls.
SizeBound::SizeBound(const ChunkManifest& manifest, std::uint64_t limit, std::optional<std::uint64_t> free)
    : manifest_(manifest), limit_(limit), free_(free) {
  for (const Hash& hash : manifest) ++occurrences_[hash];
}

Status SizeBound::admit(std::size_t index, std::uint64_t size, std::string_view relative_path) {
  if (index >= manifest_.size()) return {};
  // The first occurrence of a chunk counts all of them: its later ones are the same bytes.
  if (auto it = occurrences_.find(manifest_[index]); it != occurrences_.end()) {
    const std::uint64_t count = it->second;
    occurrences_.erase(it);
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - known_;
    // A 4 MiB chunk listed 1,000,000 times adds 4,194,304,000,000 bytes at once, past the 1 TiB
    // default. Dividing tests for overflow without causing it.
    known_ = (size != 0 && count > room / size) ? std::numeric_limits<std::uint64_t>::max() : known_ + count * size;
  }
  auto refused = [&](std::string which) {
    return fail(std::string(relative_path) + " would be at least " + std::to_string(known_) + " bytes, more than " +
                which);
  };
  if (known_ > limit_)
    return refused("the " + std::to_string(limit_) + " bytes a file from a peer may have (" + kMaxPulledFileVariable +
                   ")");
  // The total includes pieces already written, so the free figure must date from before the first
  // write.
  if (free_ && known_ > *free_) return refused("the " + std::to_string(*free_) + " bytes free where it lands");
  return {};
}

}  // namespace tarv::sync::tier2
