// What says that a file is still the version that was read: its identity, size and times.
// Taking a reading as standing for a file later needs both: the same stamp, and times that
// were older than the reading by more than the file clock's step.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace tarv::fs {

// The same inode, size, modification and change times. Every write changes the change time,
// which no program can set back.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);

// Now on the clock the file times come from, in nanoseconds.
std::int64_t file_clock_now_ns();

// The file times' clock moves in steps of a few milliseconds: a write just after a read may
// leave the times as they were. A reading begun at `read_from_ns` shows every later write only
// when both times were older than it by more than this step.
inline constexpr std::int64_t kFileClockStepNs = 100'000'000;
bool older_than_reading(const FileStamp& stamp, std::int64_t read_from_ns);

}  // namespace tarv::fs
