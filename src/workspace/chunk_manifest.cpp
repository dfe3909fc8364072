/*
 * Stores, for each file of a space, the list of its 32-byte hashes as a bare binary record below
 * the space's states folder. Reads, writes, moves and removals first resolve the record's place
 * through `joined`, which refuses bad relative paths and links among the folders. Writes, moves
 * and removals then advance one process-wide counter, so a holder of cached hashes can tell that
 * some record may have changed.
 */
#include "workspace/chunk_manifest.h"

#include <atomic>
#include <cstring>
#include <string>
#include <system_error>

#include "paths/path_guard.h"
#include "paths/space_names.h"
#include "platform/fs/atomic.h"
#include "platform/fs/beneath.h"
#include "platform/fs/read.h"

namespace tarv::workspace::chunk_manifest {
namespace stdfs = std::filesystem;

namespace {

// Appended to the whole file name, extension included, so `a.md` and `a.txt` keep separate
// records.
constexpr std::string_view kSuffix = ".manifest";

// One counter for the records of all spaces. It starts at 0 in each process and is not stored, so
// its values mean nothing across runs, and changes made by other processes do not show in it.
std::atomic<std::uint64_t> g_generation{0};

void moved_on() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// The record's place beneath the root: refused by the guard, or by a link among its
// folders; with `make_folders` its missing folders are made.
Result<stdfs::path> joined(const stdfs::path& root, std::string_view relative_path, bool make_folders) {
  if (auto refusal = paths::path_guard::classify(relative_path))
    return fail("rejected peer path " + std::string(relative_path) + ": " + std::string(paths::display_text(*refusal)));
  std::string below(paths::kStatesRelativeDir);
  below += '/';
  below += relative_path;
  below += kSuffix;
  return fs::with_text(fs::join_beneath(root, below, fs::BeneathOptions{.create_parents = make_folders, .file_leaf = true}));
}

}  // namespace

// Works on text alone after the guard: the disk is not touched, so a result does not mean that the
// record or its folders exist.
Result<stdfs::path> path_of(const stdfs::path& space_root, std::string_view relative_path) {
  if (auto refusal = paths::path_guard::classify(relative_path))
    return fail("rejected peer path " + std::string(relative_path) + ": " + std::string(paths::display_text(*refusal)));
  return space_root / paths::kStatesRelativeDir / (std::string(relative_path) + std::string(kSuffix));
}

Result<Hashes> parse(std::span<const std::uint8_t> bytes, std::string_view relative_path) {
  // 64 bytes give two hashes, 65 leave a remainder of 1 and are refused, and an empty record is
  // valid and gives an empty list.
  if (bytes.size() % 32 != 0)
    return fail("the manifest of " + std::string(relative_path) + " is " + std::to_string(bytes.size()) +
                " bytes, not a whole number of 32-byte hashes");
  Hashes out(bytes.size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), bytes.data() + 32 * i, 32);
  return out;
}

std::vector<std::uint8_t> encode(const Hashes& hashes) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(hashes.size() * 32);
  for (const auto& h : hashes) bytes.insert(bytes.end(), h.begin(), h.end());
  return bytes;
}

Result<Hashes> read(const stdfs::path& space_root, std::string_view relative_path) {
  // No folders are made for a read, so asking about an unknown file leaves the disk as it was.
  auto path = joined(space_root, relative_path, false);
  if (!path) return std::unexpected(path.error());
  auto bytes = fs::read_whole_file(*path);
  if (!bytes) return fail("could not read " + path->string() + ": " + bytes.error().message());
  return parse(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), relative_path);
}

Status write(const stdfs::path& space_root, std::string_view relative_path, const Hashes& hashes) {
  auto path = joined(space_root, relative_path, true);
  if (!path) return std::unexpected(path.error());
  const std::vector<std::uint8_t> bytes = encode(hashes);
  Status written = fs::atomic_write(*path, std::span<const std::uint8_t>(bytes));
  // Advanced after the write, not before: otherwise a reader could note the new number, still read
  // the old record and take it as current. It also advances when the write failed, which costs at
  // most a needless reread.
  moved_on();
  return written;
}

void move(const stdfs::path& space_root, std::string_view from, std::string_view to) {
  auto old_path = joined(space_root, from, false);
  if (!old_path) return;
  std::error_code ec;
  // `symlink_status` looks at the entry itself without following a link. With no record to move,
  // this returns before the target's folders are made and before the counter advances.
  if (!stdfs::exists(stdfs::symlink_status(*old_path, ec))) return;
  auto new_path = joined(space_root, to, true);
  // A record already at the target is replaced. A failure ends in `ec` and is not reported to the
  // caller.
  if (new_path) stdfs::rename(*old_path, *new_path, ec);
  moved_on();
}

void remove(const stdfs::path& space_root, std::string_view relative_path) {
  auto path = joined(space_root, relative_path, false);
  if (!path) return;
  std::error_code ec;
  // Removing a record that does not exist is no error, and the counter still advances.
  stdfs::remove(*path, ec);
  moved_on();
}

// Compare for equality with a number noted before reading. The acquire load pairs with the
// increment in `moved_on`, so whoever sees a new number also sees what that thread did before
// advancing it.
std::uint64_t generation() { return g_generation.load(std::memory_order_acquire); }

}  // namespace tarv::workspace::chunk_manifest
