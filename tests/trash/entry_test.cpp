/*
 * Checks the trash's records as JSON and as files: writing and parsing an entry, finding one by
 * id, and listing a whole trash. The cases take valid record text from `record()` and spoil one
 * thing at a time, and `make_entry()` puts such text on disk in a `TempDir`. An entry there is a
 * folder named by its id with a record file kept separately, so the cases can leave out either one
 * or make the two disagree.
 */
#include "trash/entry.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tarv::trash {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::write_file;

// A record text with one key's value replaced (or the key dropped when `value` is empty).
std::string record(const std::string& id, const std::string& extra = "",
                   const std::string& size = "\"size\": 3") {
  // The parts are spliced in unescaped, so `id` must be valid inside a JSON string as it stands.
  std::string text = "{\"version\": 1, \"id\": \"" + id +
                     "\", \"original\": \"a/b.txt\", \"kind\": \"file\", \"deleted_at\": 5, "
                     "\"cause\": \"peer-delete\"";
  // An empty `size` drops the key with its comma, so the text stays valid JSON and only the
  // missing key can be refused.
  if (!size.empty()) text += ", " + size;
  if (!extra.empty()) text += ", " + extra;
  return text + "}";
}

// `id` names the folder and the record file, while the id inside `text` may differ; the mismatch
// cases rely on that.
void make_entry(const stdfs::path& root, const std::string& id, const std::string& text) {
  stdfs::create_directories(trash_dir(root) / id);
  write_file(record_path(root, id), text);
}

TEST(TrashEntry, SerializesKeysInOrderAndLeavesOutAbsentOptionals) {
  Entry e;
  e.id = "0000000000005-00ab";
  e.original = "docs/a.md";
  e.kind = EntryKind::Folder;
  e.deleted_at = 5;
  e.cause = Cause::CliFolderDelete;
  e.size = 30;
  // Comparing the compact text pins the key order, and shows that unset `by`, `content_hash` and
  // `file_id` are left out rather than written as null.
  EXPECT_EQ(json::to_compact(e.serialize()),
            R"({"version":1,"id":"0000000000005-00ab","original":"docs/a.md","kind":"folder",)"
            R"("deleted_at":5,"cause":"cli-folder-delete","size":30})");
  // `by` is set after `size` yet is expected before it: the order belongs to the format, not to
  // the assignments.
  e.by = By{"peer-1", "Bob"};
  e.content_hash = "ab";
  e.file_id = "0a1b2c3d-0000000001";
  EXPECT_EQ(json::to_compact(e.serialize()),
            R"({"version":1,"id":"0000000000005-00ab","original":"docs/a.md","kind":"folder",)"
            R"("deleted_at":5,"cause":"cli-folder-delete","by":{"peer":"peer-1","label":"Bob"},)"
            R"("size":30,"content_hash":"ab","file_id":"0a1b2c3d-0000000001"})");
  EXPECT_EQ(*Entry::from_json(e.serialize()), e);
}

TEST(TrashEntry, ReadsEveryCauseAndEveryFormOfBy) {
  const char* causes[] = {"peer-delete",         "peer-folder-delete", "local-delete",
                          "local-folder-delete", "cli-folder-delete",  "conflict-resolved"};
  for (const char* cause : causes) {
    auto value = *json::parse_strict(record("x"));
    value["cause"] = cause;
    auto entry = Entry::from_json(value);
    ASSERT_TRUE(entry) << cause;
    EXPECT_EQ(cause_text(entry->cause), cause);
  }
  auto absent = *Entry::from_json(*json::parse_strict(record("x")));
  EXPECT_FALSE(absent.by);
  auto peer_only = *Entry::from_json(*json::parse_strict(record("x", R"("by": {"peer": "p"})")));
  // A missing label reads as no value, not as empty text.
  EXPECT_EQ(peer_only.by, (By{"p", std::nullopt}));
  auto both = *Entry::from_json(
      *json::parse_strict(record("x", R"("by": {"peer": "p", "label": "L"})")));
  EXPECT_EQ(both.by, (By{"p", "L"}));
}

