/*
 * Pins the JSON form of commands and responses in both directions. Golden cases are written to
 * text, compared exactly, then read back and compared as values, so writer and reader cannot drift
 * apart together unnoticed. Separate cases feed the reader hand-written text to fix what it
 * tolerates and how it words a refusal. Variant order and count are pinned too, because the index
 * of a request appears in error texts and log records.
 */
#include "core/commands.h"

#include <gtest/gtest.h>

namespace tarv::core {
namespace {

namespace rq = request;
namespace rs = response;

// A request and its exact text, checked in both directions.
struct RequestGolden {
  CommandRequest request;
  std::string json;
};

TEST(CommandJson, RequestsHaveTheirExactForm) {
  // A variant without fields is a bare string, and one with fields is an object with a single key.
  // An unset optional is written as null and not left out. RunInSpace carries its inner request as
  // a plain JSON value, which must come through unchanged.
  const std::vector<RequestGolden> cases = {
      {rq::ReadFile{"notes/a.md"}, R"({"ReadFile":{"path":"notes/a.md"}})"},
      {rq::WriteFile{"a", "b"}, R"({"WriteFile":{"path":"a","content":"b"}})"},
      {rq::ListDirectory{}, R"({"ListDirectory":{"path":null}})"},
      {rq::ListDirectory{"sub"}, R"({"ListDirectory":{"path":"sub"}})"},
      {rq::ListSpaces{}, R"("ListSpaces")"},
      {rq::CreateSpace{"n", std::nullopt}, R"({"CreateSpace":{"name":"n","path":null}})"},
      {rq::GetSyncStatus{}, R"("GetSyncStatus")"},
      {rq::StartSync{"/s", "https://r"}, R"({"StartSync":{"space_path":"/s","relay_url":"https://r"}})"},
      {rq::RespondToPin{"p", true}, R"({"RespondToPin":{"peer_id":"p","accepted":true}})"},
      {rq::RespondToSpaceOffer{"p", false, std::nullopt},
       R"({"RespondToSpaceOffer":{"peer_id":"p","accepted":false,"target_path":null}})"},
      {rq::RenameFolder{"a", "b"}, R"({"RenameFolder":{"old_relative_path":"a","new_relative_path":"b"}})"},
      {rq::TrashEmpty{true}, R"({"TrashEmpty":{"confirmed":true}})"},
      {rq::FingerprintSpace{}, R"("FingerprintSpace")"},
      {rq::ExecuteWasm{"e", "a", "{}"}, R"({"ExecuteWasm":{"ext_id":"e","action":"a","payload":"{}"}})"},
      {rq::InstallExtension{"/x.zip"}, R"({"InstallExtension":{"archive_path":"/x.zip"}})"},
      {rq::RunInSpace{"/s", json::Json::parse(R"({"ListDirectory":{"path":"a"}})")},
       R"({"RunInSpace":{"space_path":"/s","request":{"ListDirectory":{"path":"a"}}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.request), c.json);
    auto back = parse_request(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.request) << c.json;
  }
}

TEST(CommandJson, EveryRequestRoundTripsAndIndexesInDeclarationOrder) {
  // InstallExtension sits at position 29, so an alternative inserted before it, or a reordering
  // that moves it, fails here.
  CommandRequest r = rq::InstallExtension{"x"};
  EXPECT_EQ(r.index(), 29u);
  // The count must agree with the 31 in the index sequence below; this check fails when a variant
  // is added without widening that loop.
  EXPECT_EQ(std::variant_size_v<CommandRequest>, 31u);
  EXPECT_EQ(std::variant_size_v<CommandResponse>, 12u);
  // Expands once for each index from 0 to 30. The inner lambda is called on the spot so that
  // ASSERT_TRUE, which returns from its function, leaves just the one variant and the others still
  // run.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((void)[&] {
      // Builds the alternative with default field values, so even empty fields must survive
      // writing and reading.
      CommandRequest req{std::in_place_index<I>};
      auto back = parse_request(to_json_text(req));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->index(), I);
    }(), ...);
  }(std::make_index_sequence<31>{});
}

struct ReadCase {
  std::string json;
  std::optional<CommandRequest> expect;  // nullopt: refused
  // A piece of the message that must occur in it; unused when the request is accepted.
  std::string error_part;
};

