/*
 * Checks moving, listing, purging and restoring trash entries in real temporary folders, by
 * looking at the returned values and at what is left on disk. The fixture gives the library a
 * clock that reads a number in the test, so a test orders or ages entries by changing that number
 * instead of waiting. Entries come about in two ways: by a real move, which also applies the
 * retention in force, or written by hand as a folder plus a record, which leaves time and size
 * free to choose. Clock, suffix source and retention are set through free functions and not per
 * space, so they have to be put back after a test.
 */
#include "trash/trash.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <deque>

#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::trash {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the clock and of `deleted_at`.
constexpr std::uint64_t kDay = 86'400'000;

// A space with a fixed clock and, when asked, scripted id suffixes; the real sources
// come back afterwards.
class TrashSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads `now_` on each call, so changing `now_` moves the clock at once. It holds
    // `this`, so it has to be replaced before the fixture goes away.
    testing::set_clock([this] { return now_; });
    set_retention(Retention{});
  }
  void TearDown() override {
    testing::set_clock({});
    // Tests script the suffixes with lambdas that refer to local queues. Those queues are gone
    // once the test body has ended, so the lambda must not be called again.
    testing::set_id_suffix_source({});
    set_retention(Retention{});
  }
  const stdfs::path& root() const { return dir_.path(); }

  // A failed move is reported but does not stop the test: the caller then gets an empty Entry.
  // Tests that expect a refusal call move_to_trash themselves to read the error.
  Entry move(const std::string& path, Cause cause = Cause::LocalDelete) {
    auto entry = move_to_trash(root(), path, cause);
    EXPECT_TRUE(entry) << path << ": " << (entry ? "" : entry.error().text());
    return entry ? *entry : Entry{};
  }

  // An entry made by hand: a folder holding one file, and its record.
  void make_entry(std::uint64_t millis, std::uint64_t size, std::uint16_t suffix = 0) {
    Entry e;
    e.id = make_entry_id(millis, suffix);
    e.original = "f" + e.id;
    e.deleted_at = millis;
    // The size is only what the record claims; the file holds one byte. Retention by size can thus
    // be tested without writing that much data.
    e.size = size;
    write_file(trash_dir(root()) / e.id / e.original, "x");
    write_file(record_path(root(), e.id), json::to_pretty(e.serialize()));
  }

  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    // listed_id takes the item whole, so unlike `std::get<Entry>` it does not need the item to
    // hold an Entry.
    for (const auto& item : list_entries(root())) ids.push_back(listed_id(item));
    return ids;
  }

  // Thirteen digits, so ids made from it need no zero padding. It stands still until a test
  // changes it, so moves in a row share their millisecond.
  std::uint64_t now_ = 1'700'000'000'000;
  TempDir dir_;
};

TEST_F(TrashSpace, MovingAFolderRecordsItsKindSizeAndCaller) {
  write_file(root() / "docs" / "a.txt", std::string(10, 'a'));
  write_file(root() / "docs" / "sub" / "b.txt", std::string(20, 'b'));
  auto entry = move_to_trash(root(), "docs", Cause::PeerFolderDelete, "abc", "0a1b2c3d-0000000001",
                             By{"peer-1", "Bob"});
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->kind, EntryKind::Folder);
  EXPECT_EQ(entry->size, 30u);
  EXPECT_EQ(entry->deleted_at, now_);
  // An id is 13 digits of time, a dash and four hex digits, 18 characters in all. The suffix comes
  // from the real source here, so position 14 onwards is copied from the id itself.
  EXPECT_EQ(entry->id, "1700000000000-" + entry->id.substr(14));
  EXPECT_EQ(entry->id.size(), 18u);
  EXPECT_FALSE(stdfs::exists(root() / "docs"));
  EXPECT_EQ(read_file(trash_dir(root()) / entry->id / "docs" / "sub" / "b.txt"), std::string(20, 'b'));
  // The record on disk is the pretty form and reads back as the same entry.
  EXPECT_EQ(read_file(record_path(root(), entry->id)), json::to_pretty(entry->serialize()));
  EXPECT_EQ(read_entry(root(), entry->id), *entry);
  EXPECT_FALSE(stdfs::exists(record_path(root(), entry->id).string() + ".tmp"));
}

TEST_F(TrashSpace, MovingAFileKeepsThePathAsGivenWithForwardSlashes) {
  write_file(root() / "a" / "n.md", "12345");
  const auto entry = move("a/./n.md");
  EXPECT_EQ(entry.kind, EntryKind::File);
  EXPECT_EQ(entry.size, 5u);
  // The record keeps the path as typed, `./` included, while the item lies in its entry folder
  // under the last component alone.
  EXPECT_EQ(entry.original, "a/./n.md");
  EXPECT_TRUE(stdfs::exists(trash_dir(root()) / entry.id / "n.md"));
}

