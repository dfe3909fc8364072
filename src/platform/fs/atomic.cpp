#include "platform/fs/atomic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/fs/durable.h"
#include "platform/fs/read.h"
#include "platform/fs/write.h"
#include "platform/util/random.h"

namespace tarv::fs {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(5);

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// With a mode, the file is created owner-only and given exactly those bits while it is
// still empty; without one it gets 0666 less the umask. A file that could not be written
// whole is removed: a full disk must not fill up with temporary files.
Status write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                        std::optional<mode_t> mode, bool flush = false) {
  const mode_t create_mode = mode ? (*mode & 0600) : 0666;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, create_mode);
  if (fd < 0) return fail("Failed to write temp bytes: " + os_error(errno));
  auto failed = [&](int err) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail("Failed to write temp bytes: " + os_error(err));
  };
  if (mode && ::fchmod(fd, *mode) != 0) return failed(errno);
  if (const int err = write_fully(fd, bytes); err != 0) return failed(err);
  if (flush) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail("Failed to flush temp bytes: " + os_error(err));
    }
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return fail("Failed to write temp bytes: " + os_error(err));
  }
  return {};
}

// The permission bits of an existing regular file at `target`; links and other kinds
// are left alone.
std::optional<mode_t> existing_mode(const std::filesystem::path& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

void take_target_mode(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (auto mode = existing_mode(target)) ::chmod(temp.c_str(), *mode);
}

// A path as text for messages: ill-formed UTF-8 sequences each become U+FFFD.
std::string display_path(const std::filesystem::path& path) {
  const std::string raw = path.string();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto lead = static_cast<unsigned char>(raw[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool well_formed = length > 0 && i + length <= raw.size() && !(lead == 0xC0 || lead == 0xC1 || lead > 0xF4);
    for (std::size_t k = 1; well_formed && k < length; ++k)
      well_formed = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (well_formed && length == 3) {
      const auto second = static_cast<unsigned char>(raw[i + 1]);
      well_formed = !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second >= 0xA0);
    }
    if (well_formed && length == 4) {
      const auto second = static_cast<unsigned char>(raw[i + 1]);
      well_formed = !(lead == 0xF0 && second < 0x90) && !(lead == 0xF4 && second >= 0x90);
    }
    if (!well_formed) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(raw, i, length);
    i += length;
  }
  return out;
}

Status rename_with_retries(const std::filesystem::path& temp, const std::filesystem::path& target) {
  std::string last_error;
  for (int attempt = 1; attempt <= kAtomicRenameAttempts; ++attempt) {
    if (::rename(temp.c_str(), target.c_str()) == 0) return {};
    last_error = os_error(errno);
    if (attempt < kAtomicRenameAttempts) std::this_thread::sleep_for(kRetryPause);
  }
  ::unlink(temp.c_str());
  return fail("atomic replace of " + display_path(target) + " failed after " +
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
  // The old file's bits are set before any byte is written, so content that was private
  // is never readable by others in the temporary file either.
  const std::optional<mode_t> mode = exact_mode ? exact_mode : existing_mode(target);
  if (auto written = write_whole_file(*temp, bytes, mode); !written) return written;
  return rename_with_retries(*temp, target);
}

Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    std::optional<mode_t> exact_mode) {
  return atomic_write(target, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                      exact_mode);
}

Status atomic_write_durable(const std::filesystem::path& target, std::string_view bytes,
                            std::optional<mode_t> exact_mode) {
  auto temp = atomic_temp_path(target);
  if (!temp) return std::unexpected(temp.error());
  const std::optional<mode_t> mode = exact_mode ? exact_mode : existing_mode(target);
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto written = write_whole_file(*temp, data, mode, true); !written) return written;
  if (auto renamed = rename_with_retries(*temp, target); !renamed) return renamed;
  return sync_file_and_folder(target);
}

Status atomic_replace(const std::filesystem::path& temp, const std::filesystem::path& target) {
  take_target_mode(temp, target);
  return rename_with_retries(temp, target);
}

}  // namespace tarv::fs

namespace tarv::fs {
namespace {

// Waits until no one holds the open file `fd` open for writing: true once a read lease is
// granted (it is then held, with no owner to signal, until released), false when the wait
// ran out or leases are not to be had here (another owner's file, a file system without).
bool lease_once_writers_are_done(int fd) {
  constexpr auto kStep = std::chrono::milliseconds(1);
  for (auto waited = std::chrono::milliseconds(0); waited < kReplacedWriterWait; waited += kStep) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
      // A lease names this process as the one to signal when it is broken; no one else
      // knows the temporary name, and the lease is released right after the read.
      (void)::fcntl(fd, F_SETOWN, 0);
      return true;
    }
    if (errno != EAGAIN) return false;
    std::this_thread::sleep_for(kStep);
  }
  return false;
}

}  // namespace

Result<std::optional<std::string>> atomic_replace_reading_old(const std::filesystem::path& temp,
                                                              const std::filesystem::path& target,
                                                              const std::function<bool(const struct stat&)>& unchanged) {
  take_target_mode(temp, target);
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // No file to swap with, or a file system that cannot swap: the plain rename.
    if (auto renamed = rename_with_retries(temp, target); !renamed) return std::unexpected(renamed.error());
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
    ::unlink(temp.c_str());
    return fail(display_path(target) + " is not a file");
  }
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  const bool leased = lease_once_writers_are_done(fd);
  ::unlink(temp.c_str());
  std::optional<std::string> old;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !(unchanged && unchanged(st))) {
    if (auto bytes = read_to_end(fd, static_cast<std::size_t>(st.st_size), true)) old = std::move(*bytes);
  }
  if (leased) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  ::close(fd);
  return old;
}

}  // namespace tarv::fs
