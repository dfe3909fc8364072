// Malformed, truncated and oversized bodies: each must give its error text, never a crash or
// an allocation the payload cannot pay for.
#include <gtest/gtest.h>

#include <string>

#include "protocol/frame.h"
#include "protocol/message.h"
#include "protocol/wire.h"
#include "protocol/wire_bytes.h"

namespace tarv::protocol {
namespace {

using test::ascii;
using test::hx;
using test::operator+;
using test::rep;
using test::Wire;
using M = SyncMessage;

// Writes the value most significant byte first, as the length and count fields here are laid out:
// 258 (0x102) gives 00 00 01 02. Each cast keeps just the low eight bits of its shift.
Wire be32(std::uint32_t v) {
  return Wire{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// A body of the given tag around a payload, with the payload length filled in.
Wire frame(std::uint8_t tag, const Wire& payload) {
  // The length counts the payload alone, not the five bytes of tag and length before it. A body
  // built here therefore passes the frame's length check, and the error comes from the tag or the
  // payload reader; rows that need a wrong length spell out their header in hex.
  return Wire{tag} + be32(static_cast<std::uint32_t>(payload.size())) + payload;
}

// The prefix counts bytes, not characters. An empty text still gives four zero bytes, which
// several rows use as an empty blob or as a file id that is written but empty.
Wire str(std::string_view text) {
  return be32(static_cast<std::uint32_t>(text.size())) + ascii(text);
}

// The entries part of a manifest payload with one entry whose path is `path_length` bytes,
// cut to exactly 76 bytes of entry so that the count check passes but a later field is short.
Wire one_entry_cut_at_76(std::size_t path_length) {
  // With a path of 50 the length and path take 54 of the 76 bytes, leaving 22, too few for the
  // 32-byte content hash. A path of 40 leaves exactly 32, so the content hash fits and the history
  // hash has nothing. A path of 8 leaves 64, so both hashes fit and the size is short.
  Wire entry = be32(static_cast<std::uint32_t>(path_length)) + rep('a', path_length);
  // The smallest entry is 76 bytes: 4 for the path length, two 32-byte hashes and 8 for the size.
  // Resizing to that figure makes the count check pass; for path lengths below 72 it fills the gap
  // with zeros.
  entry.resize(76, 0);
  return be32(1) + entry;
}

const Wire kNoEntries = be32(0);
// The 72 zero bytes stand for two 32-byte hashes and an 8-byte size. Because there is one entry,
// TRID must be followed by one file id, which lets the file id rows cut or spoil it.
const Wire kOneFullEntry = be32(1) + str("f") + rep(0, 72);
// The sections are accepted only in the order deletions, file ids, renames, and each needs the one
// before it, so a row reaching TRRN first writes an empty TRDL and a TRID.
const Wire kTRDL = ascii("TRDL"), kTRID = ascii("TRID"), kTRRN = ascii("TRRN");

struct Bad {
  const char* name;
  Wire body;
  std::string error;  // exact text, or the beginning when `prefix` is set
  // Set on rows for bad UTF-8, where a detail follows the colon; one row spells that detail out in
  // full instead.
  bool prefix = false;
};

// Each row aims at one check, so what comes before the broken spot has to be well formed. For a
// header of 0c 00000010 the frame needs 5 + 16 = 21 bytes and the row holds 6, hence "need 21
// bytes, have 6". The need is computed past 32 bits: a length of 0xffffffff gives 4294967300,
// where a 32-bit sum would wrap to 4 and seem to fit.
std::vector<Bad> bad_bodies() {
  // A count is refused when its entries at their smallest size cannot fit in what remains. A
  // deletion takes at least 4 + 1 + 8 = 13 bytes and a rename 4 + 4 + 4 + 8 = 20, so two of them
  // in 13 or 20 bytes are refused at once. Rows cut inside a single deletion or rename hold at
  // least that minimum, pass the count check and fail in a later field: a path of nine bytes uses
  // up all 13 and leaves no deletion flag.
  return {
      // framing of the body and the envelope
      {"empty body", {}, "Empty data"},
      {"lone envelope marker", hx("ff"), "Incomplete header"},
      {"envelope header cut", hx("ff 000000"), "Incomplete header"},
      {"envelope shorter than L", hx("ff 0000000a 010203040506"), "Incomplete envelope"},
      {"envelope L near 4 GiB", hx("ff ffffffff 00"), "Incomplete envelope"},
      {"envelope space id length missing", hx("ff 00000002 0000"), "Truncated u32"},
      {"envelope space id cut", hx("ff 00000006 00000005 6162"), "Truncated string"},
      {"envelope space id not UTF-8", hx("ff 0000000d 00000001 ff 00000004 11000000"),
       "Invalid UTF-8: ", true},
      {"envelope inner length missing", hx("ff 00000006 00000002 7370"), "Truncated u32"},
      {"envelope inner body cut", hx("ff 0000000d 00000002 7370 00000005 110000"),
       "Truncated bytes"},
      {"envelope inner body past L", hx("ff 0000000c 00000002 7370 00000005 1100 000000"),
       "Truncated bytes"},
      {"envelope with an empty inner body", hx("ff 00000008 00000000 00000000"), "Empty data"},
      {"envelope with an unknown inner tag", hx("ff 0000000d 00000000 00000005 0700000000"),
       "Unknown message tag: 7"},
      {"plain header cut", hx("11 0000"), "Incomplete header"},
      {"plain header of 4 bytes", hx("11 000000"), "Incomplete header"},
      {"payload longer than body", hx("0c 00000010 00"),
       "Incomplete message: need 21 bytes, have 6"},
      {"payload length near 4 GiB", hx("0c ffffffff"),
       "Incomplete message: need 4294967300 bytes, have 5"},
      // tags
      {"tag 0", hx("00 00000000"), "Unknown message tag: 0"},
      {"tag 4", hx("04 00000000"), "Unknown message tag: 4"},
      {"tag 7", hx("07 00000000"), "Unknown message tag: 7"},
      {"tag 9", hx("09 00000000"), "Unknown message tag: 9"},
      {"tag 23", hx("17 00000000"), "Unknown message tag: 23"},
      {"tag 24", hx("18 00000000"), "Unknown message tag: 24"},
      {"tag 27", hx("1b 00000000"), "Unknown message tag: 27"},
      {"tag 254", hx("fe 00000000"), "Unknown message tag: 254"},
      {"unknown tag checked after the length", hx("07 00000009"),
       "Incomplete message: need 14 bytes, have 5"},
      // fixed-size kinds
      {"PinChallenge short", frame(5, rep(1, 31)), "PinChallenge payload too short"},
      {"PinChallenge hash in the body but not the payload", hx("05 00000000") + rep(1, 32),
       "PinChallenge payload too short"},
      {"PinResponse empty", frame(6, {}), "PinResponse payload too short"},
      {"SpaceHelloReply empty", frame(11, {}), "SpaceHelloReply payload too short"},
      // SpaceHello
      {"SpaceHello empty", frame(10, {}), "Truncated u32"},
      {"SpaceHello file_count cut", frame(10, str("s") + str("n") + hx("0000")), "Truncated u32"},
      {"SpaceHello total_size missing", frame(10, str("s") + str("n") + be32(1)),
       "SpaceHello truncated before total_size"},
      {"SpaceHello total_size cut", frame(10, str("s") + str("n") + be32(1) + rep(0, 7)),
       "SpaceHello truncated before total_size"},
      // strings and bytes
      {"string length missing", frame(22, hx("0000")), "Truncated u32"},
      {"string cut", frame(22, hx("00000005 6162")), "Truncated string"},
      {"string past the payload, inside the body", hx("16 00000004 00000002 6162"),
       "Truncated string"},
      {"string length near 4 GiB", frame(22, hx("ffffffff 61")), "Truncated string"},
      {"lone invalid byte", frame(22, hx("00000001 ff")), "Invalid UTF-8: ", true},
      {"lone continuation byte", frame(22, hx("00000001 80")), "Invalid UTF-8: ", true},
      {"overlong encoding", frame(22, hx("00000002 c080")), "Invalid UTF-8: ", true},
      {"overlong three-byte encoding", frame(22, hx("00000003 e08080")), "Invalid UTF-8: ", true},
      {"surrogate", frame(22, hx("00000003 eda080")), "Invalid UTF-8: ", true},
      {"above U+10FFFF", frame(22, hx("00000004 f4908080")), "Invalid UTF-8: ", true},
      {"sequence cut at the end", frame(22, hx("00000002 e282")), "Invalid UTF-8: ", true},
      {"UTF-8 error names the position", frame(22, hx("00000004 616263ff")),
       "Invalid UTF-8: invalid utf-8 sequence at byte 3"},
      {"bytes length missing", frame(13, str("a") + hx("00")), "Truncated u32"},
      {"bytes cut", frame(13, str("a") + hx("00000005 0102")), "Truncated bytes"},
      {"second string of FolderRenamed missing", frame(20, str("a/")), "Truncated u32"},
      {"Awareness update cut", frame(18, str("p") + hx("00000002 01")), "Truncated bytes"},
      {"FileStateVector path cut", frame(12, hx("00000009 61")), "Truncated string"},
      {"FolderDeleted path not UTF-8", frame(21, hx("00000001 fe")), "Invalid UTF-8: ", true},
      // control characters in paths: a NUL would cut the path short at every system call
      {"FolderRenamed from .tarv and a NUL", frame(20, hx("00000006 2e7461727600") + str("stolen")),
       "Control character in path: byte 0x00 at position 5"},
      {"FolderRenamed to a NUL after ..", frame(20, str("a") + hx("00000003 2e2e00")),
       "Control character in path: byte 0x00 at position 2"},
      {"FileCreated under ..<NUL>", frame(14, hx("00000005 2e2e002f78") + str("x")),
       "Control character in path: byte 0x00 at position 2"},
      {"FileRenamed to an escape sequence", frame(19, str("a") + hx("00000004 611b5b32")),
       "Control character in path: byte 0x1b at position 1"},
      {"FileUpdate path with a line feed", frame(13, hx("00000003 610a62") + str("")),
       "Control character in path: byte 0x0a at position 1"},
      {"FileStateVector path with a tab", frame(12, hx("00000002 0961") + str("")),
       "Control character in path: byte 0x09 at position 0"},
      {"Delta path with DEL", frame(16, hx("00000001 7f") + str("")),
       "Control character in path: byte 0x7f at position 0"},
      {"Awareness path with a NUL", frame(18, hx("00000001 00") + str("")),
       "Control character in path: byte 0x00 at position 0"},
      {"FileDeleted path with a NUL", frame(15, hx("00000002 6100")),
       "Control character in path: byte 0x00 at position 1"},
      {"FolderCreated path with a NUL", frame(22, hx("00000002 6100")),
       "Control character in path: byte 0x00 at position 1"},
      {"FolderDeleted path with a carriage return", frame(21, hx("00000002 610d")),
       "Control character in path: byte 0x0d at position 1"},
      {"SyncOpaqueUpdate path with a NUL", frame(25, hx("00000002 6f00") + be32(0)),
       "Control character in path: byte 0x00 at position 1"},
      {"manifest entry path with a NUL", frame(26, be32(1) + hx("00000002 6100") + rep(0, 72)),
       "Control character in path: byte 0x00 at position 1"},
      {"manifest deletion path with a NUL",
       frame(26, kNoEntries + kTRDL + be32(1) + hx("00000006 2e7461727600") + hx("00") + rep(0, 8)),
       "Control character in path: byte 0x00 at position 5"},
      {"manifest rename target with a NUL",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRID + kTRRN + be32(1) + str("id") + str("a") +
                     hx("00000003 2e2e00") + rep(0, 8)),
       "Control character in path: byte 0x00 at position 2"},
      // control characters in file ids, which name files of the .tarv folder
      {"Delta file id with a NUL", frame(16, str("d") + str("") + hx("00000003 2e2e00")),
       "Control character in file id: byte 0x00 at position 2"},
      {"FileCreated file id with an escape", frame(14, str("x") + str("hi") + hx("00000002 1b5d")),
       "Control character in file id: byte 0x1b at position 0"},
      {"FileRenamed file id with a line feed", frame(19, str("a") + str("b") + hx("00000002 690a")),
       "Control character in file id: byte 0x0a at position 1"},
      {"manifest file id with a NUL",
       frame(26, be32(1) + str("a") + rep(0, 72) + kTRDL + be32(0) + kTRID + hx("00000002 6100")),
       "Control character in file id: byte 0x00 at position 1"},
      {"manifest rename file id with DEL",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRID + kTRRN + be32(1) + hx("00000001 7f") + str("a") + str("b") +
                     rep(0, 8)),
       "Control character in file id: byte 0x7f at position 0"},
      // optional trailing fields still fail when malformed
      {"FileCreated file id cut", frame(14, str("x") + str("hi") + hx("0000")), "Truncated u32"},
      {"FileCreated file id past the payload", frame(14, str("x") + str("hi") + hx("00000003 61")),
       "Truncated string"},
      {"FileCreated history cut", frame(14, str("x") + str("hi") + str("") + hx("00000004 01")),
       "Truncated bytes"},
      {"FileCreated history length cut", frame(14, str("x") + str("hi") + str("") + hx("00")),
       "Truncated u32"},
      {"Delta file id not UTF-8", frame(16, str("d") + str("") + hx("00000001 c3")),
       "Invalid UTF-8: ", true},
      {"FileRenamed file id cut", frame(19, str("a") + str("b") + hx("00000002 69")),
       "Truncated string"},
      {"FileDeleted path cut", frame(15, hx("00000004 67")), "Truncated string"},
      // SyncOpaqueUpdate
      {"SyncOpaqueUpdate count missing", frame(25, str("o")), "Truncated u32"},
      {"SyncOpaqueUpdate 3 hashes in 64 bytes", frame(25, str("o") + be32(3) + rep(1, 64)),
       "SyncOpaqueUpdate: declared 3 entries but only 64 bytes remain"},
      {"SyncOpaqueUpdate count near 4 GiB", frame(25, str("o") + be32(0xffffffff)),
       "SyncOpaqueUpdate: declared 4294967295 entries but only 0 bytes remain"},
      // SpaceManifest: entries
      {"manifest empty payload", frame(26, {}), "Truncated u32"},
      {"manifest 1000 entries in 500 bytes", frame(26, be32(1000) + rep(0, 500)),
       "SpaceManifest: declared 1000 entries but only 500 bytes remain"},
      {"manifest count near 4 GiB", frame(26, be32(0xffffffff) + rep(0, 100)),
       "SpaceManifest: declared 4294967295 entries but only 100 bytes remain"},
      {"manifest entry path cut", frame(26, be32(1) + hx("00000100") + rep('a', 72)),
       "Truncated string"},
      {"manifest entry hash cut", frame(26, one_entry_cut_at_76(50)),
       "Truncated manifest entry hash"},
      {"manifest entry history hash cut", frame(26, one_entry_cut_at_76(40)),
       "Truncated manifest entry history hash"},
      {"manifest entry size cut", frame(26, one_entry_cut_at_76(8)),
       "Truncated manifest entry size"},
      // SpaceManifest: sections out of place
      {"manifest file ids without deletions", frame(26, kNoEntries + kTRID),
       "Unrecognised trailing data on SpaceManifest"},
      {"manifest renames first", frame(26, kNoEntries + kTRRN + be32(0)),
       "Unrecognised trailing data on SpaceManifest"},
      {"manifest one stray byte", frame(26, kNoEntries + hx("54")),
       "Unrecognised trailing data on SpaceManifest"},
      {"manifest three stray bytes", frame(26, kNoEntries + ascii("TRD")),
       "Unrecognised trailing data on SpaceManifest"},
      {"manifest junk after deletions", frame(26, kNoEntries + kTRDL + be32(0) + ascii("XXX")),
       "Unrecognised trailing data after deletions on SpaceManifest"},
      {"manifest renames right after deletions",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRRN + be32(0)),
       "Unrecognised trailing data after deletions on SpaceManifest"},
      {"manifest junk after file ids",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRID + ascii("TRRX")),
       "Unrecognised trailing data after file ids on SpaceManifest"},
      // SpaceManifest: deletions
      {"manifest deletions count missing", frame(26, kNoEntries + kTRDL + hx("00")),
       "Truncated u32"},
      {"manifest 2 deletions in 13 bytes", frame(26, kNoEntries + kTRDL + be32(2) + rep(0, 13)),
       "deletions: declared 2 entries but only 13 bytes remain"},
      {"manifest deletion flag missing", frame(26, kNoEntries + kTRDL + be32(1) + str("123456789")),
       "Truncated deletion hash flag"},
      {"manifest deletion hash cut",
       frame(26, kNoEntries + kTRDL + be32(1) + str("12345678") + hx("01") + rep(0, 20)),
       "Truncated deletion hash"},
      {"manifest deletion timestamp cut",
       frame(26, kNoEntries + kTRDL + be32(1) + str("1234") + hx("00") + rep(0, 4)),
       "Truncated deletion timestamp"},
      // SpaceManifest: file ids
      {"manifest file id missing", frame(26, kOneFullEntry + kTRDL + be32(0) + kTRID),
       "Truncated u32"},
      {"manifest file id cut",
       frame(26, kOneFullEntry + kTRDL + be32(0) + kTRID + hx("00000004 69")), "Truncated string"},
      {"manifest file id not UTF-8",
       frame(26, kOneFullEntry + kTRDL + be32(0) + kTRID + hx("00000001 ff")),
       "Invalid UTF-8: ", true},
      // SpaceManifest: renames
      {"manifest renames count missing", frame(26, kNoEntries + kTRDL + be32(0) + kTRID + kTRRN),
       "Truncated u32"},
      {"manifest 2 renames in 20 bytes",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRID + kTRRN + be32(2) + rep(0, 20)),
       "renames: declared 2 entries but only 20 bytes remain"},
      {"manifest rename sequence cut",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRID + kTRRN + be32(1) + str("abcd") + str("") +
                     str("") + rep(0, 4)),
       "Truncated rename sequence"},
      {"manifest rename path cut",
       frame(26, kNoEntries + kTRDL + be32(0) + kTRID + kTRRN + be32(1) + str("") + hx("00000020") +
                     rep(0, 12)),
       "Truncated string"},
  };
}