TEST(CommandJson, RequestReaderAcceptsAndRefuses) {
  // The reader tolerates null as the content of a fieldless variant, a missing optional field,
  // unknown extra fields of any shape, and fields given as a list in order. It refuses a missing
  // required field, a list of the wrong length, a name in the wrong case, a wrong type, a repeated
  // field, a second key and text after the value.
  const std::vector<ReadCase> cases = {
      {R"({"ListSpaces":null})", rq::ListSpaces{}, ""},
      {R"("ReadFile")", std::nullopt, "expected struct variant CommandRequest::ReadFile"},
      {R"({"ListDirectory":{}})", rq::ListDirectory{}, ""},
      {R"({"ListDirectory":{"path":null}})", rq::ListDirectory{}, ""},
      {R"({"RespondToPin":{"peer_id":"p"}})", std::nullopt, "missing field `accepted`"},
      {R"({"RespondToPin":{"peer_id":"p","accepted":true,"extra":[1,{}]}})",
       rq::RespondToPin{"p", true}, ""},
      {R"({"ReadFile":["x"]})", rq::ReadFile{"x"}, ""},
      {R"({"WriteFile":["x"]})", std::nullopt, "invalid length 1"},
      {R"({"readFile":{"path":"x"}})", std::nullopt, "unknown variant `readFile`"},
      {R"({"ReadFile":{"path":7}})", std::nullopt, "invalid type: integer"},
      {R"({"ReadFile":{"path":"a","path":"b"}})", std::nullopt, "duplicate field `path`"},
      {R"({"ReadFile":{"path":"a"},"ListSpaces":null})", std::nullopt, "single key"},
      {R"({"ListSpaces":1})", std::nullopt, "expected unit variant"},
      {R"({"ReadFile":{"path":"a"}} x)", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = parse_request(c.json);
    if (c.expect) {
      ASSERT_TRUE(got) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.expect) << c.json;
    } else {
      ASSERT_FALSE(got) << c.json;
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.json << " -> " << got.error();
    }
  }
}

TEST(CommandJson, UnknownVariantListsAllDeclaredNames) {
  auto got = parse_request(R"({"readFile":{"path":"x"}})");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("expected one of `ReadFile`, `WriteFile`, `ListDirectory`"),
            std::string::npos);
  EXPECT_NE(got.error().find("`ExecuteWasm`, `InstallExtension`"), std::string::npos);
  // Each name is wrapped in two backticks, so 32 names give 64. A variant left out of the list
  // changes the count even if the pieces checked above are present.
  std::size_t ticks = 0;
  for (char c : got.error()) ticks += c == '`';
  EXPECT_EQ(ticks, 2u * 32u);  // the unknown name and the 31 declared ones
}

TEST(CommandJson, DeepNestingIsRefusedBeforeParsing) {
  // The brackets are balanced, so the text is well-formed JSON and the refusal is due to depth
  // alone: 200 arrays inside the request's object.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto got = parse_request(R"({"ReadFile":)" + deep + "}");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("recursion limit"), std::string::npos);
  // 120 levels still pass, which places the limit between the two. It goes through parse_value
  // because nested arrays are no valid request.
  std::string ok(120, '[');
  ok += std::string(120, ']');
  EXPECT_TRUE(parse_value(ok));
}

// Leaves "by" unset, so the golden text below has no such key, and one test adds it to show the
// difference.
trash::Entry sample_entry() {
  trash::Entry e;
  e.id = "1700000000000-ab12";
  e.original = "docs/a.md";
  e.kind = trash::EntryKind::File;
  e.deleted_at = 1700000000000;
  e.cause = trash::Cause::LocalDelete;
  e.size = 5;
  return e;
}

