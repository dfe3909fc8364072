/*
 * Turns a relative path into a path under a root by walking it one folder at a time. The text is
 * checked first, before any system call, so a refused path creates nothing on disk. The walk then
 * holds a descriptor for the folder reached so far and opens or creates the next component
 * relative to it. The descriptors serve only the checks: the caller gets a path, and they are
 * closed on return.
 */
#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tarv::fs {
namespace {

// Owns one open folder descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left at -1 so that only one object closes the descriptor.
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Opens `name` in `dir` as a folder without following a link, creating it first when
// asked. O_PATH is enough to walk on and to create beneath.
std::expected<Fd, Error> open_folder_step(const Fd& dir, const std::string& name, bool create,
                                          std::string_view relative, std::string_view prefix) {
  auto refused = [&](ErrorKind kind, int err) {
    return std::unexpected(Error(kind, std::string(relative), std::string(prefix), err));
  };
  // A second round happens only after a mkdir. It opens the name with the same flags, so a link
  // that took the name meanwhile is still refused.
  for (int round = 0; round < 2; ++round) {
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid()) return next;
    int err = errno;
    if (err == ENOENT && create && round == 0) {
      // EEXIST means someone else made the entry after the failed open; the next round judges what
      // it is.
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0 || errno == EEXIST) continue;
      return refused(ErrorKind::CannotCreate, errno);
    }
    // The open's error does not tell a link from a plain file, so the entry itself is examined.
    // `err` was saved earlier because this call may overwrite errno.
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return refused(ErrorKind::Link, err);
      if (!S_ISDIR(st.st_mode)) return refused(ErrorKind::NotFolder, err);
    }
    return refused(ErrorKind::CannotOpen, err);
  }
  return refused(ErrorKind::CannotOpen, 0);
}

}  // namespace

bool holds_nul(std::string_view relative) { return relative.find('\0') != std::string_view::npos; }

std::optional<std::size_t> control_character_at(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, refusing
    // UTF-8 names.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return i;
  }
  return std::nullopt;
}

std::vector<std::string_view> path_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `start` may equal the size after a trailing slash, which yields one empty part that is
  // skipped: "a//./b/" gives "a" and "b".
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::expected<std::filesystem::path, Error> join_beneath(const std::filesystem::path& root,
                                                         std::string_view relative, BeneathOptions options) {
  const std::string whole(relative);
  if (!relative.empty() && relative.front() == '/') return std::unexpected(Error(ErrorKind::Absolute, whole));
  // Tested before the other control characters, which include NUL, so that it keeps its own error
  // kind.
  if (holds_nul(relative)) return std::unexpected(Error(ErrorKind::NulByte, whole));
  if (control_character_at(relative)) return std::unexpected(Error(ErrorKind::ControlCharacter, whole));
  auto parts = path_components(relative);
  if (parts.empty()) return std::unexpected(Error(ErrorKind::NoFile, whole));
  for (auto part : parts)
    if (part == "..") return std::unexpected(Error(ErrorKind::ParentDir, whole));

  const std::string root_text = root.empty() ? std::string(".") : root.string();
  Fd dir(::open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(Error(ErrorKind::RootUnopenable, root_text, {}, errno));

  std::string prefix;
  // Stops before the last component: "a/b/c.txt" opens "a", then "b" with prefix "a/b".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    auto next = open_folder_step(dir, std::string(parts[i]), options.create_parents, relative, prefix);
    if (!next) return std::unexpected(next.error());
    // Closes the parent's descriptor, which the step above still needed.
    dir = std::move(*next);
  }
  if (options.file_leaf) {
    struct stat st;
    const std::string leaf(parts.back());
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(Error(ErrorKind::Link, whole, whole));
      if (S_ISDIR(st.st_mode)) return std::unexpected(Error(ErrorKind::IsFolder, whole, whole));
      if (!S_ISREG(st.st_mode)) return std::unexpected(Error(ErrorKind::NotRegular, whole, whole));
    } else if (errno != ENOENT) {
      return std::unexpected(Error(ErrorKind::CannotExamine, whole, whole, errno));
    }
  }
  // Joining an absolute path would discard `root`, so this relies on the leading slash having been
  // refused above.
  return root / std::filesystem::path(whole);
}

}  // namespace tarv::fs
