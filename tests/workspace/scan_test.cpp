#include "workspace/scan.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "platform/log/log.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"
#include "test_support/bytes_read.h"
#include "test_support/bytes.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"

// A listing that fails partway: while `g_listing_failures` is above zero, reading the
// second entry of a folder named "flaky" fails with EIO (each failure uses one up).
namespace {
std::atomic<int> g_listing_failures{0};
std::atomic<int> g_flaky_reads{0};

bool lists_flaky(DIR* dir) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(dir));
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = 0;
  return std::string_view(target).ends_with("/flaky");
}
}  // namespace

extern "C" struct dirent* readdir(DIR* dir) {
  using Real = struct dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  if (g_listing_failures.load() > 0 && lists_flaky(dir) && ++g_flaky_reads >= 2) {
    --g_listing_failures;
    errno = EIO;
    return nullptr;
  }
  return real(dir);
}

namespace tarv::workspace::scan {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::write_file;

std::vector<FileManifestEntry> scan(const stdfs::path& root) {
  std::vector<FileManifestEntry> entries;
  auto status = scan_space_dir(root, root, entries);
  EXPECT_TRUE(status) << status.error();
  return entries;
}

std::vector<std::string> paths_of(const std::vector<FileManifestEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.relative_path);
  return out;
}

TEST(ScanSpaceDir, KeepsTheIgnoreFileAndSkipsOtherHiddenEntries) {
  TempDir dir;
  const auto& root = dir.path();
  write_file(root / ".tarvignore", "*.log\n");
  write_file(root / ".tarv" / "space-manifest.json", "{}");
  write_file(root / ".env", "SECRET=1");
  write_file(root / ".git" / "HEAD", "ref");
  write_file(root / "sub" / ".hidden", "x");
  auto paths = paths_of(scan(root));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".tarvignore", "sub/"}));
}

// A name with a control character is not offered: peers refuse it, and in a manifest it
// would refuse the whole manifest.
TEST(ScanSpaceDir, SkipsNamesWithControlCharactersWithAWarning) {
  TempDir dir;
  const auto& root = dir.path();
  write_file(root / "tab\tname.txt", "x");
  write_file(root / "line\nbreak" / "inner.txt", "x");
  write_file(root / "del\x7f.txt", "x");
  write_file(root / "caf\xc3\xa9 (1).txt", "x");
  log::Capture capture;
  EXPECT_EQ(paths_of(scan(root)), (std::vector<std::string>{"caf\xc3\xa9 (1).txt"}));
  EXPECT_EQ(capture.with_op("scan_skipped_control_character").size(), 3u);
}

TEST(ScanSpaceDir, FoldersComeBeforeTheirContentsWithZeroHashAndSize) {
  TempDir dir;
  const auto& root = dir.path();
  stdfs::create_directories(root / "docs");
  write_file(root / "a" / "b.txt", "hello");
  write_file(root / "a" / "c" / "d.txt", "");
  const auto entries = scan(root);
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < entries.size(); ++i) position[entries[i].relative_path] = i;
  ASSERT_EQ(position.size(), 5u);
  EXPECT_LT(position["a/"], position["a/b.txt"]);
  EXPECT_LT(position["a/"], position["a/c/"]);
  EXPECT_LT(position["a/c/"], position["a/c/d.txt"]);

  const auto& docs = entries[position["docs/"]];
  EXPECT_EQ(docs.size, 0u);
  EXPECT_EQ(docs.content_hash, hash::Digest{});
  const auto& hello = entries[position["a/b.txt"]];
  EXPECT_EQ(hello.size, 5u);
  EXPECT_EQ(hello.content_hash, hash::sha256("hello"));
  EXPECT_EQ(hello.history_hash, hash::Digest{});
  EXPECT_FALSE(hello.file_id);
  const auto& empty = entries[position["a/c/d.txt"]];
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(hash::hex(empty.content_hash),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ScanSpaceDir, SkipsSymbolicLinksWithAWarningAndOtherKindsSilently) {
  TempDir dir;
  TempDir outside;
  const auto& root = dir.path();
  write_file(root / "real.txt", "r");
  write_file(outside.path() / "secret.txt", "s");
  stdfs::create_symlink(root / "real.txt", root / "inside-link");
  stdfs::create_directory_symlink(outside.path(), root / "out-link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  log::Capture capture;
  EXPECT_EQ(paths_of(scan(root)), (std::vector<std::string>{"real.txt"}));
  const auto warnings = capture.with_op("manifest_skipped_symlink");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].message, "[SYNC] not following a symlink out of the space");
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
}

