#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/load_seen.h"
#include "platform/hash/fast_hash.h"
#include "platform/log/log.h"
#include "test_support/bytes_read.h"
#include "test_support/small_disk.h"
#include "test_support/temp_dir.h"

namespace tarv::crdt::bridge {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string hash_of(std::string_view bytes) { return hash::fast_hash_of_head(bytes.size(), bytes); }

TEST(WriteBack, LineEndingsFollowTheFile) {
  EXPECT_EQ(keep_line_endings(std::nullopt, "a\nb\n"), "a\nb\n");
  EXPECT_EQ(keep_line_endings(std::string("x\ny\n"), "a\nb\n"), "a\nb\n");
  EXPECT_EQ(keep_line_endings(std::string("x\r\ny\n"), "a\nb\n"), "a\r\nb\r\n");
}

TEST(WriteBack, NewFileIsWrittenWithLfAndItsHash) {
  TempDir dir;
  const stdfs::path file = dir.path() / "new.md";
  auto outcome = write_document(file, "one\ntwo\n");
  ASSERT_TRUE(std::holds_alternative<WriteOutcome::Written>(outcome.value));
  EXPECT_EQ(std::get<WriteOutcome::Written>(outcome.value).hash, hash_of("one\ntwo\n"));
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tarv.tmp.")) << entry.path();
  }
}

TEST(WriteBack, IdenticalContentIsNotRewrittenEvenForCrLfFiles) {
  TempDir dir;
  const stdfs::path file = dir.path() / "crlf.txt";
  write_file(file, "a\r\nb\r\n");
  const auto mtime = stdfs::last_write_time(file);
  log::Capture capture;
  auto outcome = write_document(file, "a\nb\n");
  ASSERT_TRUE(std::holds_alternative<WriteOutcome::Unchanged>(outcome.value));
  EXPECT_EQ(std::get<WriteOutcome::Unchanged>(outcome.value).hash, hash_of("a\r\nb\r\n"));
  EXPECT_EQ(stdfs::last_write_time(file), mtime);
  EXPECT_TRUE(capture.has_op("write_document_noop"));
}

TEST(WriteBack, ACrLfFileStaysCrLfAndKeepsItsPermissionBits) {
  TempDir dir;
  const stdfs::path file = dir.path() / "mixed.txt";
  write_file(file, "a\r\nb\nc\n");
  ::chmod(file.c_str(), 0640);
  auto outcome = write_document(file, "a\nB\nc\n");
  ASSERT_TRUE(std::holds_alternative<WriteOutcome::Written>(outcome.value));
  EXPECT_EQ(read_file(file), "a\r\nB\r\nc\r\n");
  EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
}

// A private file's new content is never readable by others, not even while the temporary
// file fills: a child killed by its file-size limit at the first write (as a crash would
// kill it) leaves the temporary file behind, and it already has the target's bits.
TEST(WriteBack, TheTemporaryFileIsPrivateBeforeItsFirstByte) {
  TempDir dir;
  const stdfs::path file = dir.path() / "diary.md";
  write_file(file, "private\n");
  ::chmod(file.c_str(), 0600);
  const mode_t old_mask = ::umask(022);
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(2);
    (void)write_document(file, "still private\n");
    _exit(1);
  }
  ::umask(old_mask);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the first write should have been stopped";
  std::size_t temps = 0;
  for (const auto& entry : stdfs::directory_iterator(dir.path())) {
    if (!entry.path().filename().string().starts_with(".tarv.tmp.")) continue;
    ++temps;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
  }
  EXPECT_EQ(temps, 1u);
  EXPECT_EQ(read_file(file), "private\n");
}

TEST(WriteBack, NonUtf8FileIsReplacedWithTheTextAsGiven) {
  TempDir dir;
  const stdfs::path file = dir.path() / "bin.txt";
  write_file(file, "\xFF\xFE\r\n");
  auto outcome = write_document(file, "x\ny");
  ASSERT_TRUE(std::holds_alternative<WriteOutcome::Written>(outcome.value));
  EXPECT_EQ(read_file(file), "x\ny");
}

TEST(WriteBack, EmptyTextGivesAnEmptyFileAndTheHashOfTheZeroLength) {
  TempDir dir;
  auto outcome = write_document(dir.path() / "empty.txt", "");
  ASSERT_TRUE(std::holds_alternative<WriteOutcome::Written>(outcome.value));
  EXPECT_EQ(std::get<WriteOutcome::Written>(outcome.value).hash, hash_of(""));
  EXPECT_EQ(read_file(dir.path() / "empty.txt"), "");
}

TEST(WriteBack, AFolderInTheWayFailsAndTheFolderStays) {
  TempDir dir;
  stdfs::create_directories(dir.path() / "taken");
  auto outcome = write_document(dir.path() / "taken", "text");
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.message().starts_with("atomic replace of ")) << outcome.message();
  EXPECT_TRUE(stdfs::is_directory(dir.path() / "taken"));
}