TEST(CommandJson, ResponsesHaveTheirExactForm) {
  struct Golden {
    CommandResponse response;
    std::string json;
  };
  // Some forms are easy to break: a mean of zero keeps its decimal point as 0.0, a directory's
  // size is null, and an unreadable trash entry is written as its id alone beside full records in
  // the same list.
  const std::vector<Golden> cases = {
      {rs::FileContent{"hi\n"}, R"({"FileContent":{"content":"hi\n"}})"},
      {rs::DirectoryListing{{FileEntry{"d", "d", true, std::nullopt}, FileEntry{"f", "d/f", false, 3}}},
       R"({"DirectoryListing":{"entries":[{"name":"d","path":"d","is_directory":true,"size":null},)"
       R"({"name":"f","path":"d/f","is_directory":false,"size":3}]}})"},
      {rs::SpacesList{{SpaceInfo{"unknown", "x", "/p/x", true}}},
       R"({"SpacesList":{"spaces":[{"id":"unknown","name":"x","path":"/p/x","mounted":true}]}})"},
      {rs::SyncStatus{"not started", 0}, R"({"SyncStatus":{"status":"not started","peers":0}})"},
      {rs::PeersList{{PeerInfo{"abcdefghij", "abcdefgh", true}}},
       R"({"PeersList":{"peers":[{"id":"abcdefghij","name":"abcdefgh","connected":true}]}})"},
      {rs::DiscoveredPeersList{{DiscoveredPeerInfo{"abc", "abc", std::nullopt}}},
       R"({"DiscoveredPeersList":{"peers":[{"peer_id":"abc","short_name":"abc","device_name":null}]}})"},
      {rs::PerfStats{0, 0.0, 2, 1.5},
       R"({"PerfStats":{"crdt_apply_count":0,"crdt_apply_avg_ms":0.0,"crdt_encode_count":2,"crdt_encode_avg_ms":1.5}})"},
      {rs::TrashEntries{{sample_entry(), trash::Unreadable{"x-1"}}},
       R"({"TrashEntries":{"entries":[{"version":1,"id":"1700000000000-ab12","original":"docs/a.md",)"
       R"("kind":"file","deleted_at":1700000000000,"cause":"local-delete","size":5},{"id":"x-1"}]}})"},
      {rs::Error{"Command error: x"}, R"({"Error":{"message":"Command error: x"}})"},
      {rs::WasmExecutionResult{"r"}, R"({"WasmExecutionResult":{"result":"r"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.response), c.json);
    auto back = parse_response(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.response) << c.json;
  }
}

TEST(CommandJson, ResponseReaderEdgeCases) {
  // Means given as integers read as well as floats.
  auto perf = parse_response(
      R"({"PerfStats":{"crdt_apply_count":0,"crdt_apply_avg_ms":0,"crdt_encode_count":0,"crdt_encode_avg_ms":0.0}})");
  // The first mean was given as 0 and the second as 0.0, and both must be accepted.
  ASSERT_TRUE(perf) << perf.error();
  // A list where the peer count belongs is a wrong type.
  auto status = parse_response(R"({"SyncStatus":{"status":"running","peers":[]}})");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().find("invalid type"), std::string::npos);
  // A record whose version overflows u32 but has a text id lists as unreadable.
  auto listed = parse_response(
      R"({"TrashEntries":{"entries":[{"version":4294967296,"id":"t-1","original":"a","kind":"file",)"
      R"("deleted_at":1,"cause":"local-delete","size":1}]}})");
  ASSERT_TRUE(listed) << listed.error();
  const auto& entries = std::get<rs::TrashEntries>(*listed).entries;
  ASSERT_EQ(entries.size(), 1u);
  // 4294967296 is one more than a u32 can hold. One bad record must not make the whole listing
  // fail, and its id is kept so that it can still be named.
  EXPECT_EQ(std::get<trash::Unreadable>(entries[0]).id, "t-1");
  // No text id and no valid record: refused.
  EXPECT_FALSE(parse_response(R"({"TrashEntries":{"entries":[{"id":5}]}})"));
  // A By with neither field is an empty object both ways.
  auto e = sample_entry();
  // An empty By is present but blank, which differs from an entry without one: it must be written
  // as {} and read back as present.
  e.by = trash::By{};
  auto text = to_json_text(CommandResponse{rs::TrashEntries{{e}}});
  EXPECT_NE(text.find(R"("by":{})"), std::string::npos) << text;
  auto back = parse_response(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(std::get<trash::Entry>(std::get<rs::TrashEntries>(*back).entries[0]).by, trash::By{});
  // Responses are never unit variants.
  EXPECT_FALSE(parse_response(R"("Success")"));
}

}  // namespace
}  // namespace tarv::core
