// The space manifest, `.tarv/space-manifest.json`: the space's record of its tracked
// files, remembered deletions and renames, between runs and between devices.
//
// Loading retries 5 times, 2 ms apart. A manifest that exists but cannot be read or
// parsed (or is missing while a ".tarv.tmp." file in `.tarv` shows an interrupted save)
// is ManifestUnreadable, never "no manifest": a fresh manifest would give every file a
// new id that no peer or sidecar knows. Writers therefore refuse on it.
//
// Every read-modify-write, in any process, holds the exclusive advisory lock on
// `.tarv/space-manifest.lock` (ManifestLock, or modify_manifest which runs the whole
// cycle and is the way to write). Readers take no lock; saves replace the file atomically. Lock order:
// space-manifest lock, then the file-id allocator's locks.
//
// The stored form is pretty JSON (two-space indent, no final line break) with members in
// a fixed order; entries of `files`, `deleted` and `renamed` are written in ascending
// byte order of their keys, so an unchanged manifest saves to the same bytes.
// Threads: any thread; loads take no lock, every read-modify-write holds ManifestLock
// (which excludes other processes too), and the statistics tables have their own mutexes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "paths/space_names.h"
#include "platform/fs/flock.h"
#include "platform/hash/fast_hash.h"  // hash::fast_hash_of_head, shared by manifest writers
#include "platform/util/result.h"

namespace tarv::workspace {

inline constexpr char kManifestFileName[] = "space-manifest.json";
inline constexpr char kManifestLockFileName[] = "space-manifest.lock";
inline constexpr int kManifestLoadAttempts = 5;

struct FileMeta {
  std::uint64_t size = 0;
  std::uint64_t updated_at = 0;     // modification time, whole seconds since the epoch
  std::string fast_hash;            // may be empty
  std::string last_known_hash;      // fast hash of the content the system last knew; may be empty
  std::string crdt_id;              // the file id; empty while the file has none
  std::string content_hash;         // SHA-256 of the text with CR LF read as LF; may be empty
  bool operator==(const FileMeta&) const = default;
};

struct DeletionRecord {
  std::string content_hash;             // lowercase hex, or empty when the deleter did not know
  std::uint64_t deleted_at = 0;         // whole seconds since the epoch
  std::set<std::string> confirmed_by;   // endpoint ids, sorted, no duplicates
  bool operator==(const DeletionRecord&) const = default;
};

struct RenameRecord {
  std::string from;
  std::string to;
  std::uint64_t seq = 0;         // 1 for a file's first rename, +1 for each later one
  std::uint64_t renamed_at = 0;  // whole seconds since the epoch
  bool operator==(const RenameRecord&) const = default;
};

// A load that refused: the stored manifest exists but could not be used.
struct ManifestUnreadable {
  std::string last_error;
  std::uint64_t attempts = kManifestLoadAttempts;
  // "space-manifest.json exists but could not be read after N attempts: <last_error>"
  std::string into_io_error() const;
};

struct SpaceManifest {
  std::string space_id;
  std::map<std::string, FileMeta> files;          // relative path -> file
  std::map<std::string, DeletionRecord> deleted;  // relative path -> deletion
  std::map<std::string, RenameRecord> renamed;    // file id -> latest rename

  bool operator==(const SpaceManifest&) const = default;

  // File id -> the path that holds it; where two paths hold one id, the first in path order.
  std::unordered_map<std::string, std::string> paths_by_file_id() const;

  // <root>/.tarv/space-manifest.json
  static std::filesystem::path path_in(const std::filesystem::path& space_root);

  // A manifest; none when no manifest is stored yet; or the refusal (logged as
  // `manifest_unreadable`). Blocking; takes no lock.
  static std::expected<std::optional<SpaceManifest>, ManifestUnreadable> load(
      const std::filesystem::path& space_root);
  // As load, but "none" becomes an empty manifest with `space_id`. Call under the lock.
  static std::expected<SpaceManifest, ManifestUnreadable> load_for_write(
      const std::filesystem::path& space_root, std::string_view space_id);
  // What load_for_write makes of a load's outcome.
  static std::expected<SpaceManifest, ManifestUnreadable> for_write(
      std::expected<std::optional<SpaceManifest>, ManifestUnreadable> loaded, std::string_view space_id);

  // Creates `.tarv/states` when missing, then replaces the file atomically. The caller
  // holds the lock when the save is part of a read-modify-write.
  Status save(const std::filesystem::path& space_root) const;

  // Drops `path` from `files` and remembers its deletion at `deleted_at`. A deletion
  // without hash bytes never replaces a remembered one that has a hash; otherwise the
  // old record, confirmations included, is replaced. Touches no file.
  void record_deletion(std::string_view path, std::span<const std::uint8_t> content_hash,
                       std::uint64_t deleted_at);

  // The stored text form and its strict reader (a repeated member, a missing required
  // member or a wrong type makes the text unusable; unknown members are ignored).
  std::string to_json_text() const;
  static Result<SpaceManifest> parse(std::string_view text);
  // parse, and a success counted in the manifest statistics of `space_root` as a load's
  // parse is: for readers that keep their own copy of the text (a parse cache).
  static Result<SpaceManifest> parse_counted(const std::filesystem::path& space_root, std::string_view text);
};

// The exclusive writers' lock of one space, held for the life of the guard. Acquiring
// first ensures `.tarv/states`, then blocks until the lock is free.
class ManifestLock {
 public:
  static Result<ManifestLock> acquire(const std::filesystem::path& space_root);
  void release() { lock_.unlock(); }

