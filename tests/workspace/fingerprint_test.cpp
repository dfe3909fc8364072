/*
 * Follows a fingerprint from a folder on disk to the verdict on two devices. fingerprint_space
 * walks the space and gives a row per file with its size, content hash and edit history;
 * render_report turns the rows into text, parse_report reads such text back, and compare_reports
 * sets two texts against each other. Columns are split at white space, so values are written with
 * underscores for spaces, and the path comes last because it alone may contain them. Most expected
 * texts are compared to the character, so a change of wording or width has to be made here too.
 */
#include "workspace/fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "platform/hash/hash.h"
#include "test_support/temp_dir.h"

namespace tarv::workspace::fingerprint {
namespace {

namespace stdfs = std::filesystem;
using test::TempDir;
using test::write_file;

// Stands in for the CRDT engine: a history text, an error or nothing per file id.
class FakeHistories final : public HistorySource {
 public:
  // An entry may hold a history text, an error or an empty optional; an id without an entry is
  // answered as having no history yet. This lets a test set up each outcome without any sidecar
  // file.
  std::map<std::string, Result<std::optional<std::string>>> by_id;
  Result<std::optional<std::string>> history_text(const stdfs::path&, std::string_view id) const override {
    const auto it = by_id.find(std::string(id));
    if (it == by_id.end()) return std::optional<std::string>{};
    return it->second;
  }
};

const std::string kHeader =
    "# tarv doctor — run this on EACH device and diff the output.\n"
    "# Do it BEFORE letting the devices reconnect: once they sync, a\n"
    "# corrupted copy is merged into the good one and the good one is gone.\n"
    "#\n"
    "# bytes    content-hash      history (client:clock)   path\n";

// The report shows the first 16 hex digits of the BLAKE3 hash, which are 8 of its 32 bytes.
std::string short_blake3(std::string_view bytes) { return hash::hex(hash::blake3(bytes)).substr(0, 16); }

// files_json is the inside of the "files" object without its braces, so entries from file_meta can
// be joined with commas.
void write_manifest(const stdfs::path& root, const std::string& files_json) {
  write_file(root / ".tarv" / "space-manifest.json",
             R"({"space_id": "s", "files": {)" + files_json + "}}");
}

// The size of 1 is the same for every entry on purpose of no test: a row takes its size from the
// disk, as a.txt shows with 5 bytes.
std::string file_meta(const std::string& path, const std::string& crdt_id) {
  return "\"" + path + R"(": {"size": 1, "updated_at": 2, "crdt_id": ")" + crdt_id + "\"}";
}

TEST(Fingerprint, EmptySpaceGivesHeaderAndZeroSummary) {
  TempDir dir;
  // The folder has no manifest either, and that alone must not fail the report or add a row.
  const auto report = render_report(fingerprint_space(dir.path(), FakeHistories{}));
  EXPECT_EQ(report, kHeader + "#\n# 0 files, 0 CRDT sidecars\n");
}

TEST(Fingerprint, RowsCarryEveryHistoryForm) {
  TempDir dir;
  const auto& root = dir.path();
  write_file(root / "a.txt", "alpha");
  write_file(root / "b.txt", "b");
  write_file(root / "c.txt", "c");
  write_file(root / "d.txt", "d");
  write_file(root / "e.txt", "e");
  write_file(root / "f.txt", "f");
  write_file(root / "g.txt", "g");
  // f.txt is left out of the manifest on purpose, b.txt has an empty id, and c.txt has an id that
  // the histories below do not know, which gives three different reasons for having no history.
  write_manifest(root, file_meta("a.txt", "0a1b2c3d-0000000001") + "," +
                           file_meta("b.txt", "") + "," +
                           file_meta("c.txt", "0a1b2c3d-0000000003") + "," +
                           file_meta("d.txt", "0a1b2c3d-0000000004") + "," +
                           file_meta("e.txt", "../../etc/passwd") + "," +
                           file_meta("g.txt", "3f2b8c1e-9d4a-4e2f-b1c3-0a9e8d7c6b5a"));
  FakeHistories histories;
  histories.by_id.emplace("0a1b2c3d-0000000001", std::optional<std::string>("{2:10, 7:3}"));
  histories.by_id.emplace("0a1b2c3d-0000000004", fail("sidecar is corrupt"));
  histories.by_id.emplace("3f2b8c1e-9d4a-4e2f-b1c3-0a9e8d7c6b5a", std::optional<std::string>("{}"));

  const auto fp = fingerprint_space(root, histories);
  ASSERT_EQ(fp.rows.size(), 7u);
  // The space in "{2:10, 7:3}" becomes an underscore, so that the history stays one column when
  // the report is split at white space.
  EXPECT_EQ(fp.rows[0], (FingerprintRow{"a.txt", 5, short_blake3("alpha"), "{2:10,_7:3}"}));
  EXPECT_EQ(fp.rows[1].history, "<no_crdt_id>");
  EXPECT_EQ(fp.rows[2].history, "<no_history_yet>");
  EXPECT_EQ(fp.rows[3].history, "<unreadable_history:_sidecar_is_corrupt>");
  // The fake has no entry for this id and would have answered that there is no history yet. An
  // error here therefore shows that the id was refused by the grammar before the histories were
  // asked.
  EXPECT_TRUE(fp.rows[4].history.starts_with("<unreadable_history:_file_id_")) << fp.rows[4].history;
  EXPECT_EQ(fp.rows[5].history, "<not_in_manifest>");
  EXPECT_EQ(fp.rows[6].history, "{}");
  EXPECT_EQ(fp.rows[0].path.find(' '), std::string::npos);
}

TEST(Fingerprint, WithoutOrWithAnUnreadableManifest) {
  TempDir dir;
  write_file(dir.path() / "x.md", "x");
  EXPECT_EQ(fingerprint_space(dir.path(), FakeHistories{}).rows[0].history, "<not_in_manifest>");
  // A manifest that exists but cannot be parsed must not look like a missing one: the file is
  // still listed, and its history column carries the reason.
  write_file(dir.path() / ".tarv" / "space-manifest.json", "{not json");
  const auto history = fingerprint_space(dir.path(), FakeHistories{}).rows[0].history;
  EXPECT_TRUE(history.starts_with("<manifest_unreadable:_space-manifest.json_exists_but_could_not_be_read_after_5_attempts:_"))
      << history;
  EXPECT_EQ(history.find(' '), std::string::npos);
}

TEST(Fingerprint, WalksHiddenFoldersButNoTarvFolderAndSortsByComponent) {
  TempDir dir;
  const auto& root = dir.path();
  // Being hidden is no reason to skip a folder, so .git is walked. Folders named .tarv are left
  // out at the root and also further down, as sub/.tarv shows; sub then has nothing to list and
  // gives no row.
  write_file(root / ".git" / "HEAD", "h");
  write_file(root / ".tarv" / "space-manifest.lock", "");
  write_file(root / "sub" / ".tarv" / "inner.txt", "i");
  write_file(root / "a" / "b", "1");
  write_file(root / "a-b", "2");
  write_file(root / "a.b", "3");
  std::vector<std::string> paths;
  for (const auto& row : fingerprint_space(root, FakeHistories{}).rows) paths.push_back(row.path);
  // By components "a" < "a-b" < "a.b": the folder's contents come first, unlike a plain
  // text sort that puts "a-b" before "a/b".
  EXPECT_EQ(paths, (std::vector<std::string>{".git/HEAD", "a/b", "a-b", "a.b"}));
}

TEST(Fingerprint, FollowsLinksToFoldersWithoutLoopingAndNeverBlocksOnAPipe) {
  TempDir dir;
  const auto& root = dir.path();
  write_file(root / "real" / "f.txt", "f");
  stdfs::create_directory_symlink(root / "real", root / "alias");
  // This link closes a circle: root, real, back-to-root, root. A walk that followed it blindly
  // would not end. The folder reached through alias is still listed under its second name, so
  // links as such are not skipped.
  stdfs::create_directory_symlink(root, root / "real" / "back-to-root");
  stdfs::create_symlink(root / "nowhere", root / "dangling");
  // Opening a pipe for reading waits until somebody opens it for writing, and nobody does here. If
  // the hashing opened it that way, the test would hang rather than fail.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const auto fp = fingerprint_space(root, FakeHistories{});
  std::map<std::string, FingerprintRow> rows;
  for (const auto& row : fp.rows) rows[row.path] = row;
  EXPECT_TRUE(rows.count("alias/f.txt"));
  EXPECT_TRUE(rows.count("real/f.txt"));
  // The count has to be checked before the lookups below, because operator[] on the map adds an
  // empty row for a path that is missing.
  EXPECT_EQ(rows.size(), 4u);  // two views of f.txt, the dangling link, the pipe
  EXPECT_EQ(rows["dangling"].bytes, 0u);
  EXPECT_EQ(rows["dangling"].content_hash, "<unreadable:_No_such_file_or_directory>");
  EXPECT_EQ(rows["pipe"].content_hash, "<unreadable:_not_a_regular_file>");
}

TEST(Fingerprint, WarnsWhenSidecarsOutnumberFiles) {
  struct Case {
    int files;
    int sidecars;
    bool warns;
  };
  // 5 sidecars for 3 files give the surplus of 2 that the warning names; 3 sidecars for 5 files
  // are normal, since a file need not have a history.
  for (const Case c : {Case{3, 5, true}, Case{5, 3, false}}) {
    TempDir dir;
    for (int i = 0; i < c.files; ++i) write_file(dir.path() / ("f" + std::to_string(i)), "x");
    for (int i = 0; i < c.sidecars; ++i)
      write_file(dir.path() / ".tarv" / "states" / ("id" + std::to_string(i) + ".crdt"), "");
    // Chunk manifests lie in the same folder, so counting must go by the .crdt ending. Counting
    // this file too would make the surplus 3 and break the expected warning.
    write_file(dir.path() / ".tarv" / "states" / "x.manifest", "");
    const auto fp = fingerprint_space(dir.path(), FakeHistories{});
    EXPECT_EQ(fp.sidecar_count, static_cast<std::uint64_t>(c.sidecars));
    const auto report = render_report(fp);
    const std::string warning =
        "# WARNING: 2 more sidecars than files. A crdt_id was dropped at some\n"
        "#          point, which orphans a file's history and can duplicate its\n"
        "#          content on the next merge.\n";
    EXPECT_EQ(report.ends_with(warning), c.warns) << report;
  }
}

TEST(RenderReport, AlignsColumnsAndWidensLongValues) {
  SpaceFingerprint fp;
  // The first row is padded: the size to 8 places from the left, the hash to 16 and the history to
  // 24 from the right, with two spaces between. In the second row each of these is longer than its
  // column and is written in full, pushing the rest of the line along.
  fp.rows = {{"a b.txt", 12, "0123456789abcdef", "{1:2}"},
             {"x", 123456789, "<unreadable:_Permission_denied>", "<history_longer_than_twenty_four>"}};
  fp.sidecar_count = 1;
  EXPECT_EQ(render_report(fp),
            kHeader +
                "      12  0123456789abcdef  {1:2}                     a b.txt\n"
                "123456789  <unreadable:_Permission_denied>  <history_longer_than_twenty_four>  x\n"
                "#\n# 2 files, 1 CRDT sidecars\n");
}

TEST(ParseReport, ReadsRowsBackAndSkipsTheRest) {
  // The first row has a doubled space in its path and a Windows line end; the blank line and "1 2
  // 3", which has three columns and no path, are skipped. "5 h {5:3} x" shows that the padding is
  // not needed to read a row, and the last line has no line end.
  const std::string text =
      kHeader +
      "      12  0123456789abcdef  {1:2}                     a  b.txt\r\n"
      "   \t \n"
      "1 2 3\n"
      "5 h {5:3} x\n"
      "#\n# 2 files, 0 CRDT sidecars";
  const auto lines = parse_report(text);
  ASSERT_EQ(lines.size(), 2u);
  // The path is put together again from the words after the third column with one space between
  // them, so a doubled space is lost. The size stays text and is not turned into a number.
  EXPECT_EQ(lines[0], (ReportLine{"a b.txt", "12", "0123456789abcdef", "{1:2}"}));
  EXPECT_EQ(lines[1], (ReportLine{"x", "5", "h", "{5:3}"}));
}

TEST(ParseReport, RoundTripsARenderedReport) {
  SpaceFingerprint fp;
  // The histories are already in their underscored form, which is what makes the way back exact; a
  // space in one would move its remainder into the path.
  fp.rows = {{"docs/n.md", 3, "aaaaaaaaaaaaaaaa", "{3181:12,_90210:4}"}, {"z", 0, "b", "<no_crdt_id>"}};
  const auto lines = parse_report(render_report(fp));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (ReportLine{"docs/n.md", "3", "aaaaaaaaaaaaaaaa", "{3181:12,_90210:4}"}));
  EXPECT_EQ(lines[1], (ReportLine{"z", "0", "b", "<no_crdt_id>"}));
}

// The sidecar count stays 0, so the warning about surplus sidecars does not get into the
// comparisons.
std::string report_of(std::initializer_list<FingerprintRow> rows) {
  SpaceFingerprint fp;
  fp.rows = rows;
  return render_report(fp);
}

TEST(CompareReports, AReportAgreesWithItself) {
  // File b has no history on either side. Two equal placeholders count as agreement, so it must
  // not be listed as latent.
  const auto report = report_of({{"a", 1, "h1", "{5:3}"}, {"b", 2, "h2", "<no_history_yet>"}});
  EXPECT_EQ(compare_reports(report, report, "other.txt"),
            "# tarv doctor — this device vs other.txt\n\n"
            "OK — the two devices agree on every file, byte for byte and\n"
            "     history for history.\n");
}

TEST(CompareReports, EverySectionInOrder) {
  const auto here = report_of({{"same", 1, "h", "{1:1}"},
                               {"div", 10, "aaaa", "{1:1}"},
                               {"lat", 3, "cccc", "{5:3}"},
                               {"mine", 1, "m", "{}"},
                               {"a  b", 1, "s", "{}"}});
  // The rows stand in another order than above, so files have to be matched by path and not by
  // position. "lat" differs in history alone, "div" in content alone, and "mine" and "theirs" are
  // each on one side.
  const auto there = report_of({{"lat", 3, "cccc", "{7:3}"},
                                {"div", 12345, "bbbb", "{1:1}"},
                                {"same", 9, "h", "{1:1}"},  // sizes are not compared
                                {"theirs", 1, "t", "{}"},
                                {"a b", 1, "s", "{}"}});
  // The sections come by urgency: diverged, missing, latent. The sizes of 10 and 12345 are padded
  // to the same width so that the two hashes line up, and files that agree are not mentioned.
  const std::string expected =
      "# tarv doctor — this device vs laptop.txt\n"
      "\n"
      "DIVERGED — 1 file(s) hold DIFFERENT CONTENT on the two devices.\n"
      "\n"
      "TO REPAIR — the order matters:\n"
      "\n"
      "  1. Decide which copy is correct, and COPY IT SOMEWHERE OUTSIDE TARV\n"
      "     now, before the devices reconnect. Once they sync, the two\n"
      "     versions merge into each other and the correct one is gone from\n"
      "     both machines.\n"
      "\n"
      "  2. Let the devices reconnect and finish syncing. They will settle\n"
      "     on a merged version that is wrong. That is expected.\n"
      "\n"
      "  3. Copy the saved file back over it, on either device. Once both\n"
      "     agree, an ordinary edit propagates normally and puts them both\n"
      "     onto the correct content.\n"
      "\n"
      "  Step 1 is the one that cannot be undone if you skip it.\n"
      "\n"
      "  div\n"
      "      here:        10 bytes  aaaa\n"
      "      there:    12345 bytes  bbbb\n"
      "\n"
      "MISSING — 2 file(s) exist on only one device.\n"
      "Usually just means they have not synced yet.\n"
      "\n"
      "  here only:  mine\n"
      "  there only: theirs\n"
      "\n"
      "LATENT — 1 file(s) have identical content but unrelated edit\n"
      "histories. Nothing is wrong today. It means the file was created\n"
      "separately on each device rather than synced, so the next edit on\n"
      "both sides can duplicate its contents rather than merging.\n"
      "Common for scaffolding files, and usually harmless.\n"
      "\n"
      "  lat\n"
      "      here: {5:3}   there: {7:3}\n";
  // "a  b" reads back as "a b" on both sides, so it agrees.
  EXPECT_EQ(compare_reports(here, there, "laptop.txt"), expected);
}

TEST(CompareReports, DifferentContentIsDivergedWhateverTheHistories) {
  const auto here = report_of({{"f", 1, "aa", "{5:3}"}});
  const auto there = report_of({{"f", 1, "bb", "{7:3}"}});
  // Both the hash and the history differ here. The file must appear once, as diverged, because the
  // latent section promises that the content is identical.
  const auto result = compare_reports(here, there, "r");
  EXPECT_NE(result.find("DIVERGED — 1 file(s)"), std::string::npos);
  EXPECT_EQ(result.find("LATENT"), std::string::npos);
}

TEST(CompareReports, APathGivenTwiceComparesWithItsFirstLine) {
  const auto here = report_of({{"f", 1, "aa", "{}"}});
  const auto there = report_of({{"f", 1, "aa", "{}"}, {"f", 1, "bb", "{}"}});
  // The two sides are not treated alike. The line of here finds the first line for f over there,
  // "aa", and agrees, so the second one with "bb" is not looked at. The other way round, both
  // lines are on this side and each is compared with "aa", so "bb" diverges.
  EXPECT_NE(compare_reports(here, there, "r").find("OK — "), std::string::npos);
  EXPECT_NE(compare_reports(there, here, "r").find("DIVERGED — 1 file(s)"), std::string::npos);
}

TEST(CompareReports, ADamagedReportShowsItsFilesAsMissing) {
  const auto here = report_of({{"f", 1, "aa", "{}"}});
  // Neither line of the broken report has the four columns of a row, so it reads as a report
  // without files. No error is raised; the file on this side is listed as missing over there.
  const auto result = compare_reports(here, "garbage\n\x01\x02\n", "broken.txt");
  EXPECT_NE(result.find("MISSING — 1 file(s)"), std::string::npos);
  EXPECT_NE(result.find("  here only:  f\n"), std::string::npos);
}

TEST(CompareReports, WindowsLineEndsReadLikePlainOnes) {
  auto report = report_of({{"f", 1, "aa", "{}"}, {"g", 2, "bb", "{1:1}"}});
  // A carriage return goes in before every line end, the header included. Left on the line it
  // would become part of the path, "f\r" would not match "f", and both files would be reported
  // missing on both sides.
  std::string crlf;
  for (char c : report) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_NE(compare_reports(report, crlf, "w").find("OK — "), std::string::npos);
}

}  // namespace
}  // namespace tarv::workspace::fingerprint