TEST(TrashEntry, RefusesMissingKeysWrongTypesAndUnknownValues) {
  const std::string bad[] = {
      record("x", "", ""),                                     // no size
      record("x", R"("by": "p")"),                             // by not an object
      record("x", R"("by": {"peer": 1})"),                     // peer not text
      record("x", R"("content_hash": null)"),                  // null is a wrong type
      record("x", "", R"("size": -1)"),                        // negative
      record("x", R"("version": 2)"),                          // key given twice
  };
  for (const auto& text : bad) {
    auto value = json::parse_strict(text);
    // Refusal may come from either stage, the strict parse or `from_json`; the `&&` keeps a failed
    // parse from being dereferenced.
    EXPECT_FALSE(value && Entry::from_json(*value)) << text;
  }
  auto value = *json::parse_strict(record("x"));
  value["kind"] = "link";
  EXPECT_FALSE(Entry::from_json(value));
  // The spoiled key is put right before the next one is changed, so each refusal has a single
  // cause.
  value["kind"] = "file";
  value["cause"] = "remote-delete";
  EXPECT_FALSE(Entry::from_json(value));
  value["cause"] = "peer-delete";
  value["version"] = 7u;  // any version is accepted
  auto entry = Entry::from_json(value);
  EXPECT_TRUE(entry) << entry.error();
}

TEST(TrashEntryPath, RefusesIdsThatNameNoEntry) {
  TempDir dir;
  // No trash folder exists yet, so the different error text shows that these ids are refused for
  // their form and not for being absent.
  for (const char* id : {"..", ".", "", "a/b", "a\\b"})
    EXPECT_EQ(entry_path(dir.path(), id).error(), "not a trash entry") << id;
  EXPECT_EQ(entry_path(dir.path(), "0000000000001-0000").error(), "no such trash entry");
  // The folder alone is enough for `entry_path`; no record is written here.
  stdfs::create_directories(trash_dir(dir.path()) / "0000000000001-0000");
  EXPECT_EQ(*entry_path(dir.path(), "0000000000001-0000"),
            dir.path() / ".tarv" / "trash" / "0000000000001-0000");
}

TEST(TrashReadEntry, NeedsAMatchingValidRecordAndASafeId) {
  TempDir dir;
  const auto& root = dir.path();
  // The folder and file say X but the record says Y, so the record is not taken as X's.
  make_entry(root, "X", record("Y"));
  EXPECT_FALSE(read_entry(root, "X"));
  make_entry(root, "A", record("A", R"("note": "extra keys are fine")"));
  EXPECT_TRUE(read_entry(root, "A"));
  make_entry(root, "B", record("B") + " trailing");
  EXPECT_FALSE(read_entry(root, "B"));
  EXPECT_FALSE(read_entry(root, "missing"));
  // A record that sits outside the trash is never read through a crafted id.
  write_file(root / ".tarv" / "outside.json", record("../outside"));
  // The record carries the very id asked for, so a mismatch of ids cannot be what refuses it.
  EXPECT_FALSE(read_entry(root, "../outside"));
}

TEST(TrashList, NewestFirstWithUnreadableEntriesKept) {
  TempDir dir;
  const auto& root = dir.path();
  EXPECT_TRUE(list_entries(root).empty());  // no trash folder at all

  // The entries are made in the order 1, 3, 2, 4, so the expected order cannot come from creation.
  make_entry(root, "0000000000001-aaaa", record("0000000000001-aaaa"));
  make_entry(root, "0000000000003-0000", record("0000000000003-0000"));
  make_entry(root, "0000000000002-ffff", record("other-id"));
  stdfs::create_directories(trash_dir(root) / "0000000000004-0000");  // no record
  write_file(record_path(root, "0000000000009-0000"), record("0000000000009-0000"));  // no folder
  write_file(trash_dir(root) / "0000000000008-0000.json.tmp", "{");

  const auto items = list_entries(root);
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(listed_id(item));
  // Each record has `deleted_at` 5, so the order must come from the ids: zero-padded numbers sort
  // as text, with 4 before 3. The lone record 9 and the leftover 8 are not listed.
  EXPECT_EQ(ids, (std::vector<std::string>{"0000000000004-0000", "0000000000003-0000",
                                           "0000000000002-ffff", "0000000000001-aaaa"}));
  EXPECT_TRUE(std::holds_alternative<Unreadable>(items[0]));
  EXPECT_TRUE(std::holds_alternative<Entry>(items[1]));
  // The record inside names `other-id`, yet the item is listed under its folder's id, so a damaged
  // entry can still be addressed.
  EXPECT_TRUE(std::holds_alternative<Unreadable>(items[2]));
  EXPECT_TRUE(std::holds_alternative<Entry>(items[3]));
}

TEST(TrashListed, JsonFormsTellEntriesFromUnreadableOnes) {
  Entry e;
  e.id = "0000000000001-0001";
  e.original = "a";
  const Listed items[] = {e, Unreadable{"0000000000002-0002"}};
  for (const auto& item : items) EXPECT_EQ(*listed_from_json(listed_to_json(item)), item);
  // An unreadable item is written with its id alone, and reading it back must not turn it into an
  // entry.
  EXPECT_EQ(json::to_compact(listed_to_json(items[1])), R"({"id":"0000000000002-0002"})");
}

}  // namespace
}  // namespace tarv::trash
