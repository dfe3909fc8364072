#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "test_support/temp_dir.h"

namespace tarv::log {
namespace {

TEST(LogSpan, RecordsCarryTheSpansOfTheirThreadWhileTheyAreEntered) {
  Capture capture;
  info("before", {{"op", "before"}});
  {
    Span outer("crdt_actor", {{"trace_id", "t-1"}});
    info("inside", {{"op", "inside"}});
    {
      Span inner("write_back");
      info("nested", {{"op", "nested"}});
    }
    std::thread other([] { info("elsewhere", {{"op", "elsewhere"}}); });
    other.join();
  }
  info("after", {{"op", "after"}});

  struct Case {
    const char* op;
    std::vector<std::string> spans;
    const char* trace_id;
  };
  const Case cases[] = {
      {"before", {}, ""},
      {"inside", {"crdt_actor"}, "t-1"},
      {"nested", {"crdt_actor", "write_back"}, "t-1"},
      {"elsewhere", {}, ""},  // another thread is not inside this thread's span
      {"after", {}, ""},
  };
  for (const Case& c : cases) {
    auto records = capture.with_op(c.op);
    ASSERT_EQ(records.size(), 1u) << c.op;
    EXPECT_EQ(records[0].spans, c.spans) << c.op;
    EXPECT_EQ(records[0].field("trace_id"), c.trace_id) << c.op;
    EXPECT_EQ(records[0].fields.front().key, "op") << "the call's own fields come first";
  }
}

TEST(LogSpan, TheFileLineNamesTheSpanBeforeTheMessage) {
  test::TempDir dir;
  const auto file = dir.path() / "tarv.log";
  ASSERT_TRUE(init_file(file, Level::Info));
  {
    Span span("crdt_actor", {{"trace_id", "abc 1"}});
    warn("[CRDT] something", {{"op", "thing"}});
  }
  warn("[CRDT] outside", {{"op", "outside"}});
  shutdown();
  const std::string text = test::read_file(file);
  EXPECT_NE(text.find("crdt_actor{trace_id=\"abc 1\"}: [CRDT] something op=thing\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [CRDT] outside op=outside\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("crdt_actor{trace_id=\"abc 1\"}: [CRDT] outside"), std::string::npos) << text;
}

// A peer's text inside a message or a field can neither start a line of its own nor put a
// terminal control into the file.
TEST(LogFile, ControlCharactersInMessagesAndFieldsAreEscaped) {
  test::TempDir dir;
  const auto file = dir.path() / "tarv.log";
  ASSERT_TRUE(init_file(file, Level::Info));
  const std::string forged = "x\n2026-01-01T00:00:00.000000Z info [SYNC] accept_loop: PIN accepted for y";
  warn("[SYNC] probe_peer: peer identified as '" + forged + "\x1b[8m'", {{"op", "probe"}, {"label", "\x1b]0;t\x07 q\"\\"}});
  shutdown();
  const std::string text = test::read_file(file);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("identified as 'x\\n2026-01-01T00:00:00.000000Z info [SYNC]"), std::string::npos) << text;
  EXPECT_NE(text.find("\\x1b[8m' op=probe label=\"\\x1b]0;t\\x07 q\\\"\\\\\"\n"), std::string::npos) << text;
}

// The writer starts with the first record that reaches the file; before that the file
// exists and the level set up already decides what is enabled and what is dropped.
TEST(LogFile, TheLevelHoldsBeforeAndAfterTheWriterStarts) {
  test::TempDir dir;
  const auto file = dir.path() / "tarv.log";
  ASSERT_TRUE(init_file(file, Level::Warn));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(enabled(Level::Info));
  EXPECT_TRUE(enabled(Level::Warn));
  info("[CORE] below the level", {{"op", "below_first"}});
  warn("[CORE] first to reach the file", {{"op", "first"}});
  info("[CORE] below the level", {{"op", "below_after"}});
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_TRUE(enabled(Level::Error));
  shutdown();
  const std::string text = test::read_file(file);
  EXPECT_NE(text.find(" [CORE] first to reach the file op=first\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("below_"), std::string::npos) << text;
}

// A daemon's lines are on disk within a second of being logged, not only at exit or on a
// warning, so a crash or a `kill -9` loses at most that last second.
TEST(LogFile, AnInfoLineReachesTheFileWithinASecondWhileTheWriterRuns) {
  test::TempDir dir;
  const auto file = dir.path() / "tarv.log";
  ASSERT_TRUE(init_file(file, Level::Info));
  info("[CORE] running", {{"op", "still_running"}});
  bool written = false;
  for (int i = 0; i < 30 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = test::read_file(file).find(" [CORE] running op=still_running\n") != std::string::npos;
  }
  EXPECT_TRUE(written) << "not on disk 1.5 s after it was logged";
  shutdown();
}

}  // namespace
}  // namespace tarv::log