TEST_F(TrashSpace, RefusedAndMissingPathsSayWhy) {
  struct Case {
    const char* path;
    const char* text;
  };
  // A missing file and a missing parent folder give the same text, while each refused path names
  // its own reason.
  const Case cases[] = {
      {"gone.txt", "nothing to move: the file is not there"},
      {"no/such/folder.txt", "nothing to move: the file is not there"},
      {"/etc/passwd", "refused: absolute path"},
      {"../x", "refused: parent-directory (`..`) component"},
      {".tarv/trash", "refused: Tarv's own `.tarv` folder"},
      {"", "refused: empty path"},
  };
  for (const auto& c : cases) {
    auto entry = move_to_trash(root(), c.path, Cause::LocalDelete);
    ASSERT_FALSE(entry) << c.path;
    EXPECT_EQ(entry.error().text(), c.text) << c.path;
  }
}

TEST_F(TrashSpace, NeverMovesSomethingFromOutsideTheSpaceThroughALink) {
  TempDir outside;
  write_file(outside.path() / "secret.txt", "keep me");
  stdfs::create_directory_symlink(outside.path(), root() / "link");
  // The path is relative and has no `..`, so its text alone does not show that it leaves the
  // space; the link on the way has to be noticed.
  auto entry = move_to_trash(root(), "link/secret.txt", Cause::LocalDelete);
  ASSERT_FALSE(entry);
  EXPECT_TRUE(entry.error().text().starts_with("refused: ")) << entry.error().text();
  EXPECT_EQ(read_file(outside.path() / "secret.txt"), "keep me");
  // The link itself is an item of the space and moves like one, without its target.
  const auto moved = move("link");
  // The link points to a folder, yet the kind is File: it describes the link and not the target.
  EXPECT_EQ(moved.kind, EntryKind::File);
  EXPECT_EQ(read_file(outside.path() / "secret.txt"), "keep me");
}

TEST_F(TrashSpace, ACollidingIdDrawsANewOneAndReplacesNothing) {
  // The first move draws 7. The second draws 7 twice, finds it taken both times, and then gets 8.
  // The queue must hold a value for each draw.
  std::deque<std::uint16_t> suffixes = {7, 7, 7, 8};
  testing::set_id_suffix_source([&] {
    const auto s = suffixes.front();
    suffixes.pop_front();
    return s;
  });
  write_file(root() / "one.txt", "first");
  write_file(root() / "two.txt", "second");
  const auto first = move("one.txt");
  const auto second = move("two.txt");  // same millisecond, same suffix at first
  EXPECT_EQ(first.id, make_entry_id(now_, 7));
  EXPECT_EQ(second.id, make_entry_id(now_, 8));
  EXPECT_EQ(read_file(trash_dir(root()) / first.id / "one.txt"), "first");
  EXPECT_EQ(read_file(trash_dir(root()) / second.id / "two.txt"), "second");
  EXPECT_EQ(read_entry(root(), first.id)->original, "one.txt");
}

TEST_F(TrashSpace, AnOrphanRecordCountsAsATakenId) {
  std::deque<std::uint16_t> suffixes = {1, 2};
  testing::set_id_suffix_source([&] {
    const auto s = suffixes.front();
    suffixes.pop_front();
    return s;
  });
  // Here the record stands alone, without an entry folder. If suffix 1 passed as free, the move
  // would write over this record.
  write_file(record_path(root(), make_entry_id(now_, 1)), "{}");
  write_file(root() / "a.txt", "a");
  EXPECT_EQ(move("a.txt").id, make_entry_id(now_, 2));
}

// A write past the file size limit raises SIGXFSZ, which by default ends the process. With the
// signal ignored, the write returns an error that the move can report and undo.
TEST_F(TrashSpace, AFailedRecordWriteMovesTheItemBack) {
  write_file(root() / "keep.txt", "content");
  stdfs::create_directories(trash_dir(root()));
  // Any write to a file now fails with EFBIG, as a full disk would, root or not.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit none = old;
  // Only the soft limit goes down. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  auto entry = move_to_trash(root(), "keep.txt", Cause::LocalDelete);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The old limit is back before this check, since an assertion that left the test earlier would
  // keep later tests from writing files.
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().text(),
            "could not move it to the trash: could not write the trash record: File too large");
  EXPECT_EQ(read_file(root() / "keep.txt"), "content");
  // Empty means that the entry folder is gone too, not just that no record was written.
  EXPECT_TRUE(stdfs::is_empty(trash_dir(root())));
}