// A write decided on an earlier read replaces the file only while it still holds what was
// read: a change made after the read stays, however it was saved, and no temporary file
// is left behind.
TEST(WriteBack, AWriteDecidedOnAReadLeavesAFileChangedSinceAlone) {
  using Change = std::function<void(const stdfs::path&)>;
  const Change in_place = [](const stdfs::path& p) { write_file(p, "OLD\n"); };
  const Change appended = [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "more\n"; };
  const Change renamed = [](const stdfs::path& p) {
    write_file(p.string() + ".swp", "saved\n");
    stdfs::rename(p.string() + ".swp", p);
  };
  const Change removed = [](const stdfs::path& p) { stdfs::remove(p); };
  const Change created = [](const stdfs::path& p) { write_file(p, "theirs\n"); };
  struct Case {
    const char* name;
    bool there;       // a file stood at the path when it was read
    bool settled;     // its times were older than the read by more than the file clock's step
    Change change;    // between the read and the write; none: nothing
    std::optional<std::string> after;  // the file's bytes afterwards; none: no file
  };
  const Case cases[] = {
      {"as read", true, false, nullptr, "new\n"},
      {"as read, long before", true, true, nullptr, "new\n"},
      {"nothing there, still nothing", false, false, nullptr, "new\n"},
      {"rewritten in place at its size", true, false, in_place, "OLD\n"},
      {"appended to", true, false, appended, "old\nmore\n"},
      {"saved by a rename", true, false, renamed, "saved\n"},
      {"removed", true, false, removed, std::nullopt},
      {"created where nothing was", false, false, created, "theirs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path file = dir.path() / "doc.md";
    if (c.there) write_file(file, "old\n");
    if (c.settled) std::this_thread::sleep_for(std::chrono::nanoseconds(fs::kFileClockStepNs) + std::chrono::milliseconds(50));
    const FileRead read = read_for_write(file);
    EXPECT_EQ(read.text.has_value(), c.there);
    EXPECT_EQ(read.absent, !c.there);
    if (c.change) c.change(file);
    int renames = 0;
    auto outcome = write_document_over(file, "new\n", read, [&] { ++renames; });
    const bool replaced = !c.change;
    EXPECT_EQ(std::holds_alternative<WriteOutcome::Written>(outcome.value), replaced);
    EXPECT_EQ(std::holds_alternative<WriteOutcome::Changed>(outcome.value), !replaced);
    EXPECT_EQ(renames, replaced ? 1 : 0);
    if (c.after) {
      EXPECT_EQ(read_file(file), *c.after);
    } else {
      EXPECT_FALSE(stdfs::exists(file));
    }
    for (const auto& entry : stdfs::directory_iterator(dir.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".tarv.tmp.")) << entry.path();
  }
  // Content already on disk is no write at all: nothing to check, nothing renamed.
  TempDir dir;
  write_file(dir.path() / "same.md", "a\r\nb\r\n");
  int renames = 0;
  auto same = write_document_over(dir.path() / "same.md", "a\nb\n", read_for_write(dir.path() / "same.md"), [&] { ++renames; });
  EXPECT_TRUE(std::holds_alternative<WriteOutcome::Unchanged>(same.value));
  EXPECT_EQ(renames, 0);
}

TEST(WriteBack, AFullDiskFailsAndLeavesNoTemporaryFileBesideTheFile) {
  TempDir dir;
  test::SmallDisk disk(dir.path() / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs CAP_SYS_ADMIN)";
  const auto path = dir.path() / "disk" / "note.md";
  write_file(path, "kept\n");
  ASSERT_TRUE(disk.fill());
  const WriteOutcome out = write_document(path, std::string(64 * 1024, 'x'));
  EXPECT_TRUE(std::holds_alternative<WriteOutcome::Failed>(out.value));
  EXPECT_EQ(read_file(path), "kept\n");
  for (const auto& e : stdfs::directory_iterator(path.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarv.tmp.")) << e.path();
}

TEST(DiskText, CrLfIsReadAsLfAndNonUtf8IsAnError) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\r\n");
  EXPECT_EQ(read_disk_text(dir.path() / "a.txt"), "\xEF\xBB\xBFone\ntwo\rthree\n");
  write_file(dir.path() / "b.txt", "ok\xC3");
  EXPECT_FALSE(read_disk_text(dir.path() / "b.txt"));
  EXPECT_FALSE(read_disk_text(dir.path() / "missing.txt"));
}

// A large file is read block by block before it is read whole: its text must come out as
// one whole read gives it, also with characters cut by the blocks' ends, and one that is no
// text must be refused as before, without its whole length being read.
TEST(DiskText, ALargeFileIsTextOnlyIfAllOfItIsAndIsRefusedEarlyWhenItIsNot) {
  constexpr std::size_t kSize = 9u << 20, kMiB = 1u << 20;
  std::string text(kSize, 'a');
  text.replace(kMiB - 1, 3, "\xE2\x82\xAC");          // a euro sign across the first block's end
  text.replace(2 * kMiB - 2, 4, "\xF0\x9F\x98\x80");  // a four-byte character across the second's
  std::string bad_at_end = text;
  bad_at_end.back() = '\xFF';
  std::string cut_at_end = text;
  cut_at_end.back() = '\xE2';
  std::string binary = text;
  binary[0] = '\xFF';
  const struct {
    const char* name;
    const std::string* bytes;
    bool is_text;
  } cases[] = {{"text", &text, true}, {"bad last byte", &bad_at_end, false}, {"cut last character", &cut_at_end, false},
               {"binary", &binary, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path file = dir.path() / "large.txt";
    write_file(file, *c.bytes);
    auto root = fs::Folder::open(dir.path());
    ASSERT_TRUE(root);
    const std::uint64_t before = test::bytes_read_so_far();
    auto opened = open_space_document(*root, dir.path(), file, "0a1b2c3d-0000000001");
    const std::uint64_t read = test::bytes_read_so_far() - before;
    if (c.is_text) {
      ASSERT_TRUE(opened) << opened.error();
      EXPECT_TRUE(board::render_document_text(opened->document) == text);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), "Failed to read file: stream did not contain valid UTF-8");
    }
    if (c.bytes == &binary) {
      EXPECT_LT(read, 3 * kMiB);
    }
  }

  // What the load notes of a large file that is no text is what a whole read would note,
  // but for its content hash, which the load leaves to the pass's whole-file hashing.
  TempDir dir;
  const stdfs::path file = dir.path() / "large.bin";
  write_file(file, binary);
  std::this_thread::sleep_for(std::chrono::nanoseconds(fs::kFileClockStepNs) + std::chrono::milliseconds(50));
  auto root = fs::Folder::open(dir.path());
  ASSERT_TRUE(root);
  std::optional<load_seen::Seen> seen;
  ASSERT_FALSE(open_space_document(*root, dir.path(), file, "0a1b2c3d-0000000001", &seen));
  ASSERT_TRUE(seen);
  const load_seen::Seen whole = load_seen::of_bytes(binary);
  EXPECT_EQ(seen->size, whole.size);
  EXPECT_EQ(seen->fast_hash, whole.fast_hash);
  EXPECT_EQ(seen->content_hash, "");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_TRUE(seen->stands_for(fs::stamp_of(st)));
}

TEST(Sidecar, PathsAreNamedByValidIdsOnly) {
  log::Capture capture;
  auto none = sidecar_path("", "whatever");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto empty = sidecar_path("/space", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(),
            "refusing to resolve a CRDT sidecar for an empty file id (space /space): an empty id names `.crdt`, "
            "which every other empty-id file would share");
  EXPECT_TRUE(capture.has_op("empty_file_id_refused"));

  for (const char* bad : {"../../etc/passwd", "a/b", "..", "0a1b2c3d-12"}) {
    EXPECT_FALSE(sidecar_path("/space", bad)) << bad;
  }
  auto good = sidecar_path("/space", "0a1b2c3d-0000000007");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(**good, stdfs::path("/space/.tarv/states/0a1b2c3d-0000000007.crdt"));
}

TEST(CrdtUpdateEvent, PayloadMembersAreInNameOrder) {
  workspace::RecordingEventSink sink;
  emit_sync_crdt_update(sink, CrdtUpdateEvent{"sp", "a/b.md", {1, 255}, std::nullopt});
  auto payloads = sink.payloads_of("sync-crdt-update");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].dump(), R"({"relative_path":"a/b.md","replaced_with":null,"space_id":"sp","update":[1,255]})");

  emit_sync_crdt_update(sink, CrdtUpdateEvent{"sp", "bad\xFF.md", {}, std::string("kept")});
  payloads = sink.payloads_of("sync-crdt-update");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1].dump(), "{\"relative_path\":\"bad\xEF\xBF\xBD.md\",\"replaced_with\":\"kept\",\"space_id\":\"sp\",\"update\":[]}");
}

// A peer's update fills the list up to the limit; one byte more and the event gives only
// its length, so that one message never becomes millions of JSON values.
TEST(CrdtUpdateEvent, AnUpdateBeyondTheEventLimitIsGivenByItsLength) {
  for (const std::size_t size : {workspace::kEventBytesLimit, workspace::kEventBytesLimit + 1}) {
    SCOPED_TRACE(size);
    workspace::RecordingEventSink sink;
    emit_sync_crdt_update(sink, CrdtUpdateEvent{"sp", "a.md", Bytes(size, 7), std::nullopt});
    const auto payloads = sink.payloads_of("sync-crdt-update");
    ASSERT_EQ(payloads.size(), 1u);
    const bool listed = size <= workspace::kEventBytesLimit;
    EXPECT_EQ(payloads[0].at("update").size(), listed ? size : 0u);
    EXPECT_EQ(payloads[0].contains("update_bytes"), !listed);
    if (!listed) {
      EXPECT_EQ(payloads[0].at("update_bytes").get<std::size_t>(), size);
    }
  }
}

}  // namespace
}  // namespace tarv::crdt::bridge
