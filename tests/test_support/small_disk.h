// A real, small file system for tests of a full disk: a tmpfs of a given size mounted on a
// folder inside a mount namespace of the test process's own, so that nothing outside the
// process sees it. Needs CAP_SYS_ADMIN; `mounted()` is false (and the test skips) without.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

namespace tarv::test {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (ec || ::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    const std::string options = "size=" + std::to_string(bytes);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Writes one file until the disk holds no more; false when it never filled.
  bool fill(const std::string& name = "filler") const {
    std::FILE* f = std::fopen((at_ / name).c_str(), "wb");
    if (!f) return false;
    static const char block[4096] = {};
    bool full = false;
    for (int i = 0; i < 1'000'000 && !full; ++i) full = std::fwrite(block, 1, sizeof block, f) != sizeof block;
    full = (std::fflush(f) != 0 && errno == ENOSPC) || full;
    std::fclose(f);
    return full;
  }
  // Makes room again, as a user deleting a large file does.
  void free(const std::string& name = "filler") const {
    std::error_code ec;
    std::filesystem::remove(at_ / name, ec);
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace tarv::test
