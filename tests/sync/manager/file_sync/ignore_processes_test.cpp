// Two real device processes (tools/sync_node): the receiver's `.tarvignore` keeps the
// peer's files out of the paths it excludes, in the first sync's handshake as in the live
// session, for text and for files that move as chunks, while everything else arrives.
// The receiver's rules are its own (they exclude the ignore file itself, so they never
// reach the sender, which offers everything).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "sync/manager/file_sync/space_files.h"
#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using Node = test::SyncNode;

TEST(IgnoreProcesses, WhatTheReceiverIgnoresIsWrittenByNeitherTheHandshakeNorTheLiveSession) {
  test::TempDir dir;
  Node a(dir.path() / "a"), b(dir.path() / "b");
  b.write(".tarvignore", ".tarvignore\n*.log\nbuild/\nmine.md\n");
  b.write("mine.md", "b's own\n");
  const std::string binary = "\xff\xfe binary " + std::string(2000, '\x01');
  for (const std::string turn : {"handshake", "live"}) {
    if (turn == "live") {
      ASSERT_TRUE(eventually([&] { return b.read("handshake.md") == "handshake\n"; }, 60000ms)) << b.log_text();
      std::this_thread::sleep_for(500ms);  // past the first pass of the watcher
    }
    a.write(turn + ".log", turn + " log\n");
    a.write("build/" + turn + ".md", turn + " build\n");
    a.write("build/" + turn + ".bin", binary);
    a.write("docs/build/" + turn + ".md", turn + " nested build\n");
    a.write("mine.md", "a's " + turn + "\n");
    if (turn == "live") {
      std::this_thread::sleep_for(500ms);  // the file let through comes last
      a.write(turn + ".md", turn + "\n");
    } else {
      a.write(turn + ".md", turn + "\n");
      ASSERT_NO_FATAL_FAILURE(a.start());
      ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
    }
  }
  ASSERT_TRUE(eventually([&] { return b.read("live.md") == "live\n"; }, 30000ms)) << b.log_text();
  std::this_thread::sleep_for(1000ms);  // what came before it has been taken in, or refused
  const auto files = files_of(b.space);
  std::map<std::string, std::string> expected{
      {"handshake.md", "handshake\n"}, {"live.md", "live\n"}, {"mine.md", "b's own\n"}};
  EXPECT_EQ(files, expected);
  EXPECT_FALSE(stdfs::exists(b.space / "build"));
  EXPECT_FALSE(stdfs::exists(b.space / "docs" / "build"));
  EXPECT_EQ(b.read(".tarvignore"), ".tarvignore\n*.log\nbuild/\nmine.md\n");
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
