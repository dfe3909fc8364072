#include "platform/fs/folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fs/atomic.h"
#include "platform/fs/beneath.h"
#include "platform/fs/read.h"
#include "platform/fs/write.h"
#include "platform/util/random.h"

namespace tarv::fs {
namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// False once the kernel said it has no openat2 (or a test asked for the walk); the walk
// below is used from then on.
std::atomic<bool> g_have_openat2{true};
// False when a test asks every new file to be made under a temporary name.
std::atomic<bool> g_unnamed_files{true};
// True when a test makes openat2 answer ENOSYS, as a kernel older than 5.6 or a seccomp
// filter does.
std::atomic<bool> g_openat2_enosys{false};

long call_openat2(int dir, const char* path, struct open_how* how) {
  if (g_openat2_enosys.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  return ::syscall(SYS_openat2, dir, path, how, sizeof *how);
}

// The same resolution one component at a time, each opened without following a link.
int open_by_walk(int dir, std::string_view relative, int flags) {
  const auto parts = path_components(relative);
  if (parts.empty()) {
    errno = ENOENT;
    return -1;
  }
  int at = dir;
  int owned = -1;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (owned >= 0) ::close(owned);
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == parts.size();
    const int next = ::openat(at, std::string(parts[i]).c_str(),
                              last ? (flags | O_NOFOLLOW) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int err = errno;
    if (owned >= 0) ::close(owned);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = owned = next;
  }
  return owned;
}

// Opens `relative` below the folder `dir`: no link on the way or at the end, nothing
// outside. -1 with errno set on failure (ELOOP for a link, EXDEV for a way out, EINVAL
// for a control character: at a NUL both ways would see a shorter path than the one
// checked, and the others are in no name this system shares; refused before either way,
// so that what is refused does not depend on the kernel).
int open_beneath_fd(int dir, std::string_view relative, int flags) {
  if (relative.empty() || relative.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  if (control_character_at(relative)) {
    errno = EINVAL;
    return -1;
  }
  if (g_have_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path(relative);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const long fd = call_openat2(dir, path.c_str(), &how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;  // a rename raced the lookup
      if (errno != ENOSYS) return -1;
      g_have_openat2.store(false, std::memory_order_relaxed);
      break;
    }
    if (g_have_openat2.load(std::memory_order_relaxed)) return -1;
  }
  return open_by_walk(dir, relative, flags | O_CLOEXEC);
}

ReadError read_error(int err) {
  switch (err) {
    case ENOENT:
      return {ReadFailure::Missing, err};
    case ELOOP:
    case EXDEV:
    case ENOTDIR:
    case EISDIR:
    case ENXIO:
      return {ReadFailure::NotRegular, err};
    default:
      return {ReadFailure::Failed, err};
  }
}

// A name for a temporary file that no other writer of this process or any other uses:
// the uuid form of a per-thread random start plus a count, mixed (splitmix64 is a
// bijection, so the count never repeats a name within a thread's run of 2^64).
std::string fresh_temp_name() {
  thread_local std::uint64_t base = random_u64();
  thread_local std::uint64_t high = random_u64();
  auto mix = [](std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  std::uint8_t b[16];
  const std::uint64_t lo = mix(base++);
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<std::uint8_t>(high >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(lo >> (8 * i));
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kAtomicTempPrefix);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0xf]);
  }
  return out;
}

// Makes `name`, which was missing, in one change of the folder's entries: the bytes go
// into an unnamed file of the folder (O_TMPFILE), which gets its name only once it is
// whole (linkat), so a reader sees no file or the whole file, as with a rename. A
// temporary name costs the folder two changes (the name's creation and the rename), each
// under the folder's lock, which every writer of the folder waits for. False when this
// way is not open here (no unnamed files on this file system, no way to link one, or
// `name` made by someone else meanwhile): the caller then writes under a temporary name.
bool make_whole_then_name(const Folder& folder, const std::string& name, std::span<const std::uint8_t> bytes) {
  if (!g_unnamed_files.load(std::memory_order_relaxed)) return false;
  const int fd = ::openat(folder.fd(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool named = write_fully(fd, bytes) == 0;
  if (named) {
    named = ::linkat(fd, "", folder.fd(), name.c_str(), AT_EMPTY_PATH) == 0;
    if (!named && errno == ENOENT) {
      // Kernels before 6.10 link a descriptor by its path in /proc only.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      named = ::linkat(AT_FDCWD, self.c_str(), folder.fd(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    }
  }
  ::close(fd);  // an unnamed file that got no name is gone with its descriptor
  return named;
}

std::string refusal(std::string_view shown, std::string_view what) {
  return "refusing `" + std::string(shown) + "`: `" + std::string(shown) + "` " + std::string(what);
}

}  // namespace

std::string ReadError::message() const {
  if (kind == ReadFailure::NotRegular) return "not a regular file";
  return os_text(os_error);
}

Result<Folder> Folder::open(const std::filesystem::path& path) {
  const std::string text = path.empty() ? std::string(".") : path.string();
  const int fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the folder " + text + ": " + os_text(errno));
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Folder, int> Folder::open_beneath(std::string_view relative) const {
  const int fd = open_beneath_fd(fd_, relative, O_PATH | O_DIRECTORY);
  if (fd < 0) return std::unexpected(errno);
  return Folder(fd);
}

std::expected<std::string, ReadError> read_regular_beneath(const Folder& folder, std::string_view relative,
                                                           struct stat* opened) {
  const int fd = open_beneath_fd(folder.fd(), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(read_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ReadError{ReadFailure::Failed, err});
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{ReadFailure::NotRegular, 0});
  }
  if (opened) *opened = st;
  auto bytes = read_to_end(fd, static_cast<std::size_t>(st.st_size), true);
  ::close(fd);
  if (!bytes) return std::unexpected(ReadError{ReadFailure::Failed, bytes.error()});
  return std::move(*bytes);
}

bool holds_bytes_beneath(const Folder& folder, std::string_view relative, std::string_view bytes) {
  const int fd = open_beneath_fd(folder.fd(), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return false;
  // A read asks for one byte more than is left, so that a file that grew since is seen,
  // and a regular file's short read is its end: a small file takes one read.
  constexpr std::size_t kBlock = 64 * 1024;
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kBlock);
  std::size_t at = 0;
  for (;;) {
    const std::size_t want = std::min(kBlock, bytes.size() - at + 1);
    const ssize_t n = ::read(fd, buffer.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - at || std::string_view(buffer.get(), got) != bytes.substr(at, got)) return false;
    at += got;
    if (got < want) return at == bytes.size();
  }
}

std::expected<void, ReadError> read_blocks_beneath(
    const Folder& folder, std::string_view relative, std::size_t block_size,
    const std::function<bool(const struct stat& opened, std::string_view block)>& each) {
  const int fd = open_beneath_fd(folder.fd(), relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(read_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadError{ReadFailure::Failed, errno});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{ReadFailure::NotRegular, 0});
  const auto buffer = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(block_size, 1));
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), std::max<std::size_t>(block_size, 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadFailure::Failed, errno});
    }
    if (n == 0) return {};
    if (!each(st, std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return {};
  }
}

