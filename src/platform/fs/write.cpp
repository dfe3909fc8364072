/*
 * Loops over write until the whole span is out, resuming after the bytes already taken; an empty
 * span gives 0 without a call.
 */
#include "platform/fs/write.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tarv::fs {

int write_fully(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace tarv::fs
