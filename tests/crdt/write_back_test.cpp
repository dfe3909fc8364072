#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>

#include "crdt/bridge.h"
#include "platform/hash/fast_hash.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::crdt::bridge {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string hash_of(std::string_view bytes) { return hasher::fast_hash_of_head(bytes.size(), bytes); }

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
// file fills: a child whose file-size limit stops the first write leaves the temporary
// file behind, and it already has the target's bits.
TEST(WriteBack, TheTemporaryFileIsPrivateBeforeItsFirstByte) {
  TempDir dir;
  const stdfs::path file = dir.path() / "diary.md";
  write_file(file, "private\n");
  ::chmod(file.c_str(), 0600);
  const mode_t old_mask = ::umask(022);
  const pid_t pid = fork();
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) _exit(2);
    auto outcome = write_document(file, "still private\n");
    _exit(outcome.ok() ? 1 : 0);
  }
  ::umask(old_mask);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the write should have failed under the size limit";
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

TEST(DiskText, CrLfIsReadAsLfAndNonUtf8IsAnError) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "\xEF\xBB\xBFone\r\ntwo\rthree\r\n");
  EXPECT_EQ(read_disk_text(dir.path() / "a.txt"), "\xEF\xBB\xBFone\ntwo\rthree\n");
  write_file(dir.path() / "b.txt", "ok\xC3");
  EXPECT_FALSE(read_disk_text(dir.path() / "b.txt"));
  EXPECT_FALSE(read_disk_text(dir.path() / "missing.txt"));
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
  RecordingEventSink sink;
  emit_sync_crdt_update(sink, CrdtUpdateEvent{"sp", "a/b.md", {1, 255}, std::nullopt});
  auto payloads = sink.payloads_of("sync-crdt-update");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].dump(), R"({"relative_path":"a/b.md","replaced_with":null,"space_id":"sp","update":[1,255]})");

  emit_sync_crdt_update(sink, CrdtUpdateEvent{"sp", "bad\xFF.md", {}, std::string("kept")});
  payloads = sink.payloads_of("sync-crdt-update");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1].dump(), "{\"relative_path\":\"bad\xEF\xBF\xBD.md\",\"replaced_with\":\"kept\",\"space_id\":\"sp\",\"update\":[]}");
}

}  // namespace
}  // namespace tarv::crdt::bridge