TEST(SyncMessageMalformed, EveryBadBodyGivesItsErrorText) {
  for (const Bad& bad : bad_bodies()) {
    SCOPED_TRACE(bad.name);
    auto decoded = decode_envelope(bad.body);
    // This has to stop the test, since the lines below read the error, which exists only when
    // decoding failed. The streamed text is built only on failure, when there is a message to
    // print.
    ASSERT_FALSE(decoded) << debug_form(decoded->message);
    if (bad.prefix) {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the error begins with the expected text; text found only further in gives npos.
      EXPECT_EQ(decoded.error().rfind(bad.error, 0), 0u) << decoded.error();
      // Catches an error that stops at "Invalid UTF-8: " without telling what is wrong.
      EXPECT_GT(decoded.error().size(), bad.error.size()) << "the detail is missing";
    } else {
      EXPECT_EQ(decoded.error(), bad.error);
    }
  }
}

// Every proper prefix of a valid body is refused, since its declared lengths no longer fit;
// and every cut of a payload under a corrected length is read without going past its end
// (each prefix is a copy of exactly that size, so ASan sees any over-read).
TEST(SyncMessageMalformed, EveryTruncationOfAValidBodyIsHandled) {
  FileManifestEntry entry{"dir/f.md", {}, 9, {}, "id-1"};
  // These kinds have optional trailing fields or counted lists, where a shorter payload can still
  // be a valid message or leave a list short of its count. The optional parts are filled in, so
  // that each cut loses something that can be noticed.
  const SyncMessage messages[] = {
      M::SpaceHello{"s", "n", 1, 2, Hash{}, Hash{}},
      M::FileCreated{"x", ascii("hello"), "f", ascii("hist")},
      M::Delta{"d", ascii("u"), "id"},
      M::SyncOpaqueUpdate{"o", {Hash{}, Hash{}}},
      M::SpaceManifest{{entry, entry}, {{"gone", Hash{}, 5}}, {{"id", "a", "b", 3}}},
  };
  for (const SyncMessage& m : messages) {
    SCOPED_TRACE(m.kind_name());
    for (std::optional<std::string_view> id :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"sp"}}) {
      const Wire whole = m.encode(id);
      for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        const Wire prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(decode_envelope(prefix)) << "prefix of " << cut << " bytes decoded";
      }
    }
    const Wire plain = m.encode();
    const Wire payload(plain.begin() + 5, plain.end());
    // Goes up to and including the full size, unlike the loop above: the last turn shows that a
    // rebuilt body does decode, so the earlier refusals are not caused by the rebuilding.
    for (std::size_t cut = 0; cut <= payload.size(); ++cut) {
      // Writing the length anew for each cut gets the body past the frame check, so that the
      // payload reader itself meets the end of the data.
      const Wire body = frame(m.tag(), Wire(payload.begin(), payload.begin() + cut));
      auto decoded = decode_envelope(body);
      if (cut == payload.size()) {
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->message, m);
      } else if (decoded) {
        // Success on a cut payload is allowed when the cut falls where optional fields begin. The
        // Delta payload is 5 bytes of path, 5 of update and 6 of file id; cut at 10 it decodes as
        // a Delta without an id, which must not equal the original.
        EXPECT_NE(decoded->message, m) << "a cut payload read back whole at " << cut;
      }
    }
  }
}