TEST_F(TrashSpace, ListsNewestFirst) {
  for (const char* name : {"A", "B", "C"}) {
    write_file(root() / name, name);
    move(name);
    // Gives each entry its own millisecond, so the order rests on time and not on the unscripted
    // suffixes.
    now_ += 1;
  }
  std::vector<std::string> originals;
  for (const auto& item : list_entries(root())) originals.push_back(std::get<Entry>(item).original);
  EXPECT_EQ(originals, (std::vector<std::string>{"C", "B", "A"}));
}

struct SizeCase {
  std::vector<std::uint64_t> sizes;  // oldest first
  std::vector<std::size_t> deleted;  // indexes into sizes
};

TEST_F(TrashSpace, RetentionBySizeSparesTheNewest) {
  // With a limit of 100 bytes, 60 + 30 + 50 = 140 loses the oldest and stops at 80. In the second
  // case both 50s go, and the newest stays although its 200 alone is over the limit. A single
  // entry is the newest, so it stays as well.
  const std::vector<SizeCase> cases = {
      {{60, 30, 50}, {0}},
      {{50, 50, 200}, {0, 1}},
      {{200}, {}},
      {{10, 20}, {}},
  };
  for (const auto& c : cases) {
    TempDir space;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      Entry e;
      // Index order is age order, one millisecond apart. The entries are about a second old, far
      // below 30 days, so only the size limit can delete one.
      e.id = make_entry_id(now_ - 1000 + i, 0);
      e.original = "f";
      e.deleted_at = now_ - 1000 + i;
      e.size = c.sizes[i];
      write_file(trash_dir(space.path()) / e.id / "f", "x");
      write_file(record_path(space.path(), e.id), json::to_pretty(e.serialize()));
      ids.push_back(e.id);
    }
    std::vector<std::string> expected;
    for (auto i : c.deleted) expected.push_back(ids[i]);
    EXPECT_EQ(purge_past_retention(space.path(), 100, 30), expected);
    for (auto& id : expected) EXPECT_FALSE(stdfs::exists(trash_dir(space.path()) / id));
  }
}

TEST_F(TrashSpace, RetentionByAgeHasAnExactBoundary) {
  make_entry(now_ - 2 * kDay, 200, 1);      // exactly two days old
  make_entry(now_ - 2 * kDay - 1, 200, 2);  // one millisecond older
  // The times are unsigned, so a plain `now - deleted_at` would wrap to a huge age here and the
  // entry would look expired.
  make_entry(now_ + kDay, 1, 3);            // from the future: age 0
  EXPECT_EQ(purge_past_retention(root(), 1'000'000, 2),
            (std::vector<std::string>{make_entry_id(now_ - 2 * kDay - 1, 2)}));
  // The first entry is now 2 * kDay + 1 old and past the limit. Its id was made before this step,
  // hence the `now_ - 1` in the expected value.
  now_ += 1;
  EXPECT_EQ(purge_past_retention(root(), 1'000'000, 2),
            (std::vector<std::string>{make_entry_id(now_ - 1 - 2 * kDay, 1)}));
}

TEST_F(TrashSpace, RetentionLeavesUnreadableEntriesAlone) {
  stdfs::create_directories(trash_dir(root()) / "0000000000001-0000");  // no record
  make_entry(now_ - 10, 500);
  make_entry(now_, 500, 1);
  // The two readable entries claim 1000 bytes against a limit of 600, so the older one goes. The
  // folder without a record has the lowest id and still is not the one chosen.
  EXPECT_EQ(purge_past_retention(root(), 600, 30), (std::vector<std::string>{make_entry_id(now_ - 10, 0)}));
  EXPECT_TRUE(stdfs::exists(trash_dir(root()) / "0000000000001-0000"));
}

TEST_F(TrashSpace, EveryMoveAppliesTheCurrentRetention) {
  // Retention takes days first and then bytes, while purge_past_retention takes bytes first and
  // then days. The limit here is one day, so the entry three days old goes during the move.
  set_retention(Retention{1, 1048576});
  make_entry(now_ - 3 * kDay, 10);
  write_file(root() / "new.txt", "n");
  log::Capture capture;
  const auto entry = move("new.txt");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{entry.id}));
  const auto logged = capture.with_op("trash_retention");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].message, "[TRASH] deleted for good, past retention");
  EXPECT_EQ(logged[0].field("count"), "1");
}