TEST(ScanSpaceDir, HashesBytesAsTheyAreOnDisk) {
  TempDir dir;
  write_file(dir.path() / "crlf.txt", "a\r\nb\r\n");
  write_file(dir.path() / "lf.txt", "a\nb\n");
  auto entries = scan(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].content_hash, entries[1].content_hash);
}

// A file is hashed as it is read, block by block: every byte counts once, whatever the size
// is next to the block size (1 MiB), and an empty file has the hash of no bytes.
TEST(ScanSpaceDir, HashAndSizeCoverEveryByteAtEverySizeAroundTheReadBlock) {
  constexpr std::size_t kMiB = 1u << 20;
  const std::vector<std::size_t> sizes = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 7};
  TempDir dir;
  std::map<std::string, std::string> contents;
  for (std::size_t size : sizes) {
    std::string bytes(size, '\0');
    std::uint32_t x = static_cast<std::uint32_t>(size) * 2654435761u + 1;
    for (char& c : bytes) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const std::string name = "f" + std::to_string(size) + ".bin";
    write_file(dir.path() / name, bytes);
    contents[name] = std::move(bytes);
  }
  auto entries = scan(dir.path());
  ASSERT_EQ(entries.size(), sizes.size());
  for (const auto& e : entries) {
    SCOPED_TRACE(e.relative_path);
    const std::string& bytes = contents.at(e.relative_path);
    EXPECT_EQ(e.size, bytes.size());
    EXPECT_EQ(e.content_hash, hash::sha256(bytes));
  }
}

// Where permission bits count: run as an unprivileged user who owns the space.
TEST(ScanSpaceDir, StopsAtAFolderOrFileItCannotRead) {
  struct Case {
    const char* locked;
    const char* error;
  };
  for (const auto& [c, depth] :
       {std::pair{Case{"locked/x.txt", "Failed to read dir "}, ScanDepth::Hashed},
        std::pair{Case{"secret.txt", "Failed to read "}, ScanDepth::Hashed},
        std::pair{Case{"locked/x.txt", "Failed to read dir "}, ScanDepth::Listed},
        std::pair{Case{"secret.txt", "Failed to read "}, ScanDepth::Listed}}) {
    SCOPED_TRACE(std::string(c.locked) + (depth == ScanDepth::Listed ? " (listed)" : " (hashed)"));
    TempDir dir;
    const auto space = dir.path() / "space";
    write_file(space / c.locked, "x");
    const stdfs::path locked = space / stdfs::path(c.locked).begin()->string();
    const std::string expected = c.error + locked.string() + ": Permission denied";
    const int verdict = test::run_unprivileged(
        [&] {
          ::chmod(locked.c_str(), 0);
          std::vector<FileManifestEntry> entries;
          auto status = scan_space_dir(space, space, entries, depth);
          ::chmod(locked.c_str(), 0700);
          return !status && status.error() == expected ? 0 : 1;
        },
        space);
    if (verdict == test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(verdict, 0) << expected;
  }
}

// A tree of a few hundred files is read on several threads: every file still gets the hash
// of its own bytes, in the walk's order, and a walk that meets an unreadable file and an
// unreadable folder stops at whichever of the two comes first in that order.
TEST(ScanSpaceDir, ManyFilesReadSideBySideKeepTheWalksHashesAndStop) {
  TempDir dir;
  const auto space = dir.path() / "space";
  for (int i = 0; i < 300; ++i)
    write_file(space / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  write_file(space / "d3" / "locked" / "x.txt", "x");
  const auto walked = scan(space);
  ASSERT_EQ(walked.size(), 300u + 7u + 2u);
  for (const auto& e : walked) {
    if (e.relative_path.ends_with('/')) continue;
    SCOPED_TRACE(e.relative_path);
    EXPECT_EQ(e.content_hash, hash::sha256(test::read_file(space / e.relative_path)));
  }
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < walked.size(); ++i) position[walked[i].relative_path] = i;
  const stdfs::path folder = space / "d3" / "locked";
  for (const std::string file : {"d0/f0.txt", "d5/f299.txt", "d3/f3.txt"}) {
    SCOPED_TRACE(file);
    const stdfs::path secret = space / file;
    const bool file_first = position[file] < position["d3/locked/"];
    const std::string expected = file_first ? "Failed to read " + secret.string() + ": Permission denied"
                                            : "Failed to read dir " + folder.string() + ": Permission denied";
    const std::size_t kept = file_first ? position[file] : position["d3/locked/"] + 1;
    const int verdict = test::run_unprivileged(
        [&] {
          ::chmod(secret.c_str(), 0);
          ::chmod(folder.c_str(), 0);
          std::vector<FileManifestEntry> entries;
          auto status = scan_space_dir(space, space, entries);
          ::chmod(secret.c_str(), 0600);
          ::chmod(folder.c_str(), 0700);
          if (status || status.error() != expected) return 1;
          return entries.size() == kept ? 0 : 2;
        },
        space);
    if (verdict == test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(verdict, 0) << expected;
  }
}

// The listing that starting sync takes: the walk's entries, in its order and with its
// sizes, but no file is read, however large, and every hash is zero.
TEST(ScanSpaceDir, AListingGivesTheWalksEntriesAndReadsNoFile) {
  TempDir dir;
  TempDir outside;
  const auto& root = dir.path();
  write_file(root / ".tarvignore", "*.log\n");
  write_file(root / ".hidden" / "x.txt", "x");
  write_file(root / "a" / "note.md", "hello\n");
  write_file(root / "a" / "b" / "empty.txt", "");
  write_file(root / "large.bin", std::string(3u << 20, '\x7f'));
  write_file(outside.path() / "secret.txt", "s");
  stdfs::create_symlink(outside.path() / "secret.txt", root / "link.txt");
  const auto walked = scan(root);
  std::vector<FileManifestEntry> listed;
  const std::uint64_t before = test::bytes_read_so_far();
  auto status = scan_space_dir(root, root, listed, ScanDepth::Listed);
  const std::uint64_t read = test::bytes_read_so_far() - before;
  ASSERT_TRUE(status) << status.error();
  EXPECT_LT(read, 64u << 10) << "the listing read file contents";
  ASSERT_EQ(paths_of(listed), paths_of(walked));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].relative_path);
    EXPECT_EQ(listed[i].size, walked[i].size);
    EXPECT_EQ(listed[i].content_hash, hash::Digest{});
  }
}