// The third argument is the smallest size of one entry in bytes. Comparing the count with what
// remains keeps a short payload from asking for room for billions of entries.
TEST(WirePrimitives, EntryCountIsCheckedBeforeAnythingIsReserved) {
  // Thirteen bytes in all: four hold the count 5 and nine are left for entries. Five entries of
  // one byte fit in nine, five of two bytes need ten and do not.
  const Wire payload = be32(5) + rep(0, 9);
  std::size_t cursor = 0;
  auto count = read_entry_count(payload, cursor, 1, "things");
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 5u);
  EXPECT_EQ(cursor, 4u);
  cursor = 0;
  auto refused = read_entry_count(payload, cursor, 2, "things");
  ASSERT_FALSE(refused);
  // The remainder is taken after the count field, 13 - 4 = 9, and the label passed in opens the
  // text.
  EXPECT_EQ(refused.error(), "things: declared 5 entries but only 9 bytes remain");
  // A cursor already past the end counts as nothing left, not as a huge remainder.
  cursor = payload.size() + 3;
  // The cursor is at 16 in a payload of 13. An unsigned 13 - 16 would wrap round to an enormous
  // number and pass a test for four bytes.
  EXPECT_EQ(read_wire_u32(payload, cursor).error(), "Truncated u32");
}

