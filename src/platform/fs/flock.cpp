/*
 * Takes and releases flock locks, with an open descriptor as a guard's whole state: -1 means
 * nothing is held. Both factories share lock_file and differ only in whether they wait.
 */
#include "platform/fs/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarv::fs {
namespace {

// FileLock's constructor is private, so the member functions pass in a lambda that may call it.
Result<FileLock> lock_file(const std::filesystem::path& path, int op, auto make) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open lock file " + path.string() + ": " + std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return fail("locked");
    return fail("cannot lock " + path.string() + ": " + std::strerror(err));
  }
  return make(fd);
}

}  // namespace

Result<FileLock> FileLock::exclusive(const std::filesystem::path& path) {
  return lock_file(path, LOCK_EX, [](int fd) { return FileLock(fd); });
}

Result<FileLock> FileLock::try_exclusive(const std::filesystem::path& path) {
  return lock_file(path, LOCK_EX | LOCK_NB, [](int fd) { return FileLock(fd); });
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released first; overwriting fd_ would leak its descriptor and keep
    // that lock.
    unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  // Makes a second unlock a no-op, so a reused descriptor number is not closed by mistake.
  fd_ = -1;
}

}  // namespace tarv::fs
