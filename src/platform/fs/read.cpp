/*
 * Reads whole files into strings and allocates page-aligned buffers. read_whole_file opens the
 * path, turns folders away and passes the reported size to read_to_end, which leaves the
 * descriptor for its caller to close.
 */
#include "platform/fs/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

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
  // A file that says it is empty may still have bytes (the kernel's own files).
  auto bytes = read_to_end(fd, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 4095, false);
  ::close(fd);
  if (!bytes) return error(bytes.error());
  return std::move(*bytes);
}

std::expected<std::string, int> read_to_end(int fd, std::size_t expected_size, bool regular) {
  // The size is only a hint. The spare byte lets a regular file of 100 bytes finish in one read:
  // 100 of 101 is short, hence the end.
  std::string bytes(expected_size + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // Reached when the file holds more than expected; a read with no room left would return 0 and
    // pass for the end.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    used += static_cast<std::size_t>(n);
    // For other descriptors a short read proves nothing, so they are read until 0 comes back.
    if (n == 0 || (regular && used < bytes.size())) break;
  }
  bytes.resize(used);
  return bytes;
}

namespace {
constexpr std::size_t kPage = 4096;
}

ReadBlock::ReadBlock(std::size_t size) : size_(size) {
  // aligned_alloc wants a multiple of the alignment; the tail past `size` is never used.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + kPage - 1) / kPage * kPage;
  // Size 5000 is rounded up to 8192, and size 0 to 4096.
  data_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, rounded)));
  if (!data_) throw std::bad_alloc();
}

// Memory from aligned_alloc must go back through free, not delete.
void ReadBlock::Free::operator()(std::uint8_t* p) const { std::free(p); }

}  // namespace tarv::fs
