// The package installer with real zip files: made by Debian's `zip` where it can, byte by
// byte where it cannot (names that climb out, absolute names, wrong checksums, zstd).
#include "extensions/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "test_support/temp_dir.h"
#include "test_support/zip_writer.h"

namespace tarv::extensions::store {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipEntry;

// The id names the installed folder, which is why the tests look under "demo" although the
// archives are called pkg-N.tre.
const std::string kManifest = R"({"id":"demo","version":"1.0.0"})";

// The umask can be read only by setting it, so it is set and put straight back. It belongs to the
// whole process: a file made by another thread in between would get the wrong mode.
mode_t current_umask() {
  mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Gives each test its own data folder. A test builds archive bytes, install() runs them through
// the real installer, and the test then compares the returned id or error with what is on disk.
// The extensions folder does not exist at first, so a first install also has to create it.
class Installer : public ::testing::Test {
 protected:
  fs::path ext() const { return tmp_.path() / "data" / "extensions"; }

  // The archive is written beside the data folder, not inside it, so listing() shows only what the
  // installer made. The counter gives each archive a fresh name, which lets one test install
  // several times.
  Result<std::string> install(const std::string& bytes, const InstallOptions& options = {}) {
    auto file = tmp_.path() / ("pkg-" + std::to_string(counter_++) + ".tre");
    test::write_file(file, bytes);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return install_archive(fd, ext(), options);
  }

  // Names directly in the extensions folder, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    // With an error code, a missing extensions folder gives an empty list instead of an exception.
    // An empty result therefore means either that nothing is there or that the folder was never
    // made.
    std::error_code ec;
    for (auto it = fs::directory_iterator(ext(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
    // Directory order is unspecified, so comparing with a fixed list needs sorting.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Writes `files` (name -> content; a name ending in "/" is a folder) into a fresh folder.
  fs::path tree(const std::vector<std::pair<std::string, std::string>>& files) {
    // Shares the counter with install(); the different prefixes keep the names apart.
    auto dir = tmp_.path() / ("tree-" + std::to_string(counter_++));
    fs::create_directories(dir);
    for (const auto& [name, content] : files) {
      if (name.ends_with("/")) fs::create_directories(dir / name);
      else test::write_file(dir / name, content);
    }
    return dir;
  }

  test::TempDir tmp_;
  int counter_ = 0;
};

TEST_F(Installer, RefusedPackagesLeaveNothingBehind) {
  // Made only of permitted letters, so its length alone causes the refusal, although the message
  // speaks of characters.
  std::string long_id(129, 'a');
  // The manifest sits one level down; the installer does not search subfolders for it.
  auto nested = tree({{"myext/manifest.json", kManifest}});
  auto backend_dir = tree({{"manifest.json", kManifest}, {"backend/", ""}, {"backend/run", "x"}});
  auto backend_exe = tree({{"manifest.json", kManifest}, {"backend.exe", "MZ"}});
  auto encrypted = tree({{"manifest.json", kManifest}, {"a.txt", "secret"}});
  // An entry called manifest.json that is a folder must not count as a manifest.
  auto manifest_folder = tree({{"manifest.json/", ""}, {"manifest.json/id", "demo"}});
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;
  };
  // Follows the program's name in the message. Since the message starts with the id, the manifest
  // has to be read before the native program is refused.
  const std::string native_tail =
      "), which Tarv does not run: a native program could reach every file on this computer. Ask its author "
      "for a version with only a WebAssembly backend.";
  // The climbing and absolute cases put a good manifest first, so a valid id does not save a
  // package with a bad later entry. The checksum case stores 0x12345678 in place of the real
  // checksum of "hello". The tab in the id is decoded from JSON and escaped again in the message.
  // "PK\x05\x06" is the signature of the zip end record but is shorter than that record, while the
  // 300 bytes are long enough and hold no signature.
  std::vector<Case> cases = {
      {"climbs out", make_zip({{"manifest.json", kManifest}, {"../x", "evil"}}),
       "Failed to unpack the extension: invalid Zip archive: Invalid file path"},
      {"climbs out later", make_zip({{"manifest.json", kManifest}, {"a/../../x", "evil"}}),
       "Failed to unpack the extension: invalid Zip archive: Invalid file path"},
      {"absolute", make_zip({{"manifest.json", kManifest}, {"/etc/x", "evil"}}),
       "Failed to unpack the extension: invalid Zip archive: Invalid file path"},
      {"nested root", test::zip_tool(nested, "-r myext"),
       "Invalid extension package: missing package.json/manifest.json with id/name field"},
      {"manifest.json is a folder", test::zip_tool(manifest_folder, "-r manifest.json"),
       "Invalid extension package: missing package.json/manifest.json with id/name field"},
      {"backend folder", test::zip_tool(backend_dir, "-r manifest.json backend"), "demo includes a native program (backend" + native_tail},
      {"backend.exe", test::zip_tool(backend_exe, "manifest.json backend.exe"),
       "demo includes a native program (backend.exe" + native_tail},
      {"129-character id", make_zip({{"manifest.json", R"({"id":")" + long_id + R"("})"}}),
       "Invalid extension id \"" + long_id + "\": an id may hold only letters, digits, '-' and '_'"},
      {"id with a slash and a tab", make_zip({{"manifest.json", R"({"id":"a/b\tc"})"}}),
       "Invalid extension id \"a/b\\tc\": an id may hold only letters, digits, '-' and '_'"},
      {"empty id", make_zip({{"manifest.json", R"({"id":""})"}}),
       "Invalid extension id \"\": an id may hold only letters, digits, '-' and '_'"},
      {"encrypted", test::zip_tool(encrypted, "-P secret manifest.json a.txt"),
       "Failed to unpack the extension: unsupported Zip archive: Password required to decrypt file"},
      {"checksum", make_zip({{"manifest.json", kManifest}, {"a.txt", "hello", 0, 0x12345678}}),
       "Failed to unpack the extension: Invalid checksum"},
      {"too short", "PK\x05\x06", "Not an extension archive: invalid Zip archive: Invalid zip header"},
      {"no end record", std::string(300, 'x'),
       "Not an extension archive: invalid Zip archive: Could not find central directory end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one extensions folder, so something left by one would still be seen after
    // the next.
    auto got = install(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    auto left = listing();
    // Names starting with a dot would be unfinished work of the installer. The streamed
    // left.front() is evaluated only when the check fails, and then the list has at least one
    // name.
    EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& n) { return n.starts_with("."); }))
        << left.front();
    EXPECT_FALSE(fs::exists(ext() / "demo"));
    // "../x" would land here if unpacked from a folder directly inside the extensions folder, and
    // one level higher if unpacked from the extensions folder itself. Both places are checked.
    EXPECT_FALSE(fs::exists(ext() / "x"));
    EXPECT_FALSE(fs::exists(ext().parent_path() / "x"));
  }
}

TEST_F(Installer, CapsOnEntriesSizeAndFingerprint) {
  // Three entries exceed the cap of 2, and the 5000 bytes of a.txt alone exceed the cap of 4096.
  // Each option set changes one thing, so each refusal has one possible cause.
  auto pkg = make_zip({{"manifest.json", kManifest}, {"a.txt", std::string(5000, 'a')}, {"b.txt", "b"}});
  InstallOptions few;
  few.limits.max_entries = 2;
  InstallOptions small;
  small.limits.max_unpacked_bytes = 4096;
  InstallOptions wrong;
  wrong.expected_sha256 = std::string(64, '0');
  InstallOptions right;
  // Surrounding white space and upper-case digits must not matter when fingerprints are compared,
  // so the right one is given both.
  right.expected_sha256 = "  " + sha256_hex(pkg) + "\n";
  std::transform(right.expected_sha256->begin(), right.expected_sha256->end(), right.expected_sha256->begin(),
                 ::toupper);

  auto got = install(pkg, few);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to unpack the extension: the package holds more than 2 entries");
  got = install(pkg, small);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to unpack the extension: the package unpacks to more than 4096 bytes");
  got = install(pkg, wrong);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the package does not match the Store's fingerprint; nothing was installed");
  EXPECT_TRUE(listing().empty() || listing() == std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ext() / "demo"));

  // The same bytes install under the default caps, which shows that the refusals came from the
  // options. A failure becomes "" here and so shows up as a mismatch.
  ASSERT_EQ(install(pkg, right).value_or(""), "demo");
  EXPECT_EQ(test::read_file(ext() / "demo" / "a.txt"), std::string(5000, 'a'));
}

// A package is refused at the first entry whose size, declared or as it unpacks, or whose
// ratio to its compressed size passes the caps, before that entry is written.
TEST_F(Installer, ZipBombsAreRefusedAtTheEntry) {
  // 16 << 20 is 16777216 bytes, the size named in the messages. Zeros compress to very little, so
  // the ratio is extreme while the archive stays small.
  const std::string zeros(16U << 20, '\0');
  auto src = tree({{"manifest.json", kManifest}, {"zeros.bin", zeros}});
  InstallOptions one_mib;
  // The cap is 1048576 bytes and the stored entry has 2097152. Stored data has a ratio of one, so
  // only the size cap can refuse it.
  one_mib.limits.max_entry_bytes = 1U << 20;
  const std::string unpack = "Failed to unpack the extension: ";
  const struct {
    const char* label;
    std::string bytes;
    InstallOptions options;
    // Only the start is compared, because the compressed size that follows depends on the
    // compressor.
    std::string expected;  // the start of the refusal
  } cases[] = {
      {"zstd", make_zip({{"manifest.json", kManifest}, {"zeros.bin", zeros, 93}}), {},
       unpack + "the entry zeros.bin unpacks to 16777216 bytes from "},
      {"deflate", test::zip_tool(src, "-Z deflate manifest.json zeros.bin"), {},
       unpack + "the entry zeros.bin unpacks to 16777216 bytes from "},
      {"stored, over the entry cap", make_zip({{"manifest.json", kManifest}, {"zeros.bin", std::string(2U << 20, 'z')}}),
       one_mib, unpack + "the entry zeros.bin is 2097152 bytes; an entry may hold at most 1048576"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = install(c.bytes, c.options);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().substr(0, c.expected.size()), c.expected) << got.error();
    // Even the valid manifest that comes before the bad entry must not remain.
    EXPECT_TRUE(listing().empty());
  }
}

TEST_F(Installer, EveryCompressionMethodInstalls) {
  std::string big;
  // The lines add up to 38890 bytes, more than deflate's 32 KiB window, so unpacking has to work
  // beyond a single window.
  for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i) + "\n";
  // The empty folder checks that a folder entry is created for its own sake and not only as the
  // parent of a file.
  auto src = tree({{"manifest.json", kManifest}, {"lib/data.txt", big}, {"empty/", ""}});
  struct Case {
    std::string label;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"stored", test::zip_tool(src, "-r -0 manifest.json lib empty")},
      {"deflate", test::zip_tool(src, "-r -Z deflate manifest.json lib empty")},
      {"bzip2", test::zip_tool(src, "-r -Z bzip2 manifest.json lib empty")},
      {"zip64", test::zip_tool(src, "-r -fz manifest.json lib empty")},
      {"zstd", make_zip({{"manifest.json", kManifest}, {"lib/data.txt", big, 93}, {"empty/", ""}})},
  };
  // Each round installs over the copy from the round before, so the listing also shows that
  // replacing leaves nothing extra.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = install(c.bytes);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, "demo");
    EXPECT_EQ(test::read_file(ext() / "demo" / "lib" / "data.txt"), big);
    EXPECT_TRUE(fs::is_directory(ext() / "demo" / "empty"));
    EXPECT_EQ(listing(), std::vector<std::string>{"demo"});
  }
}

