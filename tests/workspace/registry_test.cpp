/*
 * Exercises three pieces against real temporary folders and literal inputs: the registry of
 * mounted spaces kept as JSON in a data directory, the key that folds spellings of a folder path
 * together, and the list built from connected peer ids. The registry tests go through disk:
 * add_space writes spaces-registry.json, and a later load or a raw read of the file shows what was
 * kept. Each test makes its own TempDir, so no registry state passes between them.
 */
#include "workspace/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "test_support/temp_dir.h"
#include "workspace/folder_keys.h"

namespace tarv::workspace {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(SpacesRegistry, FirstAddCreatesTheDataDirAndOneEntry) {
  TempDir base;
  // Neither this directory nor the space exists yet: load must give an empty registry for a
  // missing directory, and add_space must create both.
  const auto data = base.path() / "data";
  const auto space = (base.path() / "space").string();
  EXPECT_TRUE(SpacesRegistry::load(data).mounted.empty());
  ASSERT_TRUE(SpacesRegistry::add_space(data, space));
  const std::string stored = read_file(data / "spaces-registry.json");
  // regex_match has to cover the whole file, so this pins the two-space indent, the key order, a
  // UTC time in whole seconds and the absence of a final newline.
  const std::regex form(R"re(\{\n  "mounted": \[\n    \{\n      "path": "(.*)",\n      "mounted_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\n    \}\n  \]\n\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(stored, match, form)) << stored;
  EXPECT_EQ(match[1], space);
  EXPECT_TRUE(stdfs::is_directory(base.path() / "space/.tarv/states"));
}

TEST(SpacesRegistry, TheSamePathTwiceIsOneEntryButEveryDistinctFolderIsRegistered) {
  TempDir data;
  ASSERT_TRUE(SpacesRegistry::add_space(data.path(), "/home/a/Space"));
  const auto first = SpacesRegistry::load(data.path());
  ASSERT_TRUE(SpacesRegistry::add_space(data.path(), "/home/a/Space"));
  // Compares the whole registry, so a repeated add may neither append an entry nor change the
  // stored one.
  EXPECT_EQ(SpacesRegistry::load(data.path()), first);
  // Distinct folders on Linux: letter case, a backslash inside a name, a trailing "/".
  for (const char* other : {"/home/a/space", "/home/a\\Space", "/home/a/Space/"})
    ASSERT_TRUE(SpacesRegistry::add_space(data.path(), other));
  const auto all = SpacesRegistry::load(data.path());
  ASSERT_EQ(all.mounted.size(), 4u);
  EXPECT_EQ(all.mounted[0], first.mounted[0]);
  EXPECT_EQ(all.mounted[1].path, "/home/a/space");
  EXPECT_EQ(all.mounted[3].path, "/home/a/Space/");
}

TEST(SpacesRegistry, AnUnusableRegistryReadsEmptyAndIsNeverOverwritten) {
  // In order: an entry without mounted_at, text after a complete object, no JSON at all, and a
  // path holding the byte 0xFF, which is not valid UTF-8.
  const std::string cases[] = {
      R"({"mounted":[{"path":"/a"}]})",
      R"({"mounted":[{"path":"/a","mounted_at":"t"}]} trailing)",
      "not json",
      "{\"mounted\":[{\"path\":\"/\xff\",\"mounted_at\":\"t\"}]}",
  };
  for (const auto& damaged : cases) {
    TempDir data;
    write_file(data.path() / "spaces-registry.json", damaged);
    // load shows damage as an empty registry, so add_space has to tell damaged from absent itself;
    // otherwise it would replace the user's list with one entry.
    EXPECT_TRUE(SpacesRegistry::load(data.path()).mounted.empty()) << damaged;
    auto added = SpacesRegistry::add_space(data.path(), "/new/space");
    ASSERT_FALSE(added) << damaged;
    EXPECT_NE(added.error().find("it was left as it is and the space was not registered"), std::string::npos)
        << added.error();
    EXPECT_EQ(read_file(data.path() / "spaces-registry.json"), damaged);
  }
  // A directory under the registry's file name must also make the add fail.
  TempDir folder_in_place;
  stdfs::create_directories(folder_in_place.path() / "spaces-registry.json");
  EXPECT_FALSE(SpacesRegistry::add_space(folder_in_place.path(), "/new/space"));
}