TEST(ScanSpaceDir, AnEntryTheListingFailsOnIsSkippedAndTheScanGoesOn) {
  struct Case {
    int failures;
    bool folder_listed_whole;
  };
  for (const Case c : {Case{1, true}, Case{3, true}, Case{16, false}}) {
    SCOPED_TRACE(c.failures);
    TempDir dir;
    write_file(dir.path() / "flaky/a.txt", "a");
    write_file(dir.path() / "flaky/b.txt", "b");
    write_file(dir.path() / "flaky/c.txt", "c");
    write_file(dir.path() / "later/d.txt", "d");
    log::Capture capture;
    g_flaky_reads = 0;
    g_listing_failures = c.failures;
    std::vector<FileManifestEntry> entries;
    auto status = scan_space_dir(dir.path(), dir.path(), entries);
    g_listing_failures = 0;
    ASSERT_TRUE(status) << status.error();
    auto paths = paths_of(entries);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "later/d.txt"), paths.end());
    std::size_t in_flaky = 0;
    for (const auto& p : paths) in_flaky += p.starts_with("flaky/") && p != "flaky/";
    if (c.folder_listed_whole) {
      EXPECT_EQ(in_flaky, 3u);
      EXPECT_FALSE(capture.has_op("scan_listing_abandoned"));
    } else {
      EXPECT_LT(in_flaky, 3u);
      EXPECT_TRUE(capture.has_op("scan_listing_abandoned"));
    }
  }
}

TEST(ScanSpaceDir, ARootWithATrailingSlashGivesTheSamePaths) {
  TempDir dir;
  write_file(dir.path() / "a" / "b.txt", "b");
  const stdfs::path slashed = dir.path().string() + "/";
  std::vector<FileManifestEntry> entries;
  ASSERT_TRUE(scan_space_dir(slashed, slashed, entries));
  auto paths = paths_of(entries);
  EXPECT_EQ(paths, (std::vector<std::string>{"a/", "a/b.txt"}));
}

TEST(ScanSpaceDir, AFolderOutsideTheRootIsRefused) {
  TempDir dir;
  TempDir other;
  write_file(other.path() / "x.txt", "x");
  std::vector<FileManifestEntry> entries;
  auto status = scan_space_dir(dir.path(), other.path(), entries);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "strip_prefix failed: prefix not found");
}

class MintMissingFileIds : public ::testing::Test {
 protected:
  void SetUp() override {
    SpaceManifest manifest;
    manifest.space_id = "space";
    manifest.files["has.txt"] = FileMeta{1, 2, "", "", "0a1b2c3d-0000000001", ""};
    manifest.files["none.txt"] = FileMeta{1, 2, "", "", "", ""};
    manifest.files["also-none.txt"] = FileMeta{1, 2, "", "", "", ""};
    ASSERT_TRUE(manifest.save(root()));
  }
  const stdfs::path& root() const { return dir_.path(); }
  SpaceManifest stored() const { return **SpaceManifest::load(root()); }
  TempDir dir_;
};

