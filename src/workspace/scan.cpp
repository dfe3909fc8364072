#include "workspace/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "paths/unicode_text.h"
#include "platform/log/log.h"
#include "platform/util/crlf.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::helpers {
namespace {

namespace stdfs = std::filesystem;

std::string os_error(int err) { return std::strerror(err); }

constexpr int kListingFailuresInARow = 16;

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A file's bytes go through the hash in blocks of this size: a file of any size is read once,
// and never held whole in memory.
constexpr std::size_t kHashBlock = 1u << 20;

struct HashedFile {
  hash::Digest sha256;
  std::uint64_t size = 0;
};

// The SHA-256 of the bytes of the file at `path` and how many there were, read to its end
// (a file that grows while it is read is hashed as far as it was read), or the errno of the
// failure.
std::expected<HashedFile, int> hash_whole(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kHashBlock);
  hash::Sha256 sha;
  HashedFile out;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get(), kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    sha.update(std::span<const std::uint8_t>(block.get(), static_cast<std::size_t>(n)));
    out.size += static_cast<std::uint64_t>(n);
  }
  out.sha256 = sha.finish();
  return out;
}

// `path` relative to `root`, component by component, "/"-separated.
Result<std::string> relative_to(const stdfs::path& root, const stdfs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) {  // a trailing "/" of the root
      --p;
      continue;
    }
    if (p == path.end() || *r != *p) return fail("strip_prefix failed: prefix not found");
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out.push_back('/');
    out += unicode::to_utf8_lossy(p->native());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_skipped_hidden(const std::string& name) {
  return name.starts_with('.') && name != ".tarvignore";
}

}  // namespace

Status scan_space_dir(const stdfs::path& space_root, const stdfs::path& folder,
                      std::vector<FileManifestEntry>& entries) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return fail("Failed to read dir " + folder.string() + ": " + os_error(errno));
  int failed_in_a_row = 0;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno == 0) break;
      // The listing could not give this entry: it is skipped and the listing goes on. A
      // listing that fails again and again ends the folder there, and says so.
      if (++failed_in_a_row < kListingFailuresInARow) continue;
      log::warn("[SYNC] a folder's listing kept failing; the rest of it is left out of this scan: " + os_error(errno),
                {{"op", "scan_listing_abandoned"}, {"path", folder}});
      break;
    }
    failed_in_a_row = 0;
    const std::string raw_name = item->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    if (is_skipped_hidden(unicode::to_utf8_lossy(raw_name))) continue;

    const stdfs::path path = folder / raw_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      log::warn("Skipping unreadable entry " + path.string() + ": " + os_error(errno),
                {{"op", "scan_entry_unreadable"}, {"path", path}});
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      auto relative = relative_to(space_root, path);
      if (!relative) return fail(relative.error());
      entries.push_back(FileManifestEntry{*relative + "/", {}, 0, {}, std::nullopt});
      if (auto scanned = scan_space_dir(space_root, path, entries); !scanned) return scanned;
    } else if (S_ISREG(st.st_mode)) {
      auto relative = relative_to(space_root, path);
      if (!relative) return fail(relative.error());
      auto hashed = hash_whole(path);
      if (!hashed) return fail("Failed to read " + path.string() + ": " + os_error(hashed.error()));
      entries.push_back(FileManifestEntry{*relative, hashed->sha256, hashed->size, {}, std::nullopt});
    } else if (S_ISLNK(st.st_mode)) {
      log::warn("[SYNC] not following a symlink out of the space",
                {{"op", "manifest_skipped_symlink"}, {"path", path}});
    }
  }
  return {};
}

Result<std::uint64_t> mint_missing_file_ids(const stdfs::path& space_root,
                                            const std::vector<std::string>& relative_paths) {
  std::uint64_t minted = 0;
  auto saved = modify_manifest(space_root, "", [&](SpaceManifest& manifest) -> Status {
    for (const auto& path : relative_paths) {
      const auto it = manifest.files.find(path);
      if (it == manifest.files.end() || !it->second.crdt_id.empty()) continue;
      it->second.crdt_id = id_allocator::next_file_id(space_root);
      ++minted;
    }
    return {};
  });
  if (!saved) return fail(saved.error());
  return minted;
}

hash::Digest text_content_hash(std::string_view text) {
  // Straight from the text into the hash, with no copy of it.
  hash::Sha256 sha;
  CrLfToLf rule;
  auto feed = [&sha](std::string_view piece) { sha.update(piece); };
  rule.feed(text, feed);
  rule.finish(feed);
  return sha.finish();
}

}  // namespace tarv::helpers
