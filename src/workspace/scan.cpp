#include "workspace/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "paths/path_guard.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/fs/stamp.h"
#include "platform/log/log.h"
#include "platform/util/crlf.h"
#include "platform/util/side_by_side.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::workspace::scan {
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
constexpr std::size_t kSmallestHashBlock = 4096;

using fs::FileStamp;
using fs::stamp_of;

// The hashes of large files this process read whole, by inode, each with the stamp it was
// read under: the bytes' SHA-256 always, the text content hash when the read gave it.
// Bounded: when full, it starts again empty. A file being read is marked, so that a second
// reader of it waits for the first one's hashes instead of reading it again.
class RememberedHashes {
 public:
  using Inode = std::pair<dev_t, ino_t>;

  std::optional<hash::Digest> find(const FileStamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = by_inode_.find({stamp.dev, stamp.ino});
    if (it == by_inode_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.sha256;
  }
  void remember(const FileStamp& stamp, const hash::Digest& sha256, const std::optional<hash::Digest>& text) {
    std::lock_guard lock(mu_);
    if (by_inode_.size() >= kMostRemembered) by_inode_.clear();
    Known& known = by_inode_[{stamp.dev, stamp.ino}];
    // A read without the text form keeps the text hash of the same version.
    const bool same_version = known.stamp == stamp && known.sha256 == sha256;
    known = Known{stamp, sha256, text ? text : (same_version ? known.text : std::nullopt)};
  }

  // Held while this thread reads a file; dropping it lets waiting readers look again.
  class Claim {
   public:
    Claim(RememberedHashes* owner, Inode inode) : owner_(owner), inode_(inode) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { owner_->release(inode_); }

   private:
    RememberedHashes* owner_;
    Inode inode_;
  };

  // The hashes of the file as `stamp` says it is (with the text form when `text_form`), or
  // none, and then `claim` holds the file for this thread's read. While another thread
  // reads the same file, waits for it (each wait bounded).
  std::optional<WholeFileHashes> known_or_claim(const FileStamp& stamp, bool text_form, std::optional<Claim>& claim) {
    const Inode inode{stamp.dev, stamp.ino};
    std::unique_lock lock(mu_);
    for (int round = 0; round < kMostWaits && reading_.contains(inode); ++round)
      released_.wait_for(lock, kLongestWait);
    if (auto it = by_inode_.find(inode); it != by_inode_.end() && it->second.stamp == stamp &&
                                         (!text_form || it->second.text)) {
      WholeFileHashes out;
      out.sha256 = it->second.sha256;
      if (text_form) out.text = it->second.text;
      out.size = static_cast<std::uint64_t>(stamp.size);
      return out;
    }
    if (reading_.insert(inode).second) claim.emplace(this, inode);
    return std::nullopt;
  }

 private:
  struct Known {
    FileStamp stamp;
    hash::Digest sha256{};
    std::optional<hash::Digest> text;
  };
  void release(const Inode& inode) {
    {
      std::lock_guard lock(mu_);
      reading_.erase(inode);
    }
    released_.notify_all();
  }

  static constexpr std::size_t kMostRemembered = 4096;
  static constexpr int kMostWaits = 4;
  static constexpr std::chrono::seconds kLongestWait{30};
  std::mutex mu_;
  std::condition_variable released_;
  std::map<Inode, Known> by_inode_;
  std::set<Inode> reading_;
};

RememberedHashes& remembered_hashes() {
  static RememberedHashes hashes;
  return hashes;
}

// The bytes' SHA-256 of the blocks handed to it, on a thread of its own, while the caller
// hashes the same block in the text form.
class SideHasher {
 public:
  SideHasher() : thread_([this] { run(); }) {}
  ~SideHasher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
  }
  SideHasher(const SideHasher&) = delete;
  SideHasher& operator=(const SideHasher&) = delete;

  void start(std::span<const std::uint8_t> block) {
    {
      std::lock_guard lock(mu_);
      block_ = block;
      busy_ = true;
    }
    work_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !busy_; });
  }
  // After wait().
  hash::Digest finish() { return sha_.finish(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return busy_ || stop_; });
      if (stop_) return;
      const auto block = block_;
      lock.unlock();
      sha_.update(block);
      lock.lock();
      busy_ = false;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::span<const std::uint8_t> block_;
  bool busy_ = false, stop_ = false;
  hash::Sha256 sha_;
  std::jthread thread_;  // last: it starts once everything it uses is in place
};

}  // namespace