 private:
  explicit ManifestLock(fs::FileLock lock) : lock_(std::move(lock)) {}
  fs::FileLock lock_;
};

// The identity of a stored manifest file. Every writer replaces the file atomically, so a
// changed manifest always shows a new identity.
struct ManifestFileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const ManifestFileIdentity&) const = default;
};

// The identity of <root>/.tarv/space-manifest.json; none when it cannot be read.
std::optional<ManifestFileIdentity> manifest_identity(const std::filesystem::path& space_root);

// The stored manifest for reading. A process-wide cache keeps one parse per manifest path
// with the identity of the file it came from; the identity is checked before anything is
// read, so an unchanged manifest costs one stat. Every cycle of modify_manifest leaves
// what it saved here. Null when there is no manifest or it cannot be used (the refusal of
// load is logged). Takes no lock.
std::shared_ptr<const SpaceManifest> read_manifest_shared(const std::filesystem::path& space_root);
// The same with the outcomes of load: a manifest, null for none, or the refusal. A load
// that found no manifest is remembered while `.tarv` keeps its stamp (see
// manifest_cache.cpp), so a fresh space does not wait out the load's retries each time.
std::expected<std::shared_ptr<const SpaceManifest>, ManifestUnreadable> load_manifest_shared(
    const std::filesystem::path& space_root);
// Only the cached parse, when the stored file still has its identity; else null. One stat.
std::shared_ptr<const SpaceManifest> current_cached_manifest(const std::filesystem::path& space_root);

namespace manifest_cycle {
// Under the lock: the stored manifest (a copy of the cached parse when the file's identity
// matches, else load_for_write, which a manifest known to be missing answers at once).
std::expected<SpaceManifest, ManifestUnreadable> load_locked(const std::filesystem::path& space_root,
                                                             std::string_view space_id);
// Under the lock: saves `manifest` and leaves it in the cache under the new identity.
Result<std::shared_ptr<const SpaceManifest>> save_locked(const std::filesystem::path& space_root,
                                                         SpaceManifest manifest);
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, std::string>> : std::true_type {};
}  // namespace manifest_cycle

// The whole writers' cycle: lock, load, `change`, save, unlock; gives what `change` gives
// (a Result<T> or a Status). `change` is called as change(manifest) or, when it takes a
// second `bool&` (true on entry), as change(manifest, save): setting it false keeps the
// stored file as it is. When the manifest is unreadable, nothing is saved and the error is
// into_io_error(); when `change` fails, nothing is saved and its error is given; a failed
// save gives the save's error. `saved`, when given, receives the manifest saved (null
// when nothing was).
template <class F>
auto modify_manifest(const std::filesystem::path& space_root, std::string_view space_id, F&& change,
                     std::shared_ptr<const SpaceManifest>* saved = nullptr) {
  constexpr bool kTakesSave = std::is_invocable_v<F&, SpaceManifest&, bool&>;
  using R = typename std::conditional_t<kTakesSave, std::invoke_result<F&, SpaceManifest&, bool&>,
                               std::invoke_result<F&, SpaceManifest&>>::type;
  static_assert(manifest_cycle::IsResult<R>::value, "a manifest change gives a Result or a Status");
  if (saved) saved->reset();
  auto lock = ManifestLock::acquire(space_root);
  if (!lock) return R(std::unexpected(lock.error()));
  auto manifest = manifest_cycle::load_locked(space_root, space_id);
  if (!manifest) return R(std::unexpected(manifest.error().into_io_error()));
  bool save = true;
  R result = [&] {
    if constexpr (kTakesSave)
      return change(*manifest, save);
    else
      return change(*manifest);
  }();
  if (!result || !save) return result;
  auto stored = manifest_cycle::save_locked(space_root, std::move(*manifest));
  if (!stored) return R(std::unexpected(std::move(stored.error())));
  if (saved) *saved = std::move(*stored);
  return result;
}

// Creates <root>/.tarv/states with any missing parents; an existing folder is success.
Status ensure_states_dir(const std::filesystem::path& space_root);
// <root>/.tarv and <root>/.tarv/states
std::filesystem::path tarv_dir(const std::filesystem::path& space_root);

// Blocking. Removes the temporary files of writes that a crash or a full disk cut short
// (names beginning ".tarv.tmp.") from the space's folders and its `.tarv`, never following
// a link. Those directly in `.tarv` stay while the manifest is missing: they are the sign
// of an interrupted first save, on which SpaceManifest::load refuses to start afresh.
// Gives how many were removed.
std::size_t remove_leftover_temp_files(const std::filesystem::path& root);
std::filesystem::path states_dir(const std::filesystem::path& space_root);

// Turns "\\?\UNC\" into "\\" and drops a plain "\\?\", so that a path has one key with
// or without a verbatim prefix; any other text comes back unchanged.
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace tarv::workspace
