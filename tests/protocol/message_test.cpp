/*
 * Pins the wire format of SyncMessage against bytes worked out by hand, and checks what the
 * decoder tolerates and what debug_form prints. golden_vectors pairs messages with their exact
 * bytes, and the first test runs each pair both ways, so an encoder and a decoder that share a
 * mistake do not hide it. Further tests cover lenient reading, fields that do not come back as
 * sent, large payloads and nested envelopes. A plain body starts with a tag and a length; an
 * envelope starts with 0xff and wraps such a body or another envelope.
 */
#include "protocol/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "protocol/frame.h"
#include "protocol/wire_bytes.h"

namespace tarv::protocol {
namespace {

using test::ascii;
using test::hx;
using test::operator+;
using test::rep;
using test::Wire;
using M = SyncMessage;

// Pairs with rep(byte, 32) in the expected bytes; a different value for each hash of a message
// shows when two of them are swapped.
Hash filled(std::uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// The bytes run 00 to 1f, so a hash read in the wrong order or from the wrong offset is noticed,
// unlike one made of a single repeated byte.
Hash counting() {
  Hash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  return h;
}

struct Golden {
  const char* name;
  SyncMessage message;
  // Absent means a plain body; present means an envelope, even when the string is empty, so the
  // two must not be treated alike.
  std::optional<std::string> space_id;
  Wire wire;
};

// Every kind, its optional fields both ways, and the envelope: the bytes are worked out by hand
// from the layout (tag, u32 BE payload length, payload).
std::vector<Golden> golden_vectors() {
  // The members run path, content hash, size, history hash, but the wire puts both hashes before
  // the size: the 0c and 0d bytes come first, then the 7.
  FileManifestEntry with_id{"f", filled(0x0c), 7, filled(0x0d), "id1"};
  FileManifestEntry folder{"e", Hash{}, 0, Hash{}, std::nullopt};
  // Take SpaceHello without keys: 4 + 2 for "s1", 4 + 5 for "Notes", 4 for the file count and 8
  // for the size make 27, the 0x1b in its header. FileCreated with history only still writes an
  // empty file id, as the history is found by its place after it. In the envelope for "sp", L is 4
  // + 2 + 4 + 5 = 15, the 0x0f.
  return {
      {"PinChallenge",
       M::PinChallenge{counting()},
       {},
       hx("05 00000020 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")},
      {"PinResponse accepted", M::PinResponse{true}, {}, hx("06 00000001 01")},
      {"PinResponse refused", M::PinResponse{false}, {}, hx("06 00000001 00")},
      {"SpaceHello without keys",
       M::SpaceHello{"s1", "Notes", 3, 258, {}, {}},
       {},
       hx("0a 0000001b 00000002 7331 00000005 4e6f746573 00000003 0000000000000102")},
      {"SpaceHello with both keys",
       M::SpaceHello{"s", "", 0, 0, filled(0xaa), filled(0xbb)},
       {},
       hx("0a 00000055 00000001 73 00000000 00000000 0000000000000000") + rep(0xaa, 32) +
           rep(0xbb, 32)},
      {"SpaceHelloReply without key", M::SpaceHelloReply{true, {}}, {}, hx("0b 00000001 01")},
      {"SpaceHelloReply with key",
       M::SpaceHelloReply{false, filled(0x11)},
       {},
       hx("0b 00000021 00") + rep(0x11, 32)},
      {"FileStateVector",
       M::FileStateVector{"a", {1, 2}},
       {},
       hx("0c 0000000b 00000001 61 00000002 0102")},
      {"FileUpdate",
       M::FileUpdate{"b.md", {0xff}},
       {},
       hx("0d 0000000d 00000004 622e6d64 00000001 ff")},
      {"FileCreated with id and history",
       M::FileCreated{"x", ascii("hi"), "f1", Wire{9}},
       {},
       hx("0e 00000016 00000001 78 00000002 6869 00000002 6631 00000001 09")},
      {"FileCreated with history only",
       M::FileCreated{"x", ascii("hi"), {}, Wire{9}},
       {},
       hx("0e 00000014 00000001 78 00000002 6869 00000000 00000001 09")},
      {"FileCreated with id only",
       M::FileCreated{"x", ascii("hi"), "f1", {}},
       {},
       hx("0e 00000011 00000001 78 00000002 6869 00000002 6631")},
      {"FileCreated bare",
       M::FileCreated{"x", ascii("hi"), {}, {}},
       {},
       hx("0e 0000000b 00000001 78 00000002 6869")},
      {"FileDeleted", M::FileDeleted{"gone", {}}, {}, hx("0f 0000000c 00000004 676f6e65 00000000")},
      {"FileDeleted end marker", M::FileDeleted{"", {}}, {}, hx("0f 00000008 00000000 00000000")},
      {"Delta with id",
       M::Delta{"d", {5, 6, 7}, "abc"},
       {},
       hx("10 00000013 00000001 64 00000003 050607 00000003 616263")},
      {"Delta without id",
       M::Delta{"d", {5, 6, 7}, {}},
       {},
       hx("10 0000000c 00000001 64 00000003 050607")},
      {"GuestHello", M::GuestHello{}, {}, hx("11 00000000")},
      {"Awareness", M::Awareness{"p", {}}, {}, hx("12 00000009 00000001 70 00000000")},
      {"FileRenamed with id",
       M::FileRenamed{"a", "b", "i"},
       {},
       hx("13 0000000f 00000001 61 00000001 62 00000001 69")},
      {"FileRenamed without id",
       M::FileRenamed{"a", "b", {}},
       {},
       hx("13 0000000a 00000001 61 00000001 62")},
      {"FolderRenamed",
       M::FolderRenamed{"d1/", "d2/"},
       {},
       hx("14 0000000e 00000003 64312f 00000003 64322f")},
      {"FolderDeleted", M::FolderDeleted{"d/"}, {}, hx("15 00000006 00000002 642f")},
      {"FolderCreated", M::FolderCreated{"n/"}, {}, hx("16 00000006 00000002 6e2f")},
      {"SyncOpaqueUpdate",
       M::SyncOpaqueUpdate{"o.bin", {filled(1), filled(2)}},
       {},
       hx("19 0000004d 00000005 6f2e62696e 00000002") + rep(1, 32) + rep(2, 32)},
      {"SpaceManifest empty", M::SpaceManifest{}, {}, hx("1a 00000004 00000000")},
      {"SpaceManifest entry with id",
       M::SpaceManifest{{with_id}, {}, {}},
       {},
       hx("1a 00000064 00000001 00000001 66") + rep(0x0c, 32) + rep(0x0d, 32) +
           hx("0000000000000007 5452444c 00000000 54524944 00000003 696431")},
      {"SpaceManifest deletion only",
       M::SpaceManifest{{}, {{"old", filled(0xee), 1700000000}}, {}},
       {},
       hx("1a 0000003c 00000000 5452444c 00000001 00000003 6f6c64 01") + rep(0xee, 32) +
           hx("000000006553f100")},
      {"SpaceManifest deletion without hash",
       M::SpaceManifest{{}, {{"old", {}, 5}}, {}},
       {},
       hx("1a 0000001c 00000000 5452444c 00000001 00000003 6f6c64 00 0000000000000005")},
      {"SpaceManifest rename without ids",
       M::SpaceManifest{{folder}, {}, {{"fid", "a", "b", 2}}},
       {},
       hx("1a 00000082 00000001 00000001 65") + rep(0, 64) +
           hx("0000000000000000 5452444c 00000000 54524944 00000000 5452524e 00000001"
              " 00000003 666964 00000001 61 00000001 62 0000000000000002")},
      {"GuestHello in an envelope", M::GuestHello{}, "sp",
       hx("ff 0000000f 00000002 7370 00000005 1100000000")},
      {"FolderCreated in an envelope", M::FolderCreated{"n/"}, "",
       hx("ff 00000013 00000000 0000000b 16 00000006 00000002 6e2f")},
  };
}

TEST(SyncMessageGolden, EncodesEveryKindToItsBytesAndDecodesThemBack) {
  std::set<std::uint8_t> tags_seen;
  for (const Golden& g : golden_vectors()) {
    SCOPED_TRACE(g.name);
    std::optional<std::string_view> id;
    if (g.space_id) id = *g.space_id;
    EXPECT_EQ(g.message.encode(id), g.wire);

    auto decoded = decode_envelope(g.wire);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->space_id, g.space_id);
    EXPECT_EQ(decoded->message, g.message) << debug_form(decoded->message);
    tags_seen.insert(g.message.tag());
  }
  // A set drops repeats, so 17 is the number of kinds covered, not of rows. A new kind needs a row
  // above and a higher number here.
  EXPECT_EQ(tags_seen.size(), 17u);
}

TEST(SyncMessageGolden, TagsAndNamesOfTheKinds) {
  EXPECT_EQ(M(M::PinChallenge{}).tag(), 5);
  EXPECT_EQ(M(M::SpaceManifest{}).tag(), 26);
  EXPECT_EQ(M(M::SyncOpaqueUpdate{}).kind_name(), "SyncOpaqueUpdate");
}

TEST(SyncMessageDecode, ReportsBytesConsumedAndIgnoresWhatFollows) {
  auto decoded = M::decode(hx("16 00000006 00000002 6e2f 99999999"));
  ASSERT_TRUE(decoded) << decoded.error();
  // One byte of tag, four of length and a payload of 6 make 11; the four 99 bytes are not counted.
  EXPECT_EQ(decoded->consumed, 11u);
  EXPECT_EQ(decoded->message, M(M::FolderCreated{"n/"}));
}

// Inputs a receiver must accept although no encoder of ours produces them.
TEST(SyncMessageDecode, LenientReadingRules) {
  struct Case {
    const char* name;
    Wire wire;
    SyncMessage expected;
  };
  // Several lengths sit just beside a limit. SpaceHello has 21 bytes of other fields plus 63 key
  // bytes, 84 or 0x54, one short of the 64 that two keys take. SpaceHelloReply with 32 bytes is a
  // flag and 31 more, one short of a key. FileDeleted drops a hash that is cut, where FileCreated
  // refuses a cut trailing field.
  const Case cases[] = {
      {"GuestHello with a payload", hx("11 00000003 010203"), M::GuestHello{}},
      {"PinResponse byte 2 is accepted", hx("06 00000001 02"), M::PinResponse{true}},
      {"PinChallenge extra payload ignored", hx("05 00000021") + rep(7, 33),
       M::PinChallenge{filled(7)}},
      {"SpaceHelloReply with 32 bytes has no key", hx("0b 00000020 01") + rep(3, 31),
       M::SpaceHelloReply{true, {}}},
      {"SpaceHelloReply with 33 bytes has a key", hx("0b 00000021 01") + rep(3, 32),
       M::SpaceHelloReply{true, filled(3)}},
      {"SpaceHello with fewer than 64 key bytes has none",
       hx("0a 00000054 00000001 73 00000000 00000000 0000000000000000") + rep(0xaa, 63),
       M::SpaceHello{"s", "", 0, 0, {}, {}}},
      {"Delta with an empty file id has none",
       hx("10 00000010 00000001 64 00000003 050607 00000000"), M::Delta{"d", {5, 6, 7}, {}}},
      {"FileRenamed with an empty file id has none",
       hx("13 0000000e 00000001 61 00000001 62 00000000"), M::FileRenamed{"a", "b", {}}},
      {"FileCreated with an empty file id and no history",
       hx("0e 0000000f 00000001 78 00000002 6869 00000000"),
       M::FileCreated{"x", ascii("hi"), {}, {}}},
      {"FileDeleted ending after the path", hx("0f 00000008 00000004 676f6e65"),
       M::FileDeleted{"gone", {}}},
      {"FileDeleted with a cut hash", hx("0f 0000000e 00000004 676f6e65 00000020 0102"),
       M::FileDeleted{"gone", {}}},
      {"FolderCreated with bytes after the path", hx("16 00000008 00000002 6e2f abcd"),
       M::FolderCreated{"n/"}},
      {"multi-byte UTF-8 path", hx("16 0000000d 00000009 c3a9 e282ac f09d849e"),
       M::FolderCreated{"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_envelope(c.wire);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->message, c.expected) << debug_form(decoded->message);
    EXPECT_FALSE(decoded->space_id);
  }
}

TEST(SyncMessageEncode, WritesWhatTheReceiverCanRepresent) {
  // One key alone is not written, and reads back as neither.
  M one_key = M::SpaceHello{"s", "", 0, 0, filled(1), {}};
  // The keys travel as one block of 64 bytes or not at all. The length 0x15 is 4 + 1 + 4 + 4 + 8 =
  // 21, with no room for a key.
  EXPECT_EQ(one_key.encode(), hx("0a 00000015 00000001 73 00000000 00000000 0000000000000000"));
  // An empty but present file id goes on the wire and comes back as none.
  M empty_id = M::Delta{"d", {}, ""};
  auto back = decode_envelope(empty_id.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, M(M::Delta{"d", {}, {}}));
}

TEST(SyncMessageRoundTrip, LargeFieldsAndEnvelopesSurvive) {
  Wire big(1 << 20);
  // 31 is odd, so i * 31 runs through all 256 byte values before repeating, and a shifted or
  // swapped stretch is likely to show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  std::vector<Hash> hashes(1000);
  for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i] = filled(static_cast<std::uint8_t>(i));
  // The SpaceHello numbers fill their 32 and 64 bits, and its 300-character id needs more than one
  // length byte, so a narrowed field would not survive.
  const SyncMessage messages[] = {
      M::FileCreated{"dir/\xc3\xa9t\xc3\xa9.md", big, "0123-id", big},
      M::FileUpdate{"a", big},
      M::SyncOpaqueUpdate{"blob.bin", hashes},
      M::SpaceHello{std::string(300, 's'), "Space \xe2\x9c\x93", 0xffffffffu, 0xfedcba9876543210ull,
                    filled(9), filled(8)},
  };
  for (const SyncMessage& m : messages) {
    SCOPED_TRACE(m.kind_name());
    for (std::optional<std::string_view> id :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"space-1"}}) {
      auto wire = m.encode(id);
      auto back = decode_envelope(wire);
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->message, m);
      EXPECT_EQ(back->space_id, id ? std::optional<std::string>(*id) : std::nullopt);
    }
  }
}

