/*
 * Condenses a stat result into a comparable stamp and judges whether its times lie far enough
 * before a reading began.
 */
#include "platform/fs/stamp.h"

#include <ctime>

namespace tarv::fs {
namespace {

std::int64_t ns_of(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp stamp_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

std::int64_t file_clock_now_ns() {
  struct timespec t {};
  (void)::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

bool older_than_reading(const FileStamp& stamp, std::int64_t read_from_ns) {
  // Strict comparison: a time exactly 100 ms before the reading still counts as too recent.
  return stamp.mtime_ns + kFileClockStepNs < read_from_ns && stamp.ctime_ns + kFileClockStepNs < read_from_ns;
}

}  // namespace tarv::fs
