/*
 * Checks the space manifest from its stored text up to the shared in-memory copy, and the handling
 * of the `.tarv` folder around it. SpaceManifest::load parses the file and save writes it;
 * modify_manifest runs load, change and save as one cycle under a lock. read_manifest_shared hands
 * out the parse of an earlier load or cycle for as long as the stored file is the same. The tests
 * keep three outcomes apart: a manifest, none at all, and a file that exists but cannot be used.
 * Mixing up the last two would let a writer start from an empty manifest and replace a damaged
 * one.
 */
#include "workspace/manifest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <filesystem>
#include <string>

#include "platform/fs/stamp.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::workspace {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Keys in byte order, members in stored order, the empty content hash left out,
// confirmations sorted, no line break at the end.
constexpr char kStored[] = R"({
  "space_id": "space-1",
  "files": {
    "a/notes.md": {
      "size": 12,
      "updated_at": 1700000000,
      "fast_hash": "ff00",
      "last_known_hash": "",
      "crdt_id": "0a1b2c3d-0000000001",
      "content_hash": "abcd"
    },
    "b.txt": {
      "size": 0,
      "updated_at": 0,
      "fast_hash": "",
      "last_known_hash": "",
      "crdt_id": ""
    }
  },
  "deleted": {
    "gone.md": {
      "content_hash": "",
      "deleted_at": 1700000100,
      "confirmed_by": [
        "peer-a",
        "peer-b"
      ]
    }
  },
  "renamed": {
    "0a1b2c3d-0000000002": {
      "from": "old.md",
      "to": "new.md",
      "seq": 2,
      "renamed_at": 1700000200
    }
  }
})";

// Builds the full text expected from into_io_error. The number of attempts is part of it, so a
// change of that number has to be made here and in the tests that check for 5.
std::string unusable_error(const std::string& parse_error) {
  return "space-manifest.json exists but could not be read after 5 attempts: parse: " + parse_error;
}

TEST(SpaceManifest, RoundTripsByteForByte) {
  TempDir space;
  write_file(SpaceManifest::path_in(space.path()), kStored);
  auto loaded = SpaceManifest::load(space.path());
  // The result wraps an optional: the first test rules out an error, the second a missing
  // manifest. `**loaded` is valid only after both.
  ASSERT_TRUE(loaded && *loaded);
  const SpaceManifest& m = **loaded;
  // The key is absent in the stored text, reads as empty and is left out again on save. The
  // deletion of `gone.md` does write its empty `content_hash`, so the omission applies to file
  // entries, not to deletions.
  EXPECT_EQ(m.files.at("b.txt").content_hash, "");
  EXPECT_EQ(m.deleted.at("gone.md").confirmed_by, (std::set<std::string>{"peer-a", "peer-b"}));
  EXPECT_EQ(m.renamed.at("0a1b2c3d-0000000002").seq, 2u);

  ASSERT_TRUE(m.save(space.path()));
  EXPECT_EQ(read_file(SpaceManifest::path_in(space.path())), kStored);
  // Nothing in this test makes the states folder, so it comes from save.
  EXPECT_TRUE(stdfs::is_directory(states_dir(space.path())));
}

// The manifest's own writer must agree byte for byte with the shared pretty writer, and
// a path that is not UTF-8 must never make the file unreadable.
TEST(SpaceManifest, TextsAreEscapedAsTheSharedWriterDoes) {
  SpaceManifest m;
  m.space_id = "quote\" back\\slash";
  m.files["line\nbreak\ttab\x01ctl/caf\xc3\xa9.md"] = FileMeta{.size = 1, .crdt_id = "x"};
  // The byte 0xFF cannot stand in UTF-8. It is written as the replacement character, bytes EF BF
  // BD, so the key read back differs from the one stored here.
  m.files["bad\xff.txt"] = FileMeta{.size = 2};
  m.deleted["d"] = DeletionRecord{"", 3, {"\x7f", "z"}};
  const std::string text = m.to_json_text();
  auto reparsed = json::parse_strict(text);
  ASSERT_TRUE(reparsed) << reparsed.error();
  // Printing the reparsed text with the shared writer shows any difference in escaping, indent or
  // order between the two writers.
  EXPECT_EQ(json::to_pretty(*reparsed), text);
  auto back = SpaceManifest::parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->space_id, m.space_id);
  EXPECT_TRUE(back->files.contains("line\nbreak\ttab\x01ctl/caf\xc3\xa9.md"));
  EXPECT_TRUE(back->files.contains("bad\xef\xbf\xbd.txt"));
}

