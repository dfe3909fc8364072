// Wall-clock time as the stored formats and the wire carry it.
#pragma once

#include <cstdint>
#include <string>

namespace tarv {

std::int64_t unix_seconds_now();
std::int64_t unix_millis_now();
// "YYYY-MM-DDTHH:MM:SSZ" for the given seconds since the Unix epoch (UTC).
std::string utc_timestamp(std::int64_t unix_seconds);
std::string utc_timestamp_now();

}  // namespace tarv
