// The process-wide cache of parsed manifests, checked against the stored file's identity,
// and the two halves of the writers' cycle that keep it current.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/fs/stamp.h"
#include "workspace/manifest.h"

namespace tarv::workspace {
namespace {

struct CachedManifest {
  ManifestFileIdentity identity;
  std::shared_ptr<const SpaceManifest> manifest;
};

std::mutex g_cache_mu;
std::map<std::filesystem::path, CachedManifest>& cache() {
  static auto* entries = new std::map<std::filesystem::path, CachedManifest>();
  return *entries;
}

ManifestFileIdentity identity_of(const struct stat& st) {
  return ManifestFileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                              static_cast<std::uint64_t>(st.st_size),
                              static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::shared_ptr<const SpaceManifest> cached_if_current(const std::filesystem::path& path,
                                                       const ManifestFileIdentity& identity) {
  std::lock_guard lock(g_cache_mu);
  auto it = cache().find(path);
  if (it == cache().end() || !(it->second.identity == identity)) return nullptr;
  return it->second.manifest;
}

void remember(const std::filesystem::path& path, const ManifestFileIdentity& identity,
              std::shared_ptr<const SpaceManifest> manifest) {
  std::lock_guard lock(g_cache_mu);
  cache()[path] = CachedManifest{identity, std::move(manifest)};
}

// A manifest found missing by a whole load (its retries included, and no temporary file
// in `.tarv`) is still missing while `.tarv` keeps the stamp it had before that load:
// every writer creates or renames an entry there, which gives the folder new times. A
// fresh space asks for its manifest many times before its first save, and each whole
// load of a missing one waits out its retries. Only a stamp older than the load by more
// than the file clock's step is kept, so that a change in the same clock step shows.
std::map<std::filesystem::path, fs::FileStamp>& absences() {
  static auto* entries = new std::map<std::filesystem::path, fs::FileStamp>();
  return *entries;
}

// The stamp of the space's `.tarv` when it is a real folder and holds no manifest file.
std::optional<fs::FileStamp> folder_without_manifest(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(SpaceManifest::path_in(root).c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  if (::lstat(tarv_dir(root).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return fs::stamp_of(st);
}

bool known_absent(const std::filesystem::path& root, const fs::FileStamp& folder) {
  std::lock_guard lock(g_cache_mu);
  auto it = absences().find(SpaceManifest::path_in(root));
  return it != absences().end() && it->second == folder;
}

void remember_absent(const std::filesystem::path& root, const fs::FileStamp& folder) {
  std::lock_guard lock(g_cache_mu);
  absences()[SpaceManifest::path_in(root)] = folder;
}

// SpaceManifest::load, or none at once when a load found the manifest missing and `.tarv`
// has not changed since.
std::expected<std::optional<SpaceManifest>, ManifestUnreadable> load_or_known_absent(const std::filesystem::path& root) {
  const std::int64_t began = fs::file_clock_now_ns();
  const std::optional<fs::FileStamp> folder = folder_without_manifest(root);
  if (folder && known_absent(root, *folder)) return std::optional<SpaceManifest>{};
  auto loaded = SpaceManifest::load(root);
  if (loaded && !*loaded && folder && fs::older_than_reading(*folder, began)) remember_absent(root, *folder);
  return loaded;
}

// The text of the file and the identity of exactly what was read (fstat of the open file).
struct ReadText {
  std::string text;
  ManifestFileIdentity identity;
};
std::optional<ReadText> read_with_identity(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ReadText out{std::string(static_cast<std::size_t>(st.st_size), '\0'), identity_of(st)};
  std::size_t done = 0;
  while (done < out.text.size()) {
    const ssize_t n = ::read(fd, out.text.data() + done, out.text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != out.text.size()) return std::nullopt;  // changed under us: the caller loads instead
  return out;
}

}  // namespace

std::optional<ManifestFileIdentity> manifest_identity(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(SpaceManifest::path_in(root).c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::shared_ptr<const SpaceManifest> current_cached_manifest(const std::filesystem::path& root) {
  auto identity = manifest_identity(root);
  return identity ? cached_if_current(SpaceManifest::path_in(root), *identity) : nullptr;
}

std::expected<std::shared_ptr<const SpaceManifest>, ManifestUnreadable> load_manifest_shared(
    const std::filesystem::path& root) {
  const auto path = SpaceManifest::path_in(root);
  if (auto identity = manifest_identity(root)) {
    if (auto hit = cached_if_current(path, *identity)) return hit;
  }
  // One reader at a time parses a changed file; the others then find its parse.
  static std::mutex refresh_mu;
  std::unique_lock refreshing(refresh_mu);
  if (auto identity = manifest_identity(root)) {
    if (auto hit = cached_if_current(path, *identity)) return hit;
  }
  if (auto read = read_with_identity(path)) {
    if (auto hit = cached_if_current(path, read->identity)) return hit;
    if (auto parsed = SpaceManifest::parse_counted(root, read->text)) {
      auto manifest = std::make_shared<const SpaceManifest>(std::move(*parsed));
      remember(path, read->identity, manifest);
      return manifest;
    }
  }
  // Missing, unreadable or mid-replacement: the load with its retries and its refusal.
  refreshing.unlock();
  auto loaded = load_or_known_absent(root);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::shared_ptr<const SpaceManifest>();
  return std::make_shared<const SpaceManifest>(std::move(**loaded));
}

std::shared_ptr<const SpaceManifest> read_manifest_shared(const std::filesystem::path& root) {
  auto loaded = load_manifest_shared(root);
  return loaded ? std::move(*loaded) : nullptr;
}

namespace manifest_cycle {

std::expected<SpaceManifest, ManifestUnreadable> load_locked(const std::filesystem::path& root,
                                                             std::string_view space_id) {
  if (auto identity = manifest_identity(root)) {
    if (auto hit = cached_if_current(SpaceManifest::path_in(root), *identity)) return SpaceManifest(*hit);
  }
  return SpaceManifest::for_write(load_or_known_absent(root), space_id);
}

Result<std::shared_ptr<const SpaceManifest>> save_locked(const std::filesystem::path& root, SpaceManifest manifest) {
  if (auto saved = manifest.save(root); !saved) return std::unexpected(std::move(saved.error()));
  auto shared = std::make_shared<const SpaceManifest>(std::move(manifest));
  // The lock is held, so nobody replaced the file since our rename.
  if (auto identity = manifest_identity(root)) remember(SpaceManifest::path_in(root), *identity, shared);
  return shared;
}

}  // namespace manifest_cycle
}  // namespace tarv::workspace
