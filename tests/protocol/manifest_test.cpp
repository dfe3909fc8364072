/*
 * Checks the sections that may follow the entries of a SpaceManifest: deletions (TRDL), file ids
 * (TRID) and renames (TRRN). Manifests are mostly built in memory, encoded through SyncMessage and
 * read back by decode_manifest; a few tests compare, patch or write the bytes themselves. A later
 * section brings the earlier ones with it, so an id forces a TRDL, even an empty one, and a rename
 * forces both TRDL and TRID. Ids are matched to entries by position.
 */
#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/message.h"
#include "protocol/wire_bytes.h"

namespace tarv::protocol {
namespace {

using test::ascii;
using test::hx;
using test::operator+;
using test::rep;
using test::Wire;
using M = SyncMessage;

M::SpaceManifest decode_manifest(const Wire& body) {
  auto decoded = decode_envelope(body);
  EXPECT_TRUE(decoded) << decoded.error();
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded above
  // and an empty manifest handed back for the caller to compare.
  if (!decoded) return {};
  const auto* manifest = decoded->message.get_if<M::SpaceManifest>();
  EXPECT_NE(manifest, nullptr) << debug_form(decoded->message);
  return manifest ? *manifest : M::SpaceManifest{};
}

FileManifestEntry entry(std::string path, std::optional<std::string> id = std::nullopt) {
  return {std::move(path), {}, 0, {}, std::move(id)};
}

// The sections present in an encoded manifest, in order, by their four-letter tags.
std::string sections_of(const Wire& body) {
  std::string text(body.begin(), body.end()), found;
  // The tags are looked for anywhere in the body, so the paths and ids of the cases must not
  // contain one of them.
  for (const char* tag : {"TRDL", "TRID", "TRRN"}) {
    if (text.find(tag) != std::string::npos) found += std::string(found.empty() ? "" : " ") + tag;
  }
  return found;
}

TEST(SpaceManifestSections, WrittenOnlyWhenTheyCarrySomething) {
  struct Case {
    const char* name;
    M::SpaceManifest manifest;
    std::string sections;
  };
  const Case cases[] = {
      {"entries only", {{entry("a"), entry("b/")}, {}, {}}, ""},
      {"one deletion", {{entry("a")}, {{"gone", {}, 1}}, {}}, "TRDL"},
      {"one file id", {{entry("a"), entry("b", "id")}, {}, {}}, "TRDL TRID"},
      {"an empty but present id", {{entry("a", "")}, {}, {}}, "TRDL TRID"},
      {"one rename", {{entry("a")}, {}, {{"id", "x", "y", 1}}}, "TRDL TRID TRRN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Wire body = M(c.manifest).encode();
    EXPECT_EQ(sections_of(body), c.sections);
  }
}

// TRRN can only come after TRID, so an empty id string is written for each of the two entries and
// read back as no id.
TEST(SpaceManifestSections, RenameWithoutIdsReadsBackWithoutIds) {
  M::SpaceManifest sent{{entry("a"), entry("b")}, {}, {{"id", "x", "y", 4}}};
  M::SpaceManifest got = decode_manifest(M(sent).encode());
  EXPECT_EQ(got, sent);
  for (const auto& e : got.file_manifest) EXPECT_FALSE(e.file_id);
}

TEST(SpaceManifestSections, OnlyTheSecondOfThreeEntriesHasAnId) {
  M::SpaceManifest sent{{entry("a"), entry("b", "id-b"), entry("c")}, {}, {}};
  const Wire body = M(sent).encode();
  // count, three 77-byte entries, TRDL with count 0, then TRID with "", "id-b", "".
  const Wire ids = ascii("TRID") + hx("00000000 00000004") + ascii("id-b") + hx("00000000");
  // Without this check the subtraction below could step in front of the first byte.
  ASSERT_GE(body.size(), ids.size());
  EXPECT_EQ(Wire(body.end() - static_cast<std::ptrdiff_t>(ids.size()), body.end()), ids);
  EXPECT_EQ(decode_manifest(body), sent);
}

TEST(SpaceManifestSections, EmptyIdStringsLeaveEntriesWithoutIds) {
  // An empty but present id is written as "" and so reads back as absent.
  M::SpaceManifest got = decode_manifest(M(M::SpaceManifest{{entry("a", "")}, {}, {}}).encode());
  ASSERT_EQ(got.file_manifest.size(), 1u);
  EXPECT_FALSE(got.file_manifest[0].file_id);
}

// The flag here is 7, not 1. The payload is 0x3c = 60 bytes: 4 + 4 + 4 for the two counts and
// TRDL, 7 for the path, 1 + 32 for flag and hash, and 8 for the time.
TEST(SpaceManifestSections, AnyNonZeroDeletionFlagMeansAHashFollows) {
  const Wire body = hx("1a 0000003c 00000000 5452444c 00000001 00000003 6f6c64 07") +
                    rep(0x44, 32) + hx("0000000000000009");
  M::SpaceManifest got = decode_manifest(body);
  ASSERT_EQ(got.deletions.size(), 1u);
  Hash h;
  h.fill(0x44);
  EXPECT_EQ(got.deletions[0].content_hash, h);
  EXPECT_EQ(got.deletions[0].deleted_at, 9u);
}

TEST(SpaceManifestSections, BytesAfterTheRenamesAreIgnored) {
  M::SpaceManifest sent{{entry("a", "i")}, {{"d", {}, 2}}, {{"i", "a", "b", 7}}};
  Wire plain = M(sent).encode();
  // Grow the payload by three junk bytes and fix up its length.
  plain.insert(plain.end(), {0xde, 0xad, 0x00});
  const auto length = static_cast<std::uint32_t>(plain.size() - 5);
  // Shifts of 24, 16, 8 and 0 fill bytes 1 to 4, behind the tag; without the new length the junk
  // would lie outside the payload.
  for (int k = 0; k < 4; ++k) plain[1 + k] = static_cast<std::uint8_t>(length >> (24 - 8 * k));
  EXPECT_EQ(decode_manifest(plain), sent);
}

TEST(SpaceManifestSections, ManyEntriesDeletionsAndRenamesRoundTrip) {
  M::SpaceManifest sent;
  for (int i = 0; i < 500; ++i) {
    FileManifestEntry e{
        "dir/file-" + std::to_string(i) + ".md",
        {},
        static_cast<std::uint64_t>(i),
        {},
        i % 3 ? std::optional<std::string>("id-" + std::to_string(i)) : std::nullopt};
    e.content_hash.fill(static_cast<std::uint8_t>(i));
    e.history_hash.fill(static_cast<std::uint8_t>(i * 7));
    sent.file_manifest.push_back(e);
    if (i % 5 == 0) {
      sent.deletions.push_back({"old-" + std::to_string(i),
                                i % 2 ? std::optional<Hash>(e.content_hash) : std::nullopt,
                                1'700'000'000ull + static_cast<std::uint64_t>(i)});
    }
    if (i % 7 == 0) {
      // Shifting by 40 puts the sequence beyond 32 bits from i = 7 on, so a field cut to four
      // bytes would show.
      sent.renames.push_back({"id-" + std::to_string(i), "a" + std::to_string(i),
                              "b" + std::to_string(i), static_cast<std::uint64_t>(i) << 40});
    }
  }
  EXPECT_EQ(decode_manifest(M(sent).encode("space")), sent);
}

}  // namespace
}  // namespace tarv::protocol