TEST(WirePrimitives, Utf8CheckAcceptsAllValidScalarsAndNamesTheBadByte) {
  EXPECT_FALSE(utf8_error(""));
  EXPECT_FALSE(utf8_error("plain ascii"));
  // The first and last scalars of each range: U+0080 and U+07FF in two bytes, U+0800 and U+FFFF in
  // three, and U+D7FF and U+E000 on either side of the surrogates, which are refused.
  EXPECT_FALSE(utf8_error("\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf"));
  // The first and last four-byte scalars, U+10000 and U+10FFFF; one step further is the refused f4
  // 90 80 80.
  EXPECT_FALSE(utf8_error("\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"));
  // A lead byte with nothing after it counts as incomplete, while a wrong byte after it, as in the
  // next line, counts as invalid.
  EXPECT_EQ(utf8_error("ab\xc3"), "incomplete utf-8 sequence at byte 2");
  EXPECT_EQ(utf8_error("\xc3\x28"), "invalid utf-8 sequence at byte 0");
  // The length of 4 is needed because a string built from the bare literal would end at the NUL.
  // Byte 3 in the answer shows that the check goes on past the NUL.
  EXPECT_EQ(utf8_error(std::string("a\0b\xf5", 4)), "invalid utf-8 sequence at byte 3");
}

}  // namespace
}  // namespace tarv::protocol
