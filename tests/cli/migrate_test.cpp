/*
 * Runs the migration of extension folders on made-up home folders and reads back where each file
 * ended up. The files hold short marker texts, so a check shows which copy survived as well as
 * that one exists.
 */
#include "cli/migrate.h"

#include <gtest/gtest.h>

#include "paths/app_paths.h"
#include "test_support/temp_dir.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Two older places feed the current folder: `tarv/extensions` in the home, and the same path
// inside the application's folder. Extension `b` exists on both sides, so the current copy wins.
TEST(MigrateExtensions, MovesOlderFoldersButNeverOverOneThatExists) {
  test::TempDir home;
  const fs::path current = home.path() / paths::kApplicationIdentifier / "extensions";
  write_file(home.path() / "tarv" / "extensions" / "a" / "manifest.json", "old a");
  write_file(home.path() / "tarv" / "extensions" / "b" / "manifest.json", "old b");
  write_file(current / "b" / "manifest.json", "current b");
  write_file(home.path() / paths::kApplicationIdentifier / "tarv" / "extensions" / "c" / "manifest.json", "c");
  migrate_extension_folders(home.path());
  EXPECT_EQ(read_file(current / "a" / "manifest.json"), "old a");
  EXPECT_EQ(read_file(current / "b" / "manifest.json"), "current b");
  EXPECT_EQ(read_file(current / "c" / "manifest.json"), "c");
  // The one that could not move stays where it was.
  EXPECT_EQ(read_file(home.path() / "tarv" / "extensions" / "b" / "manifest.json"), "old b");
}

// `x` has no manifest of its own but holds two extensions. The last by name, `b`, becomes `x`
// itself.
TEST(MigrateExtensions, LiftsTheLastNestedExtensionAndKeepsTheRest) {
  test::TempDir home;
  const fs::path app = home.path() / paths::kApplicationIdentifier;
  const fs::path x = app / "extensions" / "x";
  write_file(x / "a" / "manifest.json", "a");
  write_file(x / "b" / "manifest.json", "b");
  write_file(x / "notes.txt", "mine");
  // This folder has neither a manifest nor nested extensions, so it must stay as it is.
  write_file(app / "extensions" / "plain" / "package.json", "{}");
  migrate_extension_folders(home.path());
  EXPECT_EQ(read_file(x / "manifest.json"), "b");
  // No half-finished folder may be left under the working name.
  EXPECT_FALSE(fs::exists(app / "extensions" / "x.migrating"));
  // What was not moved is kept aside, not deleted.
  EXPECT_EQ(read_file(app / "extensions-kept" / "x" / "a" / "manifest.json"), "a");
  EXPECT_EQ(read_file(app / "extensions-kept" / "x" / "notes.txt"), "mine");
  EXPECT_EQ(read_file(app / "extensions" / "plain" / "package.json"), "{}");
  // A second start finds nothing more to do.
  migrate_extension_folders(home.path());
  EXPECT_EQ(read_file(x / "manifest.json"), "b");
  EXPECT_FALSE(fs::exists(app / "extensions-kept" / "x.1"));
}

}  // namespace
}  // namespace tarv::cli