TEST(SpaceEnvelope, SpaceIdMayComeAsAnOptionalString) {
  // The second variable, none, is left without a value: it must yield a plain body, not an
  // envelope with an empty id.
  const std::optional<std::string> space_id = "sp", none;
  EXPECT_EQ(M(M::GuestHello{}).encode(space_id),
            hx("ff 0000000f 00000002 7370 00000005 1100000000"));
  EXPECT_EQ(M(M::GuestHello{}).encode(none), hx("11 00000000"));
}

TEST(SpaceEnvelope, NestedEnvelopeYieldsInnermostMessageWithOuterSpaceId) {
  Wire inner = M(M::FolderDeleted{"x/"}).encode("inner-space");
  // Outer envelope by hand around the inner envelope.
  const auto n = static_cast<std::uint8_t>(inner.size());
  Wire outer = hx("ff 000000") + Wire{static_cast<std::uint8_t>(4 + 5 + 4 + n)} + hx("00000005") +
               ascii("outer") + hx("000000") + Wire{n} + inner;
  auto decoded = decode_envelope(outer);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->space_id, "outer");
  EXPECT_EQ(decoded->message, M(M::FolderDeleted{"x/"}));
}

// L is 0x12 = 18: 4 + 2 for the id, 4 + 5 for the inner body, and 3 spare bytes.
TEST(SpaceEnvelope, BytesAfterTheInnerBodyAndAfterTheEnvelopeAreIgnored) {
  // L covers 3 spare bytes after the inner body; 2 more follow the envelope.
  auto decoded = decode_envelope(hx("ff 00000012 00000002 7370 00000005 1100000000 aabbcc ddee"));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->space_id, "sp");
  EXPECT_EQ(decoded->message, M(M::GuestHello{}));
}

