/*
 * Reads the system clock as whole seconds or milliseconds since the epoch and formats seconds as
 * UTC text. That clock can be set back, so the difference of two readings is no reliable duration.
 */
#include "platform/util/time.h"

#include <chrono>
#include <algorithm>
#include <ctime>

namespace tarv {

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_millis_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string utc_timestamp(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // Fills our own tm, where gmtime would share one among threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A clock set before the epoch reads as the epoch itself.
std::string utc_timestamp_now() { return utc_timestamp(std::max<std::int64_t>(0, unix_seconds_now())); }

}  // namespace tarv
