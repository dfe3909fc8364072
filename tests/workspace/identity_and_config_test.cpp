/*
 * Checks how a user's identity and a space's config are read from JSON, written back and refused.
 * Most tests hand literal JSON to a parser and look at the values or at a piece of the error text;
 * the others go through a fresh temporary folder, so that paths, reading and saving are covered
 * too. The two loaders fail differently: load_user_identity gives nothing and logs nothing, while
 * WorkspaceConfig::load returns an error that starts with the path. Saved configs are compared as
 * bytes, so layout counts as much as content.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "workspace/user_identity.h"
#include "workspace/workspace_config.h"

namespace tarv::workspace {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// The unread `x` and the null `y` inside a device must not make the text fail. The time
// 1700000000000 does not fit in 32 bits, so a narrower field would show up in the comparison.
TEST(UserIdentity, ReadsEveryRequiredKeyAndIgnoresOthers) {
  auto identity = UserIdentity::from_json(R"({"user_id":"u1","label":"Ada","is_anonymous":false,"x":1,
      "devices":[{"device_id":"d1","device_name":"laptop","added_at":1700000000000,"y":null}]})");
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(*identity, (UserIdentity{"u1", "Ada", false, {{"d1", "laptop", 1700000000000}}}));
  auto none = UserIdentity::from_json(R"({"user_id":"u","label":"l","is_anonymous":true,"devices":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->devices.empty());
}

TEST(UserIdentity, UnusableTextsSayWhy) {
  // The text stops right after `"added_at":`, so a case adds its own value and the closing
  // brackets. A quoted "5" and a bare -5 must both be refused with an error that names the field.
  const std::string device = R"({"device_id":"d","device_name":"n","added_at":)";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"user_id":"u","label":"l","is_anonymous":true})", "missing field `devices`"},
      {R"({"user_id":"u","label":"l","is_anonymous":"yes","devices":[]})", "expected a boolean"},
      {R"({"user_id":null,"label":"l","is_anonymous":true,"devices":[]})", "invalid type: null"},
      {R"({"user_id":"u","label":"l","is_anonymous":true,"devices":[)" + device + R"("5"}]})", "added_at"},
      {R"({"user_id":"u","label":"l","is_anonymous":true,"devices":[)" + device + R"(-5}]})", "added_at"},
      {R"({"user_id":"u","user_id":"v","label":"l","is_anonymous":true,"devices":[]})", "duplicate field"},
  };
  for (const auto& [text, says] : cases) {
    auto identity = UserIdentity::from_json(text);
    ASSERT_FALSE(identity) << text;
    EXPECT_NE(identity.error().find(says), std::string::npos) << identity.error();
  }
}

TEST(UserIdentity, LoadingGoesOnWithoutOneSilently) {
  TempDir data;
  // The capture starts before the first load, so the empty check below covers both a missing file
  // and one that lacks required fields.
  log::Capture capture;
  EXPECT_FALSE(load_user_identity(data.path()));
  write_file(data.path() / "user-identity.json", R"({"user_id":"u"})");
  EXPECT_FALSE(load_user_identity(data.path()));
  EXPECT_TRUE(capture.records().empty());
  write_file(data.path() / "user-identity.json", R"({"user_id":"u","label":"l","is_anonymous":true,"devices":[]})");
  EXPECT_TRUE(load_user_identity(data.path()));
}

// Input and expected output at once: member order, indent, `[]` for the empty list and the missing
// line break at the end must stay as save writes them.
constexpr char kFull[] = R"({
  "id": "space-1",
  "name": "Notes",
  "icon": "book",
  "created_at": "2026-12-14T17:30:05Z",
  "owner_user_id": "u1",
  "owner_label": "Ada",
  "sync": {
    "enabled": true,
    "origin_device_id": "abc",
    "paired_at": "2026-12-14T17:31:00Z",
    "trusted_peers": [
      "p1",
      "p2"
    ],
    "pending_consent": []
  }
})";

TEST(WorkspaceConfig, WritesMembersInOrderAndReadsThemBack) {
  TempDir space;
  auto parsed = WorkspaceConfig::parse(kFull);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_TRUE(parsed->save(space.path()));
  EXPECT_EQ(read_file(WorkspaceConfig::path_in(space.path())), kFull);
  auto loaded = WorkspaceConfig::load(space.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *parsed);
  EXPECT_TRUE(is_space_dir(space.path()));

  // Without a sync part the key is left out, not written as null. The search is sound because none
  // of the four values contains "sync".
  WorkspaceConfig unshared{"s", "n", "i", "t"};
  EXPECT_EQ(unshared.to_json_text().find("sync"), std::string::npos);
}

TEST(WorkspaceConfig, DefaultsForAbsentOptionalMembers) {
  auto minimal = WorkspaceConfig::parse(R"({"id":"s","name":"n","icon":"","created_at":"t","other":{"a":1}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->owner_user_id, "unknown");
  EXPECT_EQ(minimal->owner_label, "Unknown");
  EXPECT_FALSE(minimal->sync);
  // A null `sync` counts as absent, whereas a null `owner_label` is an error, as the next test
  // shows.
  auto null_sync = WorkspaceConfig::parse(R"({"id":"s","name":"n","icon":"","created_at":"t","sync":null})");
  ASSERT_TRUE(null_sync);
  EXPECT_FALSE(null_sync->sync);
  // Inside `sync`, `pending_consent` may be missing and is then empty; `trusted_peers` may not.
  auto no_consent = WorkspaceConfig::parse(R"({"id":"s","name":"n","icon":"","created_at":"t",
      "sync":{"enabled":false,"origin_device_id":"o","paired_at":"p","trusted_peers":["x"],"z":0}})");
  ASSERT_TRUE(no_consent) << no_consent.error();
  EXPECT_TRUE(no_consent->sync->pending_consent.empty());
  EXPECT_EQ(no_consent->sync->trusted_peers, std::vector<std::string>{"x"});
}

TEST(WorkspaceConfig, FailuresNameThePathAndTheFault) {
  // Ends with a comma inside an open object, so a case that uses it must add a member and the
  // closing brace.
  const std::string base = R"({"id":"s","name":"n","icon":"","created_at":"t",)";
  const std::pair<std::string, std::string> unusable[] = {
      {"", "Failed to parse "},
      {"{}", "missing field `id`"},
      {base + R"("sync":{"enabled":"yes","origin_device_id":"o","paired_at":"p","trusted_peers":[]}})",
       "expected a boolean"},
      {base + R"("sync":{"enabled":true,"origin_device_id":"o","paired_at":"p"}})", "missing field `trusted_peers`"},
      {base + R"("owner_label":null})", "invalid type: null"},
      {base + R"("id":"again"})", "duplicate field `id`"},
  };
  for (const auto& [text, says] : unusable) {
    TempDir space;
    write_file(WorkspaceConfig::path_in(space.path()), text);
    auto loaded = WorkspaceConfig::load(space.path());
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().starts_with("Failed to parse " + WorkspaceConfig::path_in(space.path()).string() + ": "))
        << loaded.error();
    EXPECT_NE(loaded.error().find(says), std::string::npos) << loaded.error();
    // A config that cannot be parsed still marks the folder as a space, since the check does not
    // look at the content.
    EXPECT_TRUE(is_space_dir(space.path()));
  }
}

TEST(WorkspaceConfig, IsSpaceDirLooksOnlyForTheEntry) {
  TempDir base;
  EXPECT_FALSE(is_space_dir(base.path()));
  auto missing = WorkspaceConfig::load(base.path());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to read " + (base.path() / ".tarv/workspace.json").string()));

  // A folder in the config's place is enough for is_space_dir, yet reading it fails. A true answer
  // therefore does not promise that load succeeds.
  stdfs::create_directories(base.path() / "folder-space/.tarv/workspace.json");
  EXPECT_TRUE(is_space_dir(base.path() / "folder-space"));
  EXPECT_TRUE(WorkspaceConfig::load(base.path() / "folder-space").error().starts_with("Failed to read "));

  // The link exists but its target does not, so the check has to follow links to answer false.
  stdfs::create_directories(base.path() / "dangling/.tarv");
  stdfs::create_symlink(base.path() / "nowhere", base.path() / "dangling/.tarv/workspace.json");
  EXPECT_FALSE(is_space_dir(base.path() / "dangling"));
}

TEST(WorkspaceConfig, SaveReplacesAtomicallyAndMakesTheTarvFolder) {
  TempDir space;
  WorkspaceConfig config{"s", "first", "", "t"};
  ASSERT_TRUE(config.save(space.path()));
  // Opened before the second save and read after it. A save that renames a new file into place
  // leaves this stream on the old one, with "first" in it; writing over the file would lose that
  // text.
  std::ifstream reader(WorkspaceConfig::path_in(space.path()), std::ios::binary);
  config.name = "second";
  ASSERT_TRUE(config.save(space.path()));
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(reader), {}).find("first"), std::string::npos);
  EXPECT_EQ(WorkspaceConfig::load(space.path())->name, "second");
  // Fails if save leaves its temporary file behind.
  for (const auto& entry : stdfs::directory_iterator(space.path() / ".tarv"))
    EXPECT_EQ(entry.path().filename(), "workspace.json");
}

}  // namespace
}  // namespace tarv::workspace