// Replaced, not rewritten in place: a reader that opened the old file keeps its bytes.
TEST(SpacesRegistry, AddReplacesTheFileAtomically) {
  TempDir data;
  ASSERT_TRUE(SpacesRegistry::add_space(data.path(), "/a"));
  const auto file = data.path() / "spaces-registry.json";
  const std::string before = read_file(file);
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(SpacesRegistry::add_space(data.path(), "/b"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), before);
  EXPECT_EQ(SpacesRegistry::load(data.path()).mounted.size(), 2u);
}

TEST(SpacesRegistry, UnknownKeysAreIgnoredAndDroppedOnTheNextWrite) {
  TempDir data;
  write_file(data.path() / "spaces-registry.json",
             R"({"version":2,"mounted":[{"path":"/a","mounted_at":"2026-01-01T00:00:00Z","pinned":true}]})");
  ASSERT_EQ(SpacesRegistry::load(data.path()).mounted.size(), 1u);
  ASSERT_TRUE(SpacesRegistry::add_space(data.path(), "/b"));
  const std::string stored = read_file(data.path() / "spaces-registry.json");
  EXPECT_EQ(stored.find("pinned"), std::string::npos);
  // The rewrite carries the old entry's time over instead of stamping it again.
  EXPECT_EQ(SpacesRegistry::load(data.path()).mounted.at(0).mounted_at, "2026-01-01T00:00:00Z");
}

TEST(SpacesRegistry, AnUncreatableDataDirIsReported) {
  TempDir base;
  write_file(base.path() / "file", "x");
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever the user's permissions.
  auto added = SpacesRegistry::add_space(base.path() / "file/data", (base.path() / "s").string());
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("Failed to create app data dir: ")) << added.error();
}

TEST(FolderPathKey, OneKeyForEverySpellingOfAFolder) {
  // Unlike registry entries, keys ignore letter case, backslash versus slash, and trailing
  // slashes; the root therefore becomes the empty key.
  EXPECT_EQ(folder_path_key("/Home/A/Space/"), folder_path_key("/home/a/space"));
  EXPECT_EQ(folder_path_key("C:\\Work\\Space"), "c:/work/space");
  EXPECT_EQ(folder_path_key("/"), "");
  EXPECT_EQ(folder_path_key("///"), "");
  EXPECT_EQ(folder_path_key("/ÉTÉ/ΣΟΦΊΑ/Straße"), "/été/σοφία/straße");
  // Lowercasing can lengthen a key: U+0130 (two bytes) becomes "i" plus the combining dot U+0307
  // (three bytes).
  EXPECT_EQ(folder_path_key("/\xc4\xb0stanbul"), "/i\xcc\x87stanbul");
  // An invalid byte becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(folder_path_key("/bad\xff"), "/bad\xef\xbf\xbd");
}

TEST(ConnectedPeerEntries, NamedByTheFirstEightCharacters) {
  // The set iterates in byte order, digits before letters, which gives the indexes below. The
  // names cover an id cut to eight characters, one of exactly eight, and a shorter one kept whole.
  const std::set<std::string> ids{"abcdefgh", "0123456789abcdef", "short"};
  auto entries = connected_peer_entries(ids);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (PeerInfo{"0123456789abcdef", "01234567", true}));
  EXPECT_EQ(entries[1], (PeerInfo{"abcdefgh", "abcdefgh", true}));
  EXPECT_EQ(entries[2], (PeerInfo{"short", "short", true}));
  EXPECT_TRUE(connected_peer_entries(std::unordered_set<std::string>{}).empty());
}

}  // namespace
}  // namespace tarv::workspace
