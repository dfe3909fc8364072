#include "platform/fs/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tarv::fs {
namespace {

// Owns one open folder descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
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

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string refusal(std::string_view relative, std::string_view prefix, std::string_view what) {
  return "refusing `" + std::string(relative) + "`: `" + std::string(prefix) + "` " +
         std::string(what);
}

// Opens `name` in `dir` as a folder without following a link, creating it first when
// asked. O_PATH is enough to walk on and to create beneath.
Result<Fd> open_folder_step(const Fd& dir, const std::string& name, bool create,
                            std::string_view relative, std::string_view prefix) {
  for (int round = 0; round < 2; ++round) {
    Fd next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid()) return next;
    int err = errno;
    if (err == ENOENT && create && round == 0) {
      if (::mkdirat(dir.get(), name.c_str(), 0777) == 0 || errno == EEXIST) continue;
      return fail(refusal(relative, prefix, "could not be created: " + os_error(errno)));
    }
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return fail(refusal(relative, prefix,
                            "is a symbolic link; writes never follow links out of the space"));
      if (!S_ISDIR(st.st_mode)) return fail(refusal(relative, prefix, "is not a folder"));
    }
    return fail(refusal(relative, prefix, "cannot be opened: " + os_error(err)));
  }
  return fail(refusal(relative, prefix, "cannot be opened"));
}

}  // namespace

bool holds_nul(std::string_view relative) { return relative.find('\0') != std::string_view::npos; }

std::optional<std::size_t> control_character_at(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return i;
  }
  return std::nullopt;
}

std::vector<std::string_view> path_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

Result<std::filesystem::path> join_beneath(const std::filesystem::path& root,
                                           std::string_view relative, BeneathOptions options) {
  if (!relative.empty() && relative.front() == '/')
    return fail("refusing `" + std::string(relative) + "`: an absolute path is not beneath the space");
  if (holds_nul(relative)) return fail("refusing a path with a NUL byte in it: no file name holds one");
  if (auto at = control_character_at(relative)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(relative[*at]);
    return fail(std::string("refusing a path with the control character 0x") + kDigits[byte >> 4] +
                kDigits[byte & 0xF] + " in it: no name this system shares holds one");
  }
  auto parts = path_components(relative);
  if (parts.empty()) return fail("refusing `" + std::string(relative) + "`: it names no file");
  for (auto part : parts)
    if (part == "..")
      return fail("refusing `" + std::string(relative) + "`: a `..` component leaves the space");

  const std::string root_text = root.empty() ? std::string(".") : root.string();
  Fd dir(::open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return fail("cannot open the space folder " + root_text + ": " + os_error(errno));

  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!prefix.empty()) prefix += '/';
    prefix += parts[i];
    auto next = open_folder_step(dir, std::string(parts[i]), options.create_parents, relative, prefix);
    if (!next) return std::unexpected(next.error());
    dir = std::move(*next);
  }
  if (options.file_leaf) {
    struct stat st;
    const std::string leaf(parts.back());
    if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const std::string whole = std::string(relative);
      if (S_ISLNK(st.st_mode))
        return fail(refusal(relative, whole, "is a symbolic link; writes never follow links out of the space"));
      if (S_ISDIR(st.st_mode)) return fail(refusal(relative, whole, "is a folder, not a file"));
      if (!S_ISREG(st.st_mode)) return fail(refusal(relative, whole, "is not a regular file"));
    } else if (errno != ENOENT) {
      return fail(refusal(relative, std::string(relative), "cannot be examined: " + os_error(errno)));
    }
  }
  return root / std::filesystem::path(std::string(relative));
}

}  // namespace tarv::fs