TEST(SpaceManifest, AbsentMembersDefaultAndAreWrittenBack) {
  auto parsed = SpaceManifest::parse(R"({"space_id":"s","extra":[1],"files":{
      "x": {"size": 1, "updated_at": 2, "future": true}}})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->files.at("x").crdt_id, "");
  EXPECT_TRUE(parsed->deleted.empty());
  EXPECT_TRUE(parsed->renamed.empty());
  // Members the parser does not read are lost on the next save: neither `extra` nor `future` comes
  // back. Absent maps are written as `{}`, in a fixed place at the end.
  const std::string text = parsed->to_json_text();
  EXPECT_NE(text.find("\"deleted\": {},\n  \"renamed\": {}\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_NE(text.back(), '\n');

  // An empty `space_id` is accepted. The confirmations b, a, b become a set, so the repeat
  // vanishes and they are written as a, b. A rename without `seq` and `renamed_at` gets 0 for
  // both.
  auto defaults = SpaceManifest::parse(R"({"space_id":"","files":{},
      "deleted":{"d":{"deleted_at":5,"confirmed_by":["b","a","b"]}},
      "renamed":{"id":{"from":"f","to":"t"}}})");
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->deleted.at("d").confirmed_by, (std::set<std::string>{"a", "b"}));
  EXPECT_NE(defaults->to_json_text().find("\"confirmed_by\": [\n        \"a\",\n        \"b\"\n      ]"),
            std::string::npos);
  EXPECT_EQ(defaults->renamed.at("id"), (RenameRecord{"f", "t", 0, 0}));
}

TEST(SpaceManifest, RecordsWithManyUnreadMembersAreReadAndStillCheckedForRepeats) {
  // Members nobody reads are skipped, in a record and at the top, however many there are.
  auto many = [](std::string_view prefix, int n) {
    // Each member ends with a comma, so the result must be followed by another member. For
    // example, prefix "m" and n = 2 give `"m0":{"v":[0]},"m1":{"v":[1]},`.
    std::string out;
    for (int i = 0; i < n; ++i) out += "\"" + std::string(prefix) + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + "]},";
    return out;
  };
  // The members that are read come after the unread ones, so the parser has to get past up to 4000
  // of them and still find its place.
  const std::string text = "{" + many("top", 1000) + R"("space_id":"s","files":{"x":{)" + many("m", 4000) +
                           R"("size":3,"updated_at":4,"crdt_id":"c"}},"deleted":{"d":{)" + many("n", 100) +
                           R"("deleted_at":5,"confirmed_by":["e"]}}})";
  auto parsed = SpaceManifest::parse(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->space_id, "s");
  EXPECT_EQ(parsed->files.at("x"), (FileMeta{3, 4, "", "", "c", ""}));
  EXPECT_EQ(parsed->deleted.at("d").confirmed_by, (std::set<std::string>{"e"}));
  struct Case {
    const char* name;
    std::string text;
  };
  // `m7` and `top2` repeat names that the helper already produced, with many members in between.
  // The third case hides the repeat inside a value that is itself skipped, so skipping must still
  // check names at every depth.
  const Case repeated[] = {
      {"unread member of a record", R"({"space_id":"s","files":{"x":{"size":1,"updated_at":1,)" + many("m", 1000) + R"("m7":1}}})"},
      {"unread member at the top", "{" + many("top", 1000) + R"("top2":0,"space_id":"s","files":{}})"},
      {"inside an unread member", R"({"space_id":"s","files":{"x":{"size":1,"updated_at":1,"u":{"a":1,"a":2}}}})"},
  };
  for (const auto& c : repeated) {
    auto r = SpaceManifest::parse(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find("duplicate field"), std::string::npos) << c.name << ": " << r.error();
  }
}