TEST_F(MintMissingFileIds, GivesIdsOnlyToListedPathsWithoutOne) {
  auto minted = mint_missing_file_ids(root(), {"has.txt", "none.txt", "unknown.txt"});
  ASSERT_TRUE(minted) << minted.error();
  EXPECT_EQ(*minted, 1u);
  const auto manifest = stored();
  EXPECT_EQ(manifest.files.at("has.txt").crdt_id, "0a1b2c3d-0000000001");
  EXPECT_TRUE(is_valid_file_id(manifest.files.at("none.txt").crdt_id));
  EXPECT_TRUE(manifest.files.at("also-none.txt").crdt_id.empty());  // not in the list
  EXPECT_FALSE(manifest.files.count("unknown.txt"));
  EXPECT_EQ(manifest.space_id, "space");
}

TEST_F(MintMissingFileIds, NothingToGiveStillSaves) {
  stdfs::remove(SpaceManifest::path_in(root()));
  EXPECT_EQ(*mint_missing_file_ids(root(), {"a.txt"}), 0u);
  EXPECT_TRUE(stdfs::exists(SpaceManifest::path_in(root())));  // the empty manifest is stored
  EXPECT_TRUE(stored().files.empty());
}

TEST_F(MintMissingFileIds, RefusesAnUnreadableManifestAndLeavesItAlone) {
  write_file(SpaceManifest::path_in(root()), "{broken");
  auto minted = mint_missing_file_ids(root(), {"none.txt"});
  ASSERT_FALSE(minted);
  EXPECT_TRUE(minted.error().starts_with("space-manifest.json exists but could not be read after 5 attempts: "))
      << minted.error();
  EXPECT_EQ(test::read_file(SpaceManifest::path_in(root())), "{broken");
}

TEST(TextContentHash, ReadsCrLfAsLfButKeepsLoneCr) {
  EXPECT_EQ(text_content_hash("a\r\nb\r\n"), text_content_hash("a\nb\n"));
  EXPECT_EQ(text_content_hash("a\nb\n"), hash::sha256("a\nb\n"));
  EXPECT_NE(text_content_hash("a\rb\r"), text_content_hash("a\nb\n"));
  EXPECT_EQ(text_content_hash("\r\r\n"), hash::sha256("\r\n"));
  EXPECT_EQ(text_content_hash("x\r"), hash::sha256("x\r"));
  EXPECT_EQ(text_content_hash(""), hash::sha256(""));
  EXPECT_EQ(text_content_hash("\r\n\r\n"), hash::sha256("\n\n"));
  EXPECT_EQ(text_content_hash("\r\r"), hash::sha256("\r\r"));
}

// One read gives both forms: the bytes' SHA-256 and the text hash, for files small and large
// (a large one hashes the two forms side by side), with a CR LF pair split across the blocks
// the file is read in.
TEST(HashWholeFile, GivesTheBytesAndTheTextFormsFromOneRead) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t crlf_at;  // a CR here and an LF after it
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"small", 5000, 100},
      {"just below remembered", kRememberedFrom - 1, 4000},
      {"large, pair across blocks", 3 * kRememberedFrom + 17, kRememberedFrom - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = test::pseudo_random(c.size, c.size + 1);
    std::replace(bytes.begin(), bytes.end(), std::uint8_t{'\r'}, std::uint8_t{'x'});
    if (c.size > c.crlf_at + 1) bytes[c.crlf_at] = '\r', bytes[c.crlf_at + 1] = '\n';
    const stdfs::path path = dir.path() / c.name;
    test::write_bytes(path, bytes);
    const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto both = hash_whole_file(path, true);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->size, c.size);
    ASSERT_TRUE(both->text);
    EXPECT_EQ(*both->text, text_content_hash(as_text));
    if (c.size >= kRememberedFrom) {
      ASSERT_TRUE(both->sha256);
      EXPECT_EQ(*both->sha256, hash::sha256(as_text));
      EXPECT_NE(*both->sha256, *both->text) << "the CR LF pair should tell the forms apart";
    } else {
      EXPECT_FALSE(both->sha256);
    }
    auto bytes_only = hash_whole_file(path, false);
    ASSERT_TRUE(bytes_only);
    ASSERT_TRUE(bytes_only->sha256);
    EXPECT_EQ(*bytes_only->sha256, hash::sha256(as_text));
    EXPECT_FALSE(bytes_only->text);
  }
  EXPECT_EQ(hash_whole_file(dir.path() / "missing", true).error(), ENOENT);
}

