// A file a peer sent whole, written through a folder held open beneath the root: what is
// already at its name decides between a plain write, nothing new, a conflict copy of
// ours first, and a refusal that leaves a link, its target and a folder untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>
#include <string>

#include "platform/fs/folder.h"
#include "sync/manager/file_sync/io.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

namespace stdfs = std::filesystem;

// Every regular file of `dir` (not below it) with its content.
std::map<std::string, std::string> files_in(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().filename().string()] = test::read_file(e.path());
  return out;
}

struct WriteCase {
  const char* name;
  std::function<void(const stdfs::path& folder, const stdfs::path& outside)> arrange;
  bool ok;
  bool same;
  std::set<std::string> contents;  // of the folder's regular files afterwards
};

TEST(WriteNewFileInFolder, WhatStandsAtTheNameDecidesTheWrite) {
  const std::string peers = "the peer's text\n";
  const std::vector<WriteCase> cases = {
      {"nothing there", [](const stdfs::path&, const stdfs::path&) {}, true, false, {peers}},
      {"the same bytes", [&](const stdfs::path& f, const stdfs::path&) { test::write_file(f / "n.md", peers); }, true,
       true, {peers}},
      {"other bytes: ours is kept as a copy first",
       [](const stdfs::path& f, const stdfs::path&) { test::write_file(f / "n.md", "ours\n"); }, true, false,
       {peers, "ours\n"}},
      {"a link to a file outside",
       [](const stdfs::path& f, const stdfs::path& out) { stdfs::create_symlink(out / "secret.txt", f / "n.md"); },
       false, false, {}},
      {"a folder", [](const stdfs::path& f, const stdfs::path&) { stdfs::create_directories(f / "n.md"); }, false,
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const stdfs::path folder_path = dir.path() / "space" / "sub", outside = dir.path() / "outside";
    stdfs::create_directories(folder_path);
    test::write_file(outside / "secret.txt", "outside\n");
    c.arrange(folder_path, outside);
    auto folder = fs::Folder::open(folder_path);
    ASSERT_TRUE(folder) << folder.error();
    bool same = false;
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(peers.data()), peers.size());
    Status written = io::write_new_file_in(*folder, "n.md", folder_path / "n.md", "sub/n.md", content, &same);
    EXPECT_EQ(written.has_value(), c.ok) << (written ? "" : written.error());
    EXPECT_EQ(same, c.same);
    std::set<std::string> contents;
    for (const auto& [name, text] : files_in(folder_path)) contents.insert(text);
    EXPECT_EQ(contents, c.contents);
    if (c.ok) {
      EXPECT_EQ(test::read_file(folder_path / "n.md"), peers);
    }
    EXPECT_EQ(test::read_file(outside / "secret.txt"), "outside\n");
  }
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