// Paths under `files` are map keys, not named members. A repeat is therefore no error, unlike a
// second `size` or `space_id`, and the later record replaces the earlier one.
TEST(SpaceManifest, AnEntryKeyGivenTwiceKeepsTheLastValue) {
  auto parsed = SpaceManifest::parse(R"({"space_id":"s","files":{
      "x": {"size": 1, "updated_at": 1}, "x": {"size": 9, "updated_at": 9}}})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->files.at("x").size, 9u);
}

TEST(SpaceManifest, AnUnusableFileIsRefusedWithTheReadersText) {
  struct Case {
    const char* name;
    std::string text;
    std::string parse_error;
  };
  // Leaves the files map and the top object open, so a case supplies the record for `x` and then
  // two more closing braces.
  const std::string meta_head = R"({"space_id":"s","files":{"x":)";
  // The wording depends on how the number was read. -1 is still an integer, so its value is at
  // fault; 18446744073709551616 is 2^64, one above the largest u64, and is reported as floating
  // point like 1.5.
  const Case cases[] = {
      {"member twice", meta_head + R"({"size":1,"size":2,"updated_at":0}}})", "duplicate field `size`"},
      {"top member twice", R"({"space_id":"s","space_id":"t","files":{}})", "duplicate field `space_id`"},
      {"text for a number", meta_head + R"({"size":"1","updated_at":0}}})",
       "invalid type: string, expected u64 for field `size`"},
      {"number for a text", meta_head + R"({"size":1,"updated_at":0,"crdt_id":7}}})",
       "invalid type: integer, expected a string for field `crdt_id`"},
      {"negative", meta_head + R"({"size":-1,"updated_at":0}}})",
       "invalid value: integer `-1`, expected u64 for field `size`"},
      {"fractional", meta_head + R"({"size":1.5,"updated_at":0}}})",
       "invalid type: floating point, expected u64 for field `size`"},
      {"beyond u64", meta_head + R"({"size":18446744073709551616,"updated_at":0}}})",
       "invalid type: floating point, expected u64 for field `size`"},
      {"missing size", meta_head + R"({"updated_at":0}}})", "missing field `size`"},
      {"missing files", R"({"space_id":"s"})", "missing field `files`"},
      {"missing from", R"({"space_id":"s","files":{},"renamed":{"i":{"to":"t"}}})", "missing field `from`"},
  };
  for (const auto& c : cases) {
    TempDir space;
    write_file(SpaceManifest::path_in(space.path()), c.text);
    // Made anew for each case and before the load, so the count below belongs to one load. Five
    // attempts must give one event, not five.
    log::Capture capture;
    auto loaded = SpaceManifest::load(space.path());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().attempts, 5u);
    EXPECT_EQ(loaded.error().into_io_error(), unusable_error(c.parse_error)) << c.name;
    auto events = capture.with_op("manifest_unreadable");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_EQ(events[0].field("attempts"), "5");
    EXPECT_TRUE(events[0].message.starts_with("[MANIFEST] parse: ")) << events[0].message;
  }
}

TEST(SpaceManifest, EmptyOrTrailingTextIsRefusedNotTakenForMissing) {
  // An empty file and a complete object followed by ` x` are both parse errors. Taking the empty
  // file for a missing one would make load_for_write hand out a fresh manifest.
  for (const char* text : {"", "{\"space_id\":\"s\",\"files\":{}} x"}) {
    TempDir space;
    write_file(SpaceManifest::path_in(space.path()), text);
    auto loaded = SpaceManifest::load(space.path());
    ASSERT_FALSE(loaded) << "'" << text << "'";
    EXPECT_TRUE(loaded.error().last_error.starts_with("parse: ")) << loaded.error().last_error;
  }
}

