/*
 * Lays out extension folders in two old places and the current one, runs the migration twice and
 * compares what lies where. Each file's text names the place it started from, so reading it back
 * tells which copy ended up there.
 */
#include "core/migrate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "paths/app_paths.h"
#include "test_support/temp_dir.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a lost one fails its comparison instead of
// throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ExtensionMigration, MovesOldFoldersAndNeverDeletesWhatItDidNotMove) {
  test::TempDir tmp;
  const auto xdg = tmp.path();
  const auto current = xdg / paths::kApplicationIdentifier / "extensions";
  const auto old1 = xdg / "tarv" / "extensions";
  const auto old2 = xdg / paths::kApplicationIdentifier / "tarv" / "extensions";
  test::write_file(old1 / "alpha" / "manifest.json", "alpha-old1");
  test::write_file(old1 / "beta" / "manifest.json", "beta-old1");
  // Both old places hold `beta`: the first one's copy takes the name, and this one must stay where
  // it is.
  test::write_file(old2 / "beta" / "manifest.json", "beta-old2");  // a name already moved
  test::write_file(current / "gamma" / "manifest.json", "gamma-current");
  test::write_file(old1 / "gamma" / "manifest.json", "gamma-old1");  // taken: stays
  // Nested one level too deep, beside other things the user keeps there.
  test::write_file(current / "nested" / "v1" / "manifest.json", "v1");
  test::write_file(current / "nested" / "v2" / "manifest.json", "v2");
  test::write_file(current / "nested" / "notes.txt", "mine");
  // A folder whose staging name is taken is left alone, and so is what holds that name.
  test::write_file(current / "busy" / "v1" / "manifest.json", "busy");
  test::write_file(current / "busy.migrating" / "keep.txt", "keep");

  migrate_extension_folders(xdg);

  EXPECT_EQ(read(current / "alpha" / "manifest.json"), "alpha-old1");
  EXPECT_EQ(read(current / "beta" / "manifest.json"), "beta-old1");
  EXPECT_EQ(read(old2 / "beta" / "manifest.json"), "beta-old2");
  EXPECT_EQ(read(current / "gamma" / "manifest.json"), "gamma-current");
  EXPECT_EQ(read(old1 / "gamma" / "manifest.json"), "gamma-old1");
  // Of the two nested folders v2 moves up to become the extension, while v1 and the notes go to
  // the leftover folder beside it.
  EXPECT_EQ(read(current / "nested" / "manifest.json"), "v2");
  const auto aside = current / "nested.migration-leftover";
  EXPECT_EQ(read(aside / "v1" / "manifest.json"), "v1");
  EXPECT_EQ(read(aside / "notes.txt"), "mine");
  EXPECT_EQ(read(current / "busy" / "v1" / "manifest.json"), "busy");
  EXPECT_EQ(read(current / "busy.migrating" / "keep.txt"), "keep");

  // A second start changes nothing more.
  migrate_extension_folders(xdg);
  // The manifest now lies at the right depth, so the second run must neither move it again nor
  // touch the leftovers.
  EXPECT_EQ(read(current / "nested" / "manifest.json"), "v2");
  EXPECT_EQ(read(aside / "notes.txt"), "mine");
}

}  // namespace
}  // namespace tarv::core
