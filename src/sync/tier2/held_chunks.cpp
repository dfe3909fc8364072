/*
 * Answers whether a space holds a chunk from two hash sets kept in memory per space: those offered
 * by this process, and those read from the manifest files on disk. Offering only adds to the
 * first; a query looks there first and walks the disk only when the manifest generation differs
 * from the one last read. Both calls find their space under a brief global lock and then work
 * under that space's own lock, so a slow walk in one space does not hold up another.
 */
#include "sync/tier2/held_chunks.h"

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "paths/space_names.h"
#include "platform/fs/read.h"
#include "workspace/chunk_manifest.h"

namespace tarv::sync::tier2::held_chunks {
namespace {

namespace stdfs = std::filesystem;

struct HashOfHash {
  std::size_t operator()(const Hash& h) const {
    std::size_t out = 0;
    // memcpy, because a byte array need not be aligned for a size_t; with an 8-byte size_t this
    // takes the first 8 of the 32 bytes.
    std::memcpy(&out, h.data(), sizeof out);  // the hash's own bytes are uniform
    return out;
  }
};
using HashSet = std::unordered_set<Hash, HashOfHash>;

struct Space {
  std::mutex mu;
  HashSet offered;
  HashSet recorded;
  std::uint64_t recorded_at = std::numeric_limits<std::uint64_t>::max();  // no reading yet
};

// Gives different spellings of one root the same key: "/a/b/../c/" and "/a/c" both become "/a/c".
// The work is on the text alone, so a link to a folder has a key of its own.
std::string key_of(const stdfs::path& root) {
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(root, ec);
  if (ec) absolute = root;
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

std::shared_ptr<Space> space_of(const stdfs::path& root) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<Space>> spaces;
  std::lock_guard lock(mu);
  auto& slot = spaces[key_of(root)];
  if (!slot) slot = std::make_shared<Space>();
  // Shared ownership lets the caller go on using the entry once the map's lock is released.
  return slot;
}

// Every hash the stored records below the states folder name; links are not followed.
HashSet read_records(const stdfs::path& root) {
  HashSet out;
  std::error_code ec;
  const stdfs::path states = root / paths::kStatesRelativeDir;
  constexpr std::string_view kSuffix = ".manifest";
  for (auto it = stdfs::recursive_directory_iterator(states, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size test also skips a file named just ".manifest".
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    // A separate error code, since `ec` is the loop's condition: one unreadable entry must not end
    // the walk. is_regular_file follows links, hence the second test.
    std::error_code kind;
    if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
    auto bytes = fs::read_whole_file(it->path());
    // A record is a plain run of 32-byte hashes: 64 bytes give two, 65 bytes skip the whole file,
    // and an empty one adds nothing.
    if (!bytes || bytes->size() % 32 != 0) continue;
    for (std::size_t at = 0; at < bytes->size(); at += 32) {
      Hash h{};
      std::memcpy(h.data(), bytes->data() + at, 32);
      out.insert(h);
    }
  }
  return out;
}

}  // namespace

void offered(const stdfs::path& space_root, std::span<const Hash> hashes) {
  auto space = space_of(space_root);
  std::lock_guard lock(space->mu);
  space->offered.insert(hashes.begin(), hashes.end());
}

bool holds(const stdfs::path& space_root, const Hash& hash) {
  auto space = space_of(space_root);
  std::lock_guard lock(space->mu);
  if (space->offered.contains(hash)) return true;
  // Taken before the reading: a record written meanwhile makes the next call read again.
  const std::uint64_t generation = workspace::chunk_manifest::generation();
  if (space->recorded_at != generation) {
    // Replaces the set rather than adding to it, so hashes named only by removed records drop out;
    // those in `offered` stay.
    space->recorded = read_records(space_root);
    space->recorded_at = generation;
  }
  return space->recorded.contains(hash);
}

}  // namespace tarv::sync::tier2::held_chunks