// A decoder that called itself once per level would need 20,000 nested calls here.
TEST(SpaceEnvelope, DeepNestingIsBoundedByTheBodyNotTheStack) {
  // 20,000 envelopes with empty space ids around one GuestHello, built outside in.
  constexpr std::uint32_t kDepth = 20000, kHeader = 13, kFrame = 5;
  Wire body;
  auto put_u32 = [&](std::uint32_t v) {
    // The shift has to be signed, as the loop ends when it falls below zero.
    for (int shift = 24; shift >= 0; shift -= 8)
      body.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  for (std::uint32_t k = kDepth; k >= 1; --k) {
    // Size of what lies inside level k: 5 for k = 1, 18 for k = 2, and 259,992 for the outermost,
    // where k is 20,000. Each level adds 13 bytes: the marker, L, an empty id's length and the
    // inner length.
    const std::uint32_t inner = (k - 1) * kHeader + kFrame;
    body.push_back(0xff);
    put_u32(4 + 4 + inner);
    put_u32(0);
    put_u32(inner);
  }
  body = body + M(M::GuestHello{}).encode();
  auto decoded = decode_envelope(body);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->space_id, "");
  EXPECT_EQ(decoded->message, M(M::GuestHello{}));
}

TEST(SyncMessageDebugForm, NamesTheKindAndItsFields) {
  EXPECT_EQ(debug_form(M::GuestHello{}), "GuestHello");
  // Quotes within a path are escaped, so the field's end stays clear, and the update appears by
  // size alone.
  EXPECT_EQ(debug_form(M::FileUpdate{"a \"b\"", {1, 2, 3}}),
            "FileUpdate { relative_path: \"a \\\"b\\\"\", update: <3 bytes> }");
  EXPECT_EQ(debug_form(M::Delta{"d", {}, "i"}),
            "Delta { relative_path: \"d\", update: <0 bytes>, file_id: Some(\"i\") }");
  EXPECT_EQ(debug_form(M::PinResponse{true}), "PinResponse { accepted: true }");
  // Secrets never reach a log line through the diagnostic form.
  EXPECT_EQ(debug_form(M::PinChallenge{counting()}), "PinChallenge { pin_hash: <redacted> }");
  const std::string hello = debug_form(M::SpaceHello{"s", "n", 1, 2, filled(0xab), filled(0xcd)});
  EXPECT_NE(hello.find("verifying_key: Some(abab"), std::string::npos) << hello;
  EXPECT_NE(hello.find("space_key: Some(<redacted>)"), std::string::npos) << hello;
  // The space key was filled with 0xcd, so two such bytes in a row in the text would mean that it
  // leaked.
  EXPECT_EQ(hello.find("cdcd"), std::string::npos) << hello;
  EXPECT_NE(debug_form(M::SpaceHello{}).find("space_key: None"), std::string::npos);
  const std::string long_list = debug_form(M::SyncOpaqueUpdate{"o", std::vector<Hash>(1000)});
  // Of the 1000 hashes 992 are only counted, which leaves eight listed; in full they would take
  // 64,000 hex digits.
  EXPECT_NE(long_list.find(", ... 992 more]"), std::string::npos) << long_list;
  EXPECT_LT(long_list.size(), 1000u);
}

}  // namespace
}  // namespace tarv::protocol