std::expected<WholeFileHashes, int> hash_whole_file(const stdfs::path& path, bool text_form) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return std::unexpected(errno);
  const std::int64_t read_from = fs::file_clock_now_ns();
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool large = static_cast<std::uint64_t>(before.st_size) >= kRememberedFrom;
  const bool bytes_form = !text_form || large;
  // A large file read whole before, or being read by another thread now, is not read again.
  std::optional<RememberedHashes::Claim> claim;
  if (large) {
    if (auto known = remembered_hashes().known_or_claim(stamp_of(before), text_form, claim)) return *known;
  }
  std::optional<SideHasher> side;
  if (bytes_form && text_form) {
    try {
      side.emplace();
    } catch (const std::system_error&) {
      // No thread to spare: both hashes on this one.
    }
  }
  // A small file's block is about its size: a fresh megabyte for each of thousands of
  // small files costs a mapping and its page faults every time.
  const std::size_t block_size =
      std::clamp<std::size_t>(static_cast<std::size_t>(before.st_size) + 1, kSmallestHashBlock, kHashBlock);
  fs::ReadBlock block(block_size);
  hash::Sha256 bytes_sha, text_sha;
  CrLfToLf rule;  // the text content hash reads CR LF as LF, also across block ends
  auto feed_text = [&text_sha](std::string_view piece) { text_sha.update(piece); };
  WholeFileHashes out;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    const std::span<const std::uint8_t> piece(block.data(), static_cast<std::size_t>(n));
    if (side) side->start(piece);
    else if (bytes_form) bytes_sha.update(piece);
    if (text_form) rule.feed(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()), feed_text);
    if (side) side->wait();
    out.size += static_cast<std::uint64_t>(n);
  }
  if (text_form) {
    rule.finish(feed_text);
    out.text = text_sha.finish();
  }
  if (bytes_form) out.sha256 = side ? side->finish() : bytes_sha.finish();
  if (large && out.sha256) {
    struct stat after {};
    if (::fstat(fd.get(), &after) == 0 && stamp_of(after) == stamp_of(before) &&
        static_cast<std::uint64_t>(before.st_size) == out.size && fs::older_than_reading(stamp_of(before), read_from))
      remembered_hashes().remember(stamp_of(before), *out.sha256, out.text);
  }
  return out;
}

namespace {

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
    out += paths::unicode::to_utf8_lossy(p->native());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_skipped_hidden(const std::string& name) {
  return name.starts_with('.') && name != ".tarvignore";
}


// 0 when the file opens for reading, else the errno.
int openable(const stdfs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd.get() < 0 ? errno : 0;
}

// A regular file the listing found: read once the whole tree is listed.
struct FileJob {
  std::size_t entry;  // its place in the entries
  stdfs::path path;
  struct stat st {};
};

// Lists the tree below `folder` into `entries` in walk order, each regular file with its
// size, a zero hash and a job. Fails at the first folder it cannot open; the jobs listed
// before it still stand.
Status list_tree(const stdfs::path& space_root, const stdfs::path& folder, std::vector<FileManifestEntry>& entries,
                 std::vector<FileJob>& jobs) {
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
    if (is_skipped_hidden(paths::unicode::to_utf8_lossy(raw_name))) continue;
    // Peers refuse a path with a control character, and one in the manifest would refuse
    // the whole manifest.
    if (paths::path_guard::holds_control_character(raw_name)) {
      log::warn("[SYNC] an entry whose name holds a control character is not shared; peers refuse such names",
                {{"op", "scan_skipped_control_character"}, {"path", folder}});
      continue;
    }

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
      if (auto listed = list_tree(space_root, path, entries, jobs); !listed) return listed;
    } else if (S_ISREG(st.st_mode)) {
      auto relative = relative_to(space_root, path);
      if (!relative) return fail(relative.error());
      jobs.push_back(FileJob{entries.size(), path, st});
      entries.push_back(FileManifestEntry{*relative, {}, static_cast<std::uint64_t>(st.st_size), {}, std::nullopt});
    } else if (S_ISLNK(st.st_mode)) {
      log::warn("[SYNC] not following a symlink out of the space",
                {{"op", "manifest_skipped_symlink"}, {"path", path}});
    }
  }
  return {};
}

// Reads one listed file as `depth` asks and fills its entry: 0, or the errno.
int read_listed(const FileJob& job, FileManifestEntry& entry, ScanDepth depth) {
  if (depth == ScanDepth::Listed) return openable(job.path);
  if (auto known = remembered_hashes().find(stamp_of(job.st))) {
    entry.content_hash = *known;
    return 0;
  }
  // A large file is hashed in the text form too, on a second thread during the same read:
  // the reconcile pass asks for that form, and then takes it from memory instead of
  // reading the file a second time.
  const bool large = static_cast<std::uint64_t>(job.st.st_size) >= kRememberedFrom;
  auto hashed = hash_whole_file(job.path, large);
  if (!hashed) return hashed.error();
  entry.content_hash = *hashed->sha256;
  entry.size = hashed->size;
  return 0;
}

}  // namespace

Status scan_space_dir(const stdfs::path& space_root, const stdfs::path& folder,
                      std::vector<FileManifestEntry>& entries, ScanDepth depth) {
  // The tree is listed first and its files read afterwards, side by side. The outcome is
  // the walk's in order: what it gives, and where it stops, are those of reading each file
  // as it is met (a file it cannot read stops it before any later folder could).
  std::vector<FileJob> jobs;
  const Status listed = list_tree(space_root, folder, entries, jobs);
  // Opening and reading thousands of small files one after another was most of a walk.
  constexpr std::size_t kFilesPerThread = 64;
  std::vector<int> errors(jobs.size(), 0);
  side_by_side(jobs.size(), kFilesPerThread,
               [&](std::size_t i) { errors[i] = read_listed(jobs[i], entries[jobs[i].entry], depth); });
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (errors[i] == 0) continue;
    entries.resize(jobs[i].entry);
    return fail("Failed to read " + jobs[i].path.string() + ": " + os_error(errors[i]));
  }
  return listed;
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

}  // namespace tarv::workspace::scan
