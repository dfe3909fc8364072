/*
 * Checks utc_timestamp around leap days and a year's end, and the current time only for its shape.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/util/time.h"

namespace tarv {
namespace {

TEST(UtcTimestamp, LeapDaysAndTheLastDayOfALeapYear) {
  EXPECT_EQ(utc_timestamp(1709208000), "2024-02-29T12:00:00Z");
  EXPECT_EQ(utc_timestamp(1735689599), "2024-12-31T23:59:59Z");  // day 366, still December
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");   // divisible by 400
  // The day after 28 February, so a wrongly counted leap day would print 02-29.
  EXPECT_EQ(utc_timestamp(4107542400), "2100-03-01T00:00:00Z");  // 2100 has no 29 February
  EXPECT_TRUE(std::regex_match(utc_timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

}  // namespace
}  // namespace tarv