// A large file's SHA-256 that a read remembered never hides a change from the walk: the
// same bytes again give the same entry, and a rewrite in place to the same size gives the
// new hash, whether it follows the read at once (times within one step of the file clock)
// or once the times have aged.
TEST(HashWholeFile, TheWalkNeverTakesARememberedHashOfAChangedFile) {
  for (const bool aged : {false, true}) {
    SCOPED_TRACE(aged ? "aged" : "fresh");
    TempDir dir;
    const stdfs::path path = dir.path() / "big.bin";
    const auto first = test::pseudo_random(2 * kRememberedFrom, aged ? 1 : 2);
    test::write_bytes(path, first);
    if (aged) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto read = hash_whole_file(path, true);
    ASSERT_TRUE(read);
    const auto entries = scan(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content_hash, hash::sha256(first));

    auto second = first;
    second[12345] ^= 0xff;
    {
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(12345);
      out.put(static_cast<char>(second[12345]));
    }
    const auto again = scan(dir.path());
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].content_hash, hash::sha256(second));
    EXPECT_EQ(again[0].size, second.size());
  }
}

// Readers of one large file at once (the watcher's first pass, the walk, a hash begun ahead)
// share its read: each gets the forms it asked for, with the right hashes, whether the
// other's read was with the text form or without it; a later change is read again.
TEST(HashWholeFile, ReadersOfOneLargeFileAtOnceEachGetTheFormsTheyAskedFor) {
  TempDir dir;
  const stdfs::path path = dir.path() / "big.bin";
  auto bytes = test::pseudo_random(3 * kRememberedFrom, 77);
  bytes[kRememberedFrom - 1] = '\r', bytes[kRememberedFrom] = '\n';
  test::write_bytes(path, bytes);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the times age: the hashes are remembered
  auto as_text = [](const std::vector<std::uint8_t>& b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
  };
  for (const bool first_with_text : {false, true}) {
    SCOPED_TRACE(first_with_text ? "text form first" : "bytes form first");
    constexpr int kReaders = 6;
    std::vector<std::expected<WholeFileHashes, int>> got(kReaders, std::unexpected(0));
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = hash_whole_file(path, (i % 2 == 0) == first_with_text); });
    }
    for (int i = 0; i < kReaders; ++i) {
      const bool text_form = (i % 2 == 0) == first_with_text;
      const auto& r = got[static_cast<std::size_t>(i)];
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size, bytes.size());
      ASSERT_TRUE(r->sha256);
      EXPECT_EQ(*r->sha256, hash::sha256(as_text(bytes)));
      ASSERT_EQ(r->text.has_value(), text_form);
      if (text_form) {
        EXPECT_EQ(*r->text, text_content_hash(as_text(bytes)));
      }
    }
    // Changed in place to the same size: read again, in both forms.
    bytes[kRememberedFrom + 5] ^= 0xff;
    {
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(static_cast<std::streamoff>(kRememberedFrom + 5));
      out.put(static_cast<char>(bytes[kRememberedFrom + 5]));
    }
    auto changed = hash_whole_file(path, true);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed->sha256, hash::sha256(as_text(bytes)));
    EXPECT_EQ(*changed->text, text_content_hash(as_text(bytes)));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

using test::bytes_read_so_far;

// The walk reads a large file once for both forms: the reconcile pass that asks for the
// text form afterwards gets it, right, without reading the file again. A small file's text
// form is not kept, so a later text hash reads it again.
TEST(HashWholeFile, TheWalkLeavesALargeFilesTextFormRemembered) {
  struct Case {
    const char* name;
    std::size_t size;
    bool read_again;
  };
  const Case cases[] = {
      {"large", 2 * kRememberedFrom + 3, false},
      {"small", 64 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path path = dir.path() / "file.bin";
    auto bytes = test::pseudo_random(c.size, c.size);
    bytes[c.size / 2] = '\r', bytes[c.size / 2 + 1] = '\n';
    test::write_bytes(path, bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the times age: the hashes are remembered
    const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto entries = scan(dir.path());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content_hash, hash::sha256(as_text));
    const std::uint64_t before = bytes_read_so_far();
    auto text = hash_whole_file(path, true);
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->text);
    EXPECT_EQ(*text->text, text_content_hash(as_text));
    EXPECT_EQ(text->size, c.size);
    if (c.read_again) {
      EXPECT_GE(read, c.size);
    } else {
      EXPECT_LT(read, c.size / 2);
    }
  }
}

}  // namespace
}  // namespace tarv::workspace::scan
