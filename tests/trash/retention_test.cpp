/*
 * Checks the limits on how long and how large the trash may grow: their defaults, which JSON texts
 * parse, and how a settings file changes the process-wide value. Parsing is tested apart from
 * loading, since only loading touches the shared setting.
 */
#include "trash/retention.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::trash {
namespace {

using test::TempDir;
using test::write_file;

// The setting is process-wide; each case puts the default back.
class RetentionSetting : public ::testing::Test {
 protected:
  // Resetting beforehand too keeps a value left by an earlier test out of the case.
  void SetUp() override { set_retention(Retention{}); }
  void TearDown() override { set_retention(Retention{}); }
};

TEST_F(RetentionSetting, DefaultsToThirtyDaysAndOneGibibyte) {
  EXPECT_EQ(current_retention(), (Retention{30, 1073741824}));
}

TEST_F(RetentionSetting, AcceptsValuesWithinBoundsOnly) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The rows sit on both sides of each limit: 1 and 3650 days pass, 0 and 3651 fail; 1048576 bytes
  // pass, 1048575 fail. The largest accepted size is 2^64 - 1, which needs an unsigned 64-bit
  // field.
  const Case cases[] = {
      {R"({"max_age_days": 1, "max_bytes": 1048576})", true},
      {R"({"max_age_days": 3650, "max_bytes": 18446744073709551615, "other": 1})", true},
      {R"({"max_age_days": 0, "max_bytes": 1048576})", false},
      {R"({"max_age_days": 3651, "max_bytes": 1048576})", false},
      {R"({"max_age_days": 7, "max_bytes": 1048575})", false},
      {R"({"max_age_days": 7})", false},
      {R"({"max_age_days": "7", "max_bytes": 1048576})", false},
      {R"({"max_age_days": 7, "max_age_days": 8, "max_bytes": 1048576})", false},
      {R"([7, 1048576])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retention(c.text).has_value(), c.accepted) << c.text;
}

TEST_F(RetentionSetting, LoadStoresAGoodFileAndLeavesTheSettingForABadOne) {
  TempDir dir;
  load_retention(dir.path());  // no file
  EXPECT_EQ(current_retention(), Retention{});

  write_file(dir.path() / "trash-retention.json", R"({"max_age_days": 0, "max_bytes": 1048576})");
  // The capture must exist before the load whose log record it is asked for.
  log::Capture capture;
  load_retention(dir.path());
  EXPECT_EQ(current_retention(), Retention{});
  EXPECT_TRUE(capture.has_op("trash_retention_unusable"));

  write_file(dir.path() / "trash-retention.json", R"({"max_age_days": 7, "max_bytes": 2097152})");
  load_retention(dir.path());
  EXPECT_EQ(current_retention(), (Retention{7, 2097152}));
}

}  // namespace
}  // namespace tarv::trash