Status replace_beneath(const Folder& folder, std::string_view name, std::span<const std::uint8_t> bytes,
                       std::string_view shown, bool found_missing) {
  const std::string target(name);
  if (target.empty() || target.find('/') != std::string::npos || target == "." || target == ".." ||
      control_character_at(target))
    return fail("refusing `" + std::string(shown) + "`: it is not one name in its folder");
  if (found_missing && make_whole_then_name(folder, target, bytes)) return {};
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st {};
  if (::fstatat(folder.fd(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(refusal(shown, "is a symbolic link; writes never follow links out of the space"));
    if (S_ISDIR(st.st_mode)) return fail(refusal(shown, "is a folder, not a file"));
    if (!S_ISREG(st.st_mode)) return fail(refusal(shown, "is not a regular file"));
    mode = st.st_mode & 07777;
    keep_mode = true;
  } else if (errno != ENOENT) {
    return fail(refusal(shown, "cannot be examined: " + os_text(errno)));
  } else if (make_whole_then_name(folder, target, bytes)) {
    return {};
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    temp = fresh_temp_name();
    fd = ::openat(folder.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  keep_mode ? (mode & 0600) : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("Failed to write temp bytes: " + os_text(errno));
  auto give_up = [&](int err) {
    ::close(fd);
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return fail("Failed to write temp bytes: " + os_text(err));
  };
  // The old file's bits are set before any byte is written: what was private stays so.
  if (keep_mode && ::fchmod(fd, mode) != 0) return give_up(errno);
  if (const int err = write_fully(fd, bytes); err != 0) return give_up(err);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return fail("Failed to write temp bytes: " + os_text(err));
  }
  if (::renameat(folder.fd(), temp.c_str(), folder.fd(), target.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(folder.fd(), temp.c_str(), 0);
    return fail("atomic replace of " + std::string(shown) + " failed: " + os_text(err));
  }
  return {};
}

namespace testing {

void use_openat2(bool on) { g_have_openat2.store(on, std::memory_order_relaxed); }
void answer_openat2_with_enosys(bool on) {
  g_openat2_enosys.store(on, std::memory_order_relaxed);
  if (!on) g_have_openat2.store(true, std::memory_order_relaxed);
}
bool openat2_in_use() { return g_have_openat2.load(std::memory_order_relaxed); }
void use_unnamed_files(bool on) { g_unnamed_files.store(on, std::memory_order_relaxed); }

}  // namespace testing
}  // namespace tarv::fs
