#include "platform/fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarv::fs {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  auto error = [](int err) { return std::unexpected(std::error_code(err, std::generic_category())); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error(errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return error(err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return error(EISDIR);
  }
  // Read straight into the string (no stack buffer: actor threads run on small stacks),
  // growing it when the file turns out longer than its size said.
  std::string bytes;
  std::size_t used = 0;
  bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
  while (true) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return error(err);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  ::close(fd);
  return bytes;
}

}  // namespace tarv::fs