TEST(SpaceManifest, MissingIsNoneUnlessAnInterruptedSaveLeftATemporaryFile) {
  TempDir space;
  auto none = SpaceManifest::load(space.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // For a missing manifest load_for_write starts an empty one with the given id, where load
  // reports none.
  auto fresh = SpaceManifest::load_for_write(space.path(), "new-space");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, (SpaceManifest{"new-space", {}, {}, {}}));

  // A file with this prefix in `.tarv` and no manifest beside it points to a save that did not
  // finish. Both loads must now refuse, so that no fresh manifest takes the place of the lost one.
  // This step has to follow the checks above, which need the folder without it.
  write_file(tarv_dir(space.path()) / ".tarv.tmp.interrupted", "{");
  auto refused = SpaceManifest::load(space.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().last_error, "read: No such file or directory");
  EXPECT_FALSE(SpaceManifest::load_for_write(space.path(), "s"));
}

TEST(SpaceManifest, WritersRefuseAnUnreadableManifestAndLeaveItAlone) {
  TempDir space;
  const std::string damaged = R"({"space_id":"s","files":{"x":{"size":"big"}}})";
  write_file(SpaceManifest::path_in(space.path()), damaged);
  bool changed = false;
  // The flag shows that the change is not even called when the load fails; the byte comparison at
  // the end shows that nothing was written either.
  auto result = modify_manifest(space.path(), "s", [&](SpaceManifest&) -> Status {
    changed = true;
    return {};
  });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("space-manifest.json exists but could not be read after 5 attempts: "));
  EXPECT_FALSE(changed);
  EXPECT_EQ(read_file(SpaceManifest::path_in(space.path())), damaged);
}

TEST(SpaceManifest, RecordDeletionNeverLetsAHashlessDeletionReplaceAHashedOne) {
  SpaceManifest m;
  m.files["a.md"] = FileMeta{.size = 3};
  m.deleted["a.md"] = DeletionRecord{"beef", 10, {"peer"}};
  // No hash is given and the record has one, so the record stays as it was, with its time 10 and
  // its peer. The file entry is removed all the same.
  m.record_deletion("a.md", {}, 20);
  EXPECT_FALSE(m.files.contains("a.md"));
  EXPECT_EQ(m.deleted.at("a.md"), (DeletionRecord{"beef", 10, {"peer"}}));

  // A deletion with a hash does replace the record. The bytes AB 01 are stored as the lowercase
  // text `ab01`, the time becomes 30 and the confirmations start again from none.
  const std::array<std::uint8_t, 2> hash{0xAB, 0x01};
  m.record_deletion("a.md", hash, 30);
  EXPECT_EQ(m.deleted.at("a.md"), (DeletionRecord{"ab01", 30, {}}));

  // With no hash on either side the newer deletion wins: time 40, and the old confirmation is
  // dropped.
  m.deleted["b.md"] = DeletionRecord{"", 1, {"peer"}};
  m.record_deletion("b.md", {}, 40);
  EXPECT_EQ(m.deleted.at("b.md"), (DeletionRecord{"", 40, {}}));
}

TEST(SpaceManifest, SavesAndParsesAreCountedInDebugEvents) {
  TempDir space;
  log::Capture capture;
  SpaceManifest m{"s", {}, {}, {}};
  ASSERT_TRUE(m.save(space.path()));
  ASSERT_TRUE(SpaceManifest::load(space.path()));
  auto saved = capture.with_op("manifest_serialised");
  auto parsed = capture.with_op("manifest_parsed");
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(saved[0].message, "[MANIFEST] whole-manifest serialise");
  EXPECT_EQ(saved[0].field("count"), "1");
  // The parsed size is that of the whole stored text, which can be worked out again here because
  // save writes what to_json_text gives.
  EXPECT_EQ(parsed[0].field("bytes"), std::to_string(m.to_json_text().size()));
}

