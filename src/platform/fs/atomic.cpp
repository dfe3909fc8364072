#include "platform/fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/util/random.h"

namespace tarv::fs {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(5);

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// The file is created before its bytes go in; with an exact mode the bits are set on the
// still-empty file, so a secret is never readable by others, not even briefly.
Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        std::optional<mode_t> exact_mode) {
  const mode_t create_mode = exact_mode ? (*exact_mode & 0600) : 0666;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return fail("Failed to write temp bytes: " + os_error(errno));
  auto failed = [&](int err) {
    ::close(fd);
    return fail("Failed to write temp bytes: " + os_error(err));
  };
  if (exact_mode && ::fchmod(fd, *exact_mode) != 0) return failed(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail("Failed to write temp bytes: " + os_error(errno));
  return {};
}

// A replaced file keeps its permission bits; links and other kinds are left alone.
void take_target_mode(const std::filesystem::path& temp, const std::filesystem::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::chmod(temp.c_str(), st.st_mode & 07777);
}

Status rename_with_retries(const std::filesystem::path& temp, const std::filesystem::path& target) {
  std::string last_error;
  for (int attempt = 1; attempt <= kAtomicRenameAttempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    last_error = os_error(errno);
    if (attempt < kAtomicRenameAttempts) std::this_thread::sleep_for(kRetryPause);
  }
  ::unlink(temp.c_str());
  return fail("atomic replace of " + target.string() + " failed after " +
              std::to_string(kAtomicRenameAttempts) + " attempts: " + last_error);
}

}  // namespace

Result<std::filesystem::path> atomic_temp_path(const std::filesystem::path& target) {
  if (target.empty() || target == target.root_path())
    return fail("File has no parent directory");
  return target.parent_path() / (std::string(kAtomicTempPrefix) + uuid_v4());
}

Status atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                    std::optional<mode_t> exact_mode) {
  auto temp = atomic_temp_path(target);
  if (!temp) return std::unexpected(temp.error());
  if (auto written = write_whole_file(*temp, bytes, exact_mode); !written) return written;
  if (!exact_mode) take_target_mode(*temp, target);
  return rename_with_retries(*temp, target);
}

Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    std::optional<mode_t> exact_mode) {
  return atomic_write(target, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                      exact_mode);
}

Status atomic_replace(const std::filesystem::path& temp, const std::filesystem::path& target) {
  take_target_mode(temp, target);
  return rename_with_retries(temp, target);
}

}  // namespace tarv::fs
