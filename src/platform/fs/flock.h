// Advisory file locks (flock) held for the life of a guard.
// Threads: a guard belongs to one thread at a time; two guards of one path exclude each
// other within a process as across processes.
#pragma once

#include <filesystem>

#include "platform/util/result.h"

namespace tarv::fs {

class FileLock {
 public:
  // Creates `path` when missing (mode 0644) and blocks until an exclusive lock is held.
  static Result<FileLock> exclusive(const std::filesystem::path& path);
  // Like exclusive, but gives up at once when another holder has it: an error reading
  // "locked" in that case.
  static Result<FileLock> try_exclusive(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases early; the destructor then does nothing.
  void unlock();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tarv::fs