// Each child adds its own files, one lock cycle per file, at the same time as the other.
TEST(SpaceManifest, TwoProcessesAddingUnderTheLockBothSurvive) {
  TempDir space;
  constexpr int kPerProcess = 15;
  auto spawn_adder = [&](char tag) {
    // The child leaves through _exit on both paths. Returning or calling exit could run the
    // parent's cleanup in the child, such as removing the temporary folder that the parent and the
    // other child still use.
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        auto ok = modify_manifest(space.path(), "shared", [&](SpaceManifest& m) -> Status {
          m.files[std::string(1, tag) + std::to_string(i)] = FileMeta{.size = static_cast<std::uint64_t>(i)};
          return {};
        });
        if (!ok) _exit(1);
      }
      _exit(0);
    }
    return pid;
  };
  // Both children are started before either is waited for; otherwise their cycles would not
  // overlap and the lock would not be tested.
  const pid_t first = spawn_adder('a');
  const pid_t second = spawn_adder('b');
  for (pid_t pid : {first, second}) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto loaded = SpaceManifest::load(space.path());
  ASSERT_TRUE(loaded && *loaded);
  // 15 files from each child make 30. Without the lock, two cycles could load the same manifest,
  // and the later save would drop the other's entry.
  EXPECT_EQ((*loaded)->files.size(), 2u * kPerProcess);
  for (int i = 0; i < kPerProcess; ++i) {
    EXPECT_TRUE((*loaded)->files.contains("a" + std::to_string(i)));
    EXPECT_TRUE((*loaded)->files.contains("b" + std::to_string(i)));
  }
  // The lock file stays after the cycles; its presence does not mean that the lock is held.
  EXPECT_TRUE(stdfs::exists(tarv_dir(space.path()) / "space-manifest.lock"));
}