TEST_F(Installer, ModesAreMaskedAndNoSpecialFileIsMade) {
  const mode_t mask = current_umask();
  // Zip keeps Unix modes in the upper 16 bits of the external attributes: a regular file with
  // 04755 is 0x89ED and is stored as 0x89ED0000.
  auto unix_mode = [](std::uint32_t mode) { return mode << 16; };
  // The link and the device must come out as regular files, the link holding its target as plain
  // text. readonly-dos sets only the DOS read-only bit, and no-attributes has no mode at all.
  // tools/backend is accepted because the name is refused only at the root of the package.
  auto pkg = make_zip({
      {"manifest.json", kManifest},
      {"setuid", "x", 0, std::nullopt, 0, unix_mode(S_IFREG | 04755)},
      {"sticky-dir/", "", 0, std::nullopt, 0, unix_mode(S_IFDIR | 01777)},
      {"link", "../../../../etc/passwd", 0, std::nullopt, 0, unix_mode(S_IFLNK | 0777)},
      {"device", "", 0, std::nullopt, 0, unix_mode(S_IFCHR | 0666)},
      {"readonly-dos", "r", 0, std::nullopt, 0, 0x01, 0},
      {"no-attributes", "n", 0, std::nullopt, 0, 0},
      {"tools/backend", "not at the root", 0, std::nullopt, 0, unix_mode(S_IFREG | 0700)},
  });
  ASSERT_EQ(install(pkg).value_or("failed"), "demo");
  // Uses lstat because stat would follow a link and report on its target, hiding that a link had
  // been made.
  auto mode_of = [&](const char* name) {
    struct stat st{};
    EXPECT_EQ(::lstat((ext() / "demo" / name).c_str(), &st), 0) << name;
    return st;
  };
  // The set-user-id bit is dropped and the umask applied: 04755 becomes 0755 under umask 022 and
  // 0700 under 077. Using the real umask keeps the test independent of the environment.
  EXPECT_EQ(mode_of("setuid").st_mode & 07777, 0755 & ~mask);
  EXPECT_TRUE(S_ISDIR(mode_of("sticky-dir").st_mode));
  // Checks just the set-user-id, set-group-id and sticky bits, not the folder's ordinary
  // permissions.
  EXPECT_EQ(mode_of("sticky-dir").st_mode & 07000, 0u);
  EXPECT_TRUE(S_ISREG(mode_of("link").st_mode));
  EXPECT_EQ(test::read_file(ext() / "demo" / "link"), "../../../../etc/passwd");
  EXPECT_TRUE(S_ISREG(mode_of("device").st_mode));
  EXPECT_EQ(mode_of("readonly-dos").st_mode & 0777, 0444 & ~mask);
  // An entry without a mode gets the usual default for new files, 0666 less the umask: 0644 under
  // 022.
  EXPECT_EQ(mode_of("no-attributes").st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(test::read_file(ext() / "demo" / "tools" / "backend"), "not at the root");
}

TEST_F(Installer, IdComesFromManifestElsePackageJson) {
  struct Case {
    std::string manifest;  // empty: no manifest.json
    std::string package;
    std::string id;        // empty: the missing-id refusal
  };
  // An id that is missing, not a string or in an unreadable manifest falls back to the name in
  // package.json. A package.json that is an array has no name field, and a null id with no
  // package.json leaves nothing to use.
  std::vector<Case> cases = {
      {R"({"id":"from-manifest"})", R"({"name":"from-package"})", "from-manifest"},
      {R"({"id":42})", R"({"name":"from_package"})", "from_package"},
      {R"({"version":"1"})", R"({"name":"pkg2"})", "pkg2"},
      {"not json", R"({"name":"pkg3"})", "pkg3"},
      {"", R"(["name"])", ""},
      {R"({"id":null})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " / " + c.package);
    std::vector<ZipEntry> entries;
    // An empty string leaves the entry out, because an empty manifest.json would be a different
    // case from an absent one.
    if (!c.manifest.empty()) entries.push_back({"manifest.json", c.manifest});
    if (!c.package.empty()) entries.push_back({"package.json", c.package});
    auto got = install(make_zip(entries));
    if (c.id.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "Invalid extension package: missing package.json/manifest.json with id/name field");
    } else {
      EXPECT_EQ(got.value_or(got.error()), c.id);
    }
  }
}

TEST_F(Installer, ReinstallReplacesExactly) {
  // old/only.txt is in the first package only, so its absence later shows that the folder is
  // replaced and not merged.
  ASSERT_TRUE(install(make_zip({{"manifest.json", kManifest}, {"a.txt", "one"}, {"old/only.txt", "1"}})));
  ASSERT_TRUE(install(make_zip({{"manifest.json", kManifest}, {"a.txt", "two"}, {"a.txt", "three"}})));
  EXPECT_EQ(listing(), std::vector<std::string>{"demo"});
  EXPECT_EQ(test::read_file(ext() / "demo" / "a.txt"), "three");  // a later entry of one name wins
  EXPECT_FALSE(fs::exists(ext() / "demo" / "old"));
}

TEST_F(Installer, FailedPutInPlaceBringsTheOldCopyBack) {
  ASSERT_TRUE(install(make_zip({{"manifest.json", kManifest}, {"a.txt", "old"}})));
  InstallOptions options;
  // The hook gets the unpacked staging folder just before it is moved into place. Deleting it
  // makes that move fail with "No such file or directory", so the installer has to restore the
  // copy it is replacing.
  options.before_put_in_place = [](const fs::path& staging) { fs::remove_all(staging); };
  auto got = install(make_zip({{"manifest.json", kManifest}, {"a.txt", "new"}}), options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to put demo in place: No such file or directory (os error 2)");
  EXPECT_EQ(test::read_file(ext() / "demo" / "a.txt"), "old");
  // Neither the staging folder nor a set-aside old copy may remain beside the restored one.
  EXPECT_EQ(listing(), std::vector<std::string>{"demo"});
}

TEST_F(Installer, WhatStandsAtTheTarget) {
  // Made by hand because the obstacle has to be there before the first install.
  fs::create_directories(ext());
  test::write_file(ext() / "demo", "a plain file");
  auto got = install(make_zip({{"manifest.json", kManifest}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to remove the installed copy of demo: Not a directory (os error 20)");
  // A plain file is not an installed copy, so the install fails and leaves its content as it was.
  EXPECT_EQ(test::read_file(ext() / "demo"), "a plain file");
  EXPECT_EQ(listing(), std::vector<std::string>{"demo"});

  // A link is replaced itself; what it pointed at stays.
  fs::remove(ext() / "demo");
  auto elsewhere = tmp_.path() / "elsewhere";
  test::write_file(elsewhere / "keep.txt", "kept");
  // Following this link while removing the old copy would delete keep.txt, and unpacking through
  // it would write outside the extensions folder.
  fs::create_directory_symlink(elsewhere, ext() / "demo");
  ASSERT_TRUE(install(make_zip({{"manifest.json", kManifest}, {"a.txt", "new"}})));
  EXPECT_FALSE(fs::is_symlink(ext() / "demo"));
  EXPECT_EQ(test::read_file(ext() / "demo" / "a.txt"), "new");
  EXPECT_EQ(test::read_file(elsewhere / "keep.txt"), "kept");
  EXPECT_EQ(listing(), std::vector<std::string>{"demo"});
}

}  // namespace
}  // namespace tarv::extensions::store