TEST_F(TrashSpace, PurgeEntry) {
  make_entry(now_, 1);
  const auto id = make_entry_id(now_, 0);
  stdfs::remove(record_path(root(), id));
  EXPECT_TRUE(purge_entry(root(), id));  // a record already gone is no error
  EXPECT_FALSE(stdfs::exists(trash_dir(root()) / id));
  EXPECT_EQ(purge_entry(root(), "x/y").error(), "not a trash entry");
  // Purging twice is an error: the folder is gone after the first call. A malformed id gets a
  // different text.
  EXPECT_EQ(purge_entry(root(), id).error(), "no such trash entry");
}

TEST_F(TrashSpace, EmptyingRemovesEntriesAndLeftoverRecords) {
  make_entry(now_, 1);
  // Together with the full entry this makes four kinds of content: a folder without a record, a
  // record without a folder and an unfinished temporary file must go too.
  stdfs::create_directories(trash_dir(root()) / "0000000000002-0000");
  write_file(record_path(root(), "orphan"), "{}");
  write_file(trash_dir(root()) / "x.json.tmp", "{");
  ASSERT_TRUE(empty_trash(root()));
  EXPECT_TRUE(stdfs::is_empty(trash_dir(root())));
}

TEST_F(TrashSpace, RestorePutsTheItemBackAndAvoidsTakenNames) {
  write_file(root() / "d" / "n.md", "old");
  const auto first = move("d/n.md");
  now_ += 1;
  write_file(root() / "d" / "n.md", "newer");
  const auto second = move("d/n.md");
  write_file(root() / "d" / "n.md", "newest");

  // The mark goes before the extension. `n (restored).md` is free for the first entry and taken
  // for the second, which therefore counts on to 2.
  EXPECT_EQ(*restore_entry(root(), first.id), "d/n (restored).md");
  EXPECT_EQ(*restore_entry(root(), second.id), "d/n (restored 2).md");
  EXPECT_EQ(read_file(root() / "d" / "n.md"), "newest");
  EXPECT_EQ(read_file(root() / "d" / "n (restored).md"), "old");
  EXPECT_EQ(read_file(root() / "d" / "n (restored 2).md"), "newer");
  EXPECT_TRUE(list_entries(root()).empty());
  EXPECT_FALSE(stdfs::exists(record_path(root(), first.id)));
}

TEST_F(TrashSpace, RestoreRemakesAMissingFolderButNeverWritesThroughALink) {
  write_file(root() / "a" / "b" / "f.txt", "f");
  const auto entry = move("a/b/f.txt");
  stdfs::remove_all(root() / "a");
  EXPECT_EQ(*restore_entry(root(), entry.id), "a/b/f.txt");
  EXPECT_EQ(read_file(root() / "a" / "b" / "f.txt"), "f");

  const auto again = move("a/b/f.txt");
  stdfs::remove_all(root() / "a");
  TempDir outside;
  // The recorded parent `a` now leads out of the space. Following it would create `b/f.txt` in the
  // outside folder, so restoring has to fail before anything is written.
  stdfs::create_directory_symlink(outside.path(), root() / "a");
  auto restored = restore_entry(root(), again.id);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().starts_with("could not make its folder: ")) << restored.error();
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{again.id}));  // the entry stays
}

TEST_F(TrashSpace, RestoreRefusesARecordThatPointsOutOfTheSpace) {
  make_entry(now_, 1);
  const auto id = make_entry_id(now_, 0);
  auto entry = *read_entry(root(), id);
  // The item is renamed to match the last component of `../x`, so the refusal comes from the path
  // and not from a missing item.
  stdfs::rename(trash_dir(root()) / id / entry.original, trash_dir(root()) / id / "x");
  entry.original = "../x";
  write_file(record_path(root(), id), json::to_pretty(entry.serialize()));
  EXPECT_EQ(restore_entry(root(), id).error(), "refused: parent-directory (`..`) component");
  EXPECT_TRUE(stdfs::exists(trash_dir(root()) / id / "x"));
}

TEST(TrashIds, ZeroPaddedTimeAndHexSuffix) {
  // The padding to 13 digits makes ids sort as text in the order of their times.
  EXPECT_EQ(make_entry_id(1, 0xab), "0000000000001-00ab");
  EXPECT_EQ(make_entry_id(1'700'000'000'000, 0xffff), "1700000000000-ffff");
  // Checks the unit of the real clock: a value in seconds would be about a thousand times too
  // small.
  EXPECT_GT(now_millis(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace tarv::trash