TEST(ModifyManifest, GivesTheChangesValueAndSavesOnlyWhenAsked) {
  TempDir space;
  std::shared_ptr<const SpaceManifest> saved;
  // A change without a `save` parameter is stored when it succeeds. Its value comes back as the
  // result, and `saved` receives the manifest that was written.
  auto id = modify_manifest(
      space.path(), "s",
      [](SpaceManifest& m) -> Result<std::string> {
        m.files["a.md"] = FileMeta{.crdt_id = "0a1b2c3d-0000000001"};
        return m.files["a.md"].crdt_id;
      },
      &saved);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "0a1b2c3d-0000000001");
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(SpaceManifest::path_in(space.path())), saved->to_json_text());
  // Taken after the first save and compared after the two cycles that must not write.
  const auto identity = manifest_identity(space.path());
  ASSERT_TRUE(identity);

  // Left unsaved, and failed: the stored file is not touched.
  auto count = modify_manifest(
      space.path(), "s",
      [](SpaceManifest& m, bool& save) -> Result<std::size_t> {
        // Turning `save` off skips the write but still returns the value. `saved` is then reset to
        // null, so a caller cannot mistake the manifest of an earlier cycle for this one.
        save = false;
        m.files.clear();
        return m.files.size();
      },
      &saved);
  ASSERT_TRUE(count);
  EXPECT_FALSE(saved);
  auto refused = modify_manifest(space.path(), "s", [](SpaceManifest& m) -> Status {
    m.files.clear();
    return fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no");
  // An equal identity shows that neither cycle replaced the file, not even with the same content.
  // The read after it shows that clearing `m.files` did not reach the shared copy: its one file is
  // still there.
  EXPECT_EQ(manifest_identity(space.path()), identity);
  EXPECT_EQ(read_manifest_shared(space.path())->files.size(), 1u);
}

// The shared read answers an unchanged file from its parse, and sees every replacement,
// also one of the same size made behind the cache's back.
TEST(ReadManifestShared, ParsesOncePerStoredFileAndSeesEveryReplacement) {
  TempDir space;
  SpaceManifest a{"aaaa", {}, {}, {}};
  ASSERT_TRUE(a.save(space.path()));
  auto first = read_manifest_shared(space.path());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->space_id, "aaaa");
  // These compare pointers, not content, so they pass only if the same parsed object is handed out
  // again.
  EXPECT_EQ(read_manifest_shared(space.path()), first);
  EXPECT_EQ(current_cached_manifest(space.path()), first);

  SpaceManifest b{"bbbb", {}, {}, {}};
  // Makes sure that the size cannot give the replacement away; both ids are four characters long
  // for this reason.
  ASSERT_EQ(b.to_json_text().size(), a.to_json_text().size());
  ASSERT_TRUE(b.save(space.path()));
  // SpaceManifest::save does not renew the shared copy, so the cached manifest must be withheld
  // until a read has parsed the new file.
  EXPECT_FALSE(current_cached_manifest(space.path()));
  auto second = read_manifest_shared(space.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->space_id, "bbbb");

  // What a cycle saved is what the next read gives, without reading the file.
  std::shared_ptr<const SpaceManifest> saved;
  ASSERT_TRUE(modify_manifest(
      space.path(), "",
      [](SpaceManifest& m) -> Status {
        m.space_id = "cccc";
        return {};
      },
      &saved));
  // Pointer equality again: the cycle leaves the object it saved as the shared copy.
  EXPECT_EQ(read_manifest_shared(space.path()), saved);

  write_file(SpaceManifest::path_in(space.path()), "{ broken");
  log::Capture capture;
  // The two shared readers differ on a damaged file: load_manifest_shared returns an error, while
  // read_manifest_shared gives just null. Neither may fall back to the manifest `cccc` parsed
  // before.
  auto refused = load_manifest_shared(space.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(capture.has_op("manifest_unreadable"));
  EXPECT_FALSE(read_manifest_shared(space.path()));
}

// A load that found no manifest is remembered while `.tarv` keeps its stamp; whatever
// another process leaves in `.tarv` after it is seen by the next load, as is a cycle that
// starts from the missing manifest.
TEST(ReadManifestShared, AMissingManifestIsRememberedOnlyUntilTarvChanges) {
  // `change` alters the folder after "none" has been remembered, and `check` looks at what the
  // next call makes of it. A failed ASSERT inside either one leaves that function, not the whole
  // test.
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    std::function<void(const stdfs::path&)> check;
  };
  const Case cases[] = {
      {"a manifest renamed into place",
       [](const stdfs::path& root) {
         // Written under another name and then renamed, so the manifest appears in one step and
         // without passing through save, which could have told the cache.
         const stdfs::path temp = root / ".tarv" / "elsewhere.json";
         write_file(temp, SpaceManifest{"from-elsewhere", {}, {}, {}}.to_json_text());
         stdfs::rename(temp, SpaceManifest::path_in(root));
       },
       [](const stdfs::path& root) {
         auto m = read_manifest_shared(root);
         ASSERT_TRUE(m);
         EXPECT_EQ(m->space_id, "from-elsewhere");
       }},
      {"a save interrupted before its rename",
       [](const stdfs::path& root) { write_file(root / ".tarv" / ".tarv.tmp.left-behind", "{"); },
       [](const stdfs::path& root) {
         log::Capture capture;
         EXPECT_FALSE(load_manifest_shared(root));
         EXPECT_TRUE(capture.has_op("manifest_unreadable"));
       }},
      {"a cycle from the missing manifest",
       [](const stdfs::path&) {},
       [](const stdfs::path& root) {
         // The cycle must start from a new manifest with the given id, even though "none" is what
         // was remembered. The read after it must then see the added file.
         ASSERT_TRUE(modify_manifest(root, "new-space", [](SpaceManifest& m) -> Status {
           EXPECT_EQ(m.space_id, "new-space");
           EXPECT_TRUE(m.files.empty());
           m.files["a.txt"] = FileMeta{1, 1, "", "", "id-a", ""};
           return {};
         }));
         auto m = read_manifest_shared(root);
         ASSERT_TRUE(m);
         EXPECT_TRUE(m->files.contains("a.txt"));
       }},
  };
  // The folders for all cases are made first, so that one wait below serves them all. They must
  // also outlive this loop, since the next one uses them.
  std::vector<std::unique_ptr<TempDir>> spaces;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    spaces.push_back(std::make_unique<TempDir>());
    ASSERT_TRUE(ensure_states_dir(spaces.back()->path()));
  }
  // Only a `.tarv` older than the file clock's step is remembered as it is.
  std::this_thread::sleep_for(std::chrono::nanoseconds(fs::kFileClockStepNs) * 3 / 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const stdfs::path root = spaces[i]->path();
    for (int round = 0; round < 2; ++round) {  // the second answers from what the first found
      auto none = load_manifest_shared(root);
      ASSERT_TRUE(none) << cases[i].name;
      EXPECT_FALSE(*none) << cases[i].name;
    }
    // Runs after two loads that found nothing, so a remembered "none" that outlived its folder's
    // change would be caught by the check.
    cases[i].change(root);
    cases[i].check(root);
  }
}

// Unescaped, the prefixes are `\\?\UNC\`, which becomes `\\`, and `\\?\`, which is dropped. A bare
// `\\?` lacks the last backslash and is left alone, as is a path with neither prefix.
TEST(StripVerbatimPrefix, DropsOnlyTheTwoPrefixes) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\f.txt"), "\\\\server\\share\\f.txt");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work\\f.txt"), "C:\\work\\f.txt");
  EXPECT_EQ(strip_verbatim_prefix("/home/u/space/f.txt"), "/home/u/space/f.txt");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?"), "\\\\?");
}

TEST(EnsureStatesDir, MakesTarvAndStatesAndAcceptsExisting) {
  TempDir space;
  // Neither `deep` nor `root` exists yet, so missing parents are made as well.
  ASSERT_TRUE(ensure_states_dir(space.path() / "deep/root"));
  EXPECT_TRUE(stdfs::is_directory(space.path() / "deep/root/.tarv/states"));
  EXPECT_TRUE(ensure_states_dir(space.path() / "deep/root"));
  // A plain file named `.tarv` stands where the folder should go, so the call has to report
  // failure.
  write_file(space.path() / "blocked/.tarv", "a file");
  EXPECT_FALSE(ensure_states_dir(space.path() / "blocked"));
}

// What writes cut short by a crash or a full disk left behind goes at start, from the
// space's folders and `.tarv`; what only looks like it, and what lies behind a link, stays.
// Without a manifest, those directly in `.tarv` stay too: they show an interrupted save.
TEST(LeftoverTempFiles, AreRemovedFromTheSpaceButNotThroughLinks) {
  for (const bool with_manifest : {true, false}) {
    test::TempDir dir;
    const auto root = dir.path() / "space";
    const auto outside = dir.path() / "outside";
    const std::string temp = ".tarv.tmp.2b1c7e0e-0d3a-4c8e-9a57-6f0b1f1d2e3a";
    // Five files bear the temporary name: four inside the space and one outside it.
    for (const auto& p : {root / temp, root / "docs/deep" / temp, root / ".tarv/states" / temp,
                          root / ".tarv" / temp, outside / temp})
      test::write_file(p, "");
    test::write_file(root / "notes.md", "mine\n");
    // Lacks the dot at the start, so it is a user's file and must stay.
    test::write_file(root / "docs/tarv.tmp.md", "looks like it\n");
    // Following this link would lead from the space to the fifth file and remove something that
    // does not belong to it.
    std::filesystem::create_directory_symlink(outside, root / "link");
    // `{}` lacks required members and would not parse as a manifest; its presence alone decides
    // here.
    if (with_manifest) test::write_file(root / ".tarv/space-manifest.json", "{}");
    // With a manifest, the files in the root, `docs/deep`, `.tarv/states` and `.tarv` go, which
    // makes 4. Without one, the file directly in `.tarv` stays and the count is 3. Removing it
    // would make load report no manifest where it now refuses.
    EXPECT_EQ(remove_leftover_temp_files(root), with_manifest ? 4u : 3u) << with_manifest;
    EXPECT_FALSE(std::filesystem::exists(root / temp));
    EXPECT_FALSE(std::filesystem::exists(root / "docs/deep" / temp));
    EXPECT_FALSE(std::filesystem::exists(root / ".tarv/states" / temp));
    EXPECT_EQ(std::filesystem::exists(root / ".tarv" / temp), !with_manifest);
    EXPECT_TRUE(std::filesystem::exists(outside / temp));
    EXPECT_TRUE(std::filesystem::exists(root / "notes.md"));
    EXPECT_TRUE(std::filesystem::exists(root / "docs/tarv.tmp.md"));
  }
}

}  // namespace
}  // namespace tarv::workspace
