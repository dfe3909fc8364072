// The engine under updates a peer forged by hand: copies of known structs, structs under
// this document's own client id, cuts through surrogate pairs, origins in the wrong order,
// deep nesting and large values. None may crash the engine, corrupt what it saves or
// leave it in a state that reloads differently.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's own count
#endif

#include <functional>
#include <string>
#include <vector>

#include "peer.h"
#include "platform/yjs/doc.h"
#include "platform/yjs/internal.h"

namespace tarv::yjs::test {
namespace {

// Writes updates byte by byte, in the version-1 format.
class Writer {
 public:
  Writer& u(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  Writer& str(std::string_view s) {
    u(s.size());
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }
  Writer& id(ClientId client, Clock clock) { return u(client).u(clock); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

constexpr uint8_t kString = 4, kTypeRef = 7, kOrigin = 0x80, kRightOrigin = 0x40, kSub = 0x20;

// One client's single string struct with an origin and/or right origin, no deletions.
Bytes one_string(ClientId client, Clock clock, std::optional<std::pair<ClientId, Clock>> origin,
                 std::optional<std::pair<ClientId, Clock>> right, std::string_view text) {
  Writer w;
  w.u(1).u(1).u(client).u(clock);
  w.byte(kString | (origin ? kOrigin : 0) | (right ? kRightOrigin : 0));
  if (origin) w.id(origin->first, origin->second);
  if (right) w.id(right->first, right->second);
  if (!origin && !right) w.u(1).str("content");
  w.str(text);
  return w.u(0).take();
}

Bytes edit(Doc& doc, uint32_t index, std::string_view ins) {
  auto text = doc.get_text("content");
  auto txn = doc.transact();
  EXPECT_TRUE(text.insert(txn, index, ins).has_value());
  return txn.commit();
}

// The document's encoded state loads into a fresh document with the same text, state
// vector and pending flag.
void expect_reloads_alike(Doc& doc) {
  auto state = doc.encode_state_as_update();
  ASSERT_TRUE(state.has_value());
  Doc again(doc.client_id());
  ASSERT_TRUE(again.apply_update(*state).has_value());
  EXPECT_EQ(again.get_text("content").to_string(), doc.get_text("content").to_string());
  EXPECT_EQ(again.state_vector(), doc.state_vector());
  EXPECT_EQ(again.has_pending(), doc.has_pending());
}

// "XHello" as two structs of client 1: 1:0 "Hello" and 1:5 "X" before it.
Doc two_struct_text() {
  Doc doc(1);
  edit(doc, 0, "Hello");
  edit(doc, 0, "X");
  return doc;
}

TEST(YjsHostile, CopiesOfKnownStructsNamingAMissingClientNeverWaitNorReplaceTheStore) {
  struct Case {
    const char* name;
    Bytes forged;
    const char* text;
  };
  const Case cases[] = {
      // 1:0 over "Hello" and "X", its origin on client 9 that nobody has.
      {"covers two known structs", one_string(1, 0, std::pair{9, 0}, std::nullopt, "AAAAAA"), "XHello"},
      {"inside one known struct", one_string(1, 1, std::pair{9, 0}, std::nullopt, "B"), "XHello"},
      {"right origin missing", one_string(1, 0, std::nullopt, std::pair{9, 3}, "CCCCC"), "XHello"},
      // Known in part: the new tail follows the known part, 1:5 "X", as it would once
      // client 9 arrived.
      {"known in part", one_string(1, 4, std::pair{9, 0}, std::nullopt, "DDDDD"), "XDDDHello"},
      // The same with a parent item of client 9 instead of origins: the new tail's parent
      // is its origin's, as its encoding says.
      {"known in part, parent missing",
       Writer().u(1).u(1).u(1).u(4).byte(kString).u(0).id(9, 0).str("DDDDD").u(0).take(), "XDDDHello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = two_struct_text();
    ASSERT_TRUE(doc.apply_update(c.forged).has_value());
    EXPECT_EQ(doc.get_text("content").to_string(), c.text);
    EXPECT_FALSE(doc.has_pending());
    expect_reloads_alike(doc);
  }
  // The reference keeps the text too.
  Doc doc = two_struct_text();
  const Json res = run_peer(Json::array(
      {{{"apply_sets", Json::array({Json::array({base64(doc.encode_state_as_update().value()), base64(cases[0].forged)})})}}}));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["summaries"][0]["text"], "XHello");
}

TEST(YjsHostile, PendingStructsThatBecomeKnownAreDropped) {
  // Client 2's struct waits for client 9; then client 2's real structs arrive from
  // elsewhere and cover it. Nothing is left waiting, and the state reloads alike.
  Doc source(2);
  const Bytes real = edit(source, 0, "real text");
  Doc doc(1);
  ASSERT_TRUE(doc.apply_update(one_string(2, 0, std::pair{9, 0}, std::nullopt, "fake")).has_value());
  EXPECT_TRUE(doc.has_pending());
  ASSERT_TRUE(doc.apply_update(real).has_value());
  EXPECT_EQ(doc.get_text("content").to_string(), "real text");
  EXPECT_FALSE(doc.has_pending());
  expect_reloads_alike(doc);
}

TEST(YjsHostile, PendingStructsUnderTheDocumentsOwnClientNeverShareClocksWithLocalEdits) {
  struct Case {
    const char* name;
    Bytes update;
  };
  const Case cases[] = {
      {"after a gap", one_string(5, 2, std::nullopt, std::nullopt, "zz")},
      {"waiting for another client", one_string(5, 0, std::pair{9, 0}, std::nullopt, "zzzz")},
      // Client 2 placed after clocks of client 5 not written yet.
      {"referring to clocks not written yet", one_string(2, 0, std::pair{5, 2}, std::nullopt, "r")},
      // Deletes 5:1..4 before anything of client 5 exists: it would delete the local edit.
      {"a deletion", Writer().u(0).u(1).u(5).u(1).u(1).u(3).take()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(5);
    ASSERT_TRUE(doc.apply_update(c.update).has_value());
    EXPECT_TRUE(doc.has_pending());
    edit(doc, 0, "local");
    EXPECT_EQ(doc.get_text("content").to_string(), "local");
    EXPECT_EQ(doc.state_vector(), (StateVector{{5, 5}}));
    EXPECT_FALSE(doc.has_pending()) << "refused once a local edit took those clocks";
    expect_reloads_alike(doc);
    // Client 9 arriving later changes nothing of client 5.
    Doc nine(9);
    ASSERT_TRUE(doc.apply_update(edit(nine, 0, "n")).has_value());
    EXPECT_EQ(doc.state_vector().at(5), 5u);
    expect_reloads_alike(doc);
  }
  // Pending structs of the own client that can be placed by then are placed first.
  Doc nine(9);
  const Bytes n = edit(nine, 0, "n");
  Doc doc(5);
  ASSERT_TRUE(doc.apply_update(one_string(5, 0, std::pair{9, 0}, std::nullopt, "own")).has_value());
  ASSERT_TRUE(doc.apply_update(n).has_value());
  EXPECT_FALSE(doc.has_pending());
  edit(doc, 0, "L");
  EXPECT_EQ(doc.get_text("content").to_string(), "Lnown");
  EXPECT_EQ(doc.state_vector().at(5), 4u);
  expect_reloads_alike(doc);
}

TEST(YjsHostile, ARemoteInsertBetweenTheHalvesOfAnEmojiKeepsTheLengthRight) {
  Doc doc(1);
  edit(doc, 0, "\xF0\x9F\x98\x80");  // 1:0..2, one character of two units
  auto text = doc.get_text("content");
  // Client 2 inserts "x" after the first unit: both halves become U+FFFD.
  ASSERT_TRUE(doc.apply_update(one_string(2, 0, std::pair{1, 0}, std::pair{1, 1}, "x")).has_value());
  const std::string s = text.to_string();
  EXPECT_EQ(s, "\xEF\xBF\xBDx\xEF\xBF\xBD");
  EXPECT_EQ(text.length(), s.size());
  EXPECT_EQ(text.length(OffsetKind::Utf16), 3u);
  edit(doc, text.length(), "!");  // the end is where the text ends
  EXPECT_EQ(text.to_string(), s + "!");
  {
    auto txn = doc.transact();
    ASSERT_TRUE(text.remove(txn, 0, text.length()).has_value());
    txn.commit();
  }
  EXPECT_EQ(text.length(), 0u);
  EXPECT_EQ(text.to_string(), "");
  expect_reloads_alike(doc);
}

TEST(YjsHostile, ARightOriginThatDoesNotFollowTheLeftOriginIsRefused) {
  struct Case {
    const char* name;
    std::pair<ClientId, Clock> origin, right;
    bool accepted;
  };
  // Client 1 holds "abc" as 1:0..3 and "Z" of client 3 as a root of its own line.
  const Case cases[] = {
      {"right origin left of the left origin", {1, 2}, {1, 0}, false},
      {"right origin is the left origin", {1, 1}, {1, 1}, false},
      {"right origin inside the left origin's run, before it", {1, 2}, {1, 1}, false},
      {"right origin in another run before it", {1, 2}, {3, 0}, false},
      {"in order", {1, 0}, {1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(1);
    edit(doc, 0, "abc");
    Doc three(3);
    ASSERT_TRUE(three.apply_update(doc.encode_state_as_update().value()).has_value());
    ASSERT_TRUE(doc.apply_update(edit(three, 0, "Z")).has_value());
    ASSERT_EQ(doc.get_text("content").to_string(), "Zabc");
    auto r = doc.apply_update(one_string(2, 0, c.origin, c.right, "x"));
    EXPECT_EQ(r.has_value(), c.accepted);
    EXPECT_EQ(doc.get_text("content").to_string(), c.accepted ? "Zaxbc" : "Zabc");
    expect_reloads_alike(doc);
  }
}

// Nested maps m1["k"] -> map -> ["k"] -> map ..., `depth` levels, all of client 1.
Bytes nested_maps(uint32_t depth) {
  Writer w;
  w.u(1).u(depth).u(1).u(0);
  for (uint32_t i = 0; i < depth; ++i) {
    w.byte(kTypeRef | kSub);
    if (i == 0) {
      w.u(1).str("m1");
    } else {
      w.u(0).id(1, i - 1);
    }
    w.str("k").u(1);  // YMap
  }
  return w.u(0).take();
}

TEST(YjsHostile, DeletingAndCollectingDeeplyNestedTypesNeedsNoDeepStack) {
  constexpr uint32_t kDepth = kMaxTypeDepth;  // the deepest an update may nest
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc ? "gc" : "no gc");
    Doc doc(7, gc);
    ASSERT_TRUE(doc.apply_update(nested_maps(kDepth)).has_value());
    EXPECT_TRUE(doc.get_map("m1").contains("k"));
    // A deletion of the outermost map deletes every level, then collects them.
    Writer del;
    del.u(0).u(1).u(1).u(1).u(0).u(1);
    ASSERT_TRUE(doc.apply_update(del.take()).has_value());
    EXPECT_FALSE(doc.get_map("m1").contains("k"));
    auto state = doc.encode_state_as_update();
    ASSERT_TRUE(state.has_value());
    Doc again(8, gc);
    ASSERT_TRUE(again.apply_update(*state).has_value());
    EXPECT_EQ(again.state_vector(), doc.state_vector());
    EXPECT_FALSE(again.get_map("m1").contains("k"));
  }
}

// One struct of client 1 under m1["v"] whose content is written by `content`.
template <class F>
Bytes one_struct(uint8_t ref, F content) {
  Writer w;
  w.u(1).u(1).u(1).u(0).byte(ref | kSub).u(1).str("m1").str("v");
  content(w);
  return w.u(0).take();
}

TEST(YjsHostile, AnUpdateAddingMoreThanTheBoundIsRefusedAndTheDocumentStaysUsable) {
  constexpr uint64_t kOver = kMaxUpdateWeight + 1;
  Bytes gc_structs;
  {
    Writer w;
    w.u(1).u(kOver).u(1).u(0);
    for (uint64_t i = 0; i < kOver; ++i) w.byte(0).u(1);
    gc_structs = w.u(0).take();
  }
  Bytes sibling_maps;  // each opens a type of its own, which weighs more than a struct
  {
    constexpr uint64_t kMaps = kMaxUpdateWeight / (1 + kTypeWeight) + 1;
    Writer w;
    w.u(1).u(kMaps).u(1).u(0);
    for (uint64_t i = 0; i < kMaps; ++i) w.byte(kTypeRef | kSub).u(1).str("m1").str("k" + std::to_string(i)).u(1);
    sibling_maps = w.u(0).take();
  }
  const struct {
    const char* name;
    Bytes update;
    const char* error;
  } cases[] = {
      {"types nested a level deeper than the bound", nested_maps(kMaxTypeDepth + 1), "nests types deeper"},
      {"more structs than the bound", gc_structs, "more structs and values"},
      {"more maps than the bound", sibling_maps, "more structs and values"},
      {"an array value of more elements than the bound",
       one_struct(8, [&](Writer& w) {
         w.u(1).byte(117).u(kOver);
         for (uint64_t i = 0; i < kOver; ++i) w.byte(126);
       }),
       "more structs and values"},
      {"an object value of more keys than the bound",
       one_struct(8, [&](Writer& w) {
         w.u(1).byte(118).u(kOver);
         for (uint64_t i = 0; i < kOver; ++i) w.str("").byte(126);
       }),
       "more structs and values"},
      {"a JSON content of more elements than the bound",
       one_struct(2, [&](Writer& w) {
         w.u(kOver);
         for (uint64_t i = 0; i < kOver; ++i) w.str("1");
       }),
       "more structs and values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(9);
    edit(doc, 0, "kept");
    auto r = doc.apply_update(c.update);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(doc.get_text("content").to_string(), "kept");
    edit(doc, 4, "!");
    EXPECT_EQ(doc.get_text("content").to_string(), "kept!");
    expect_reloads_alike(doc);
  }
}

TEST(YjsHostile, AnObjectValueWithRepeatedKeysKeepsTheFirstPlaceAndTheLastValue) {
  // m1["v"] = {a: 1, b: 2, a: 3, c: 4, b: 5} as written on the wire, with many more keys.
  Writer w;
  w.u(1).u(1).u(1).u(0).byte(8 | kSub).u(1).str("m1").str("v").u(1);
  constexpr int kKeys = 2000;
  w.byte(118).u(5 + kKeys);
  for (auto [k, v] : std::vector<std::pair<const char*, int>>{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}, {"b", 5}}) {
    w.str(k).byte(125).u(static_cast<uint64_t>(v));  // small varints: the value itself
  }
  for (int i = 0; i < kKeys; ++i) w.str("k" + std::to_string(i)).byte(126);
  Doc doc(1);
  ASSERT_TRUE(doc.apply_update(w.u(0).take()).has_value());
  const auto v = doc.get_map("m1").get("v");
  ASSERT_TRUE(v && v->is_object());
  const Any::Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u + kKeys);
  EXPECT_EQ(o[0], (std::pair<std::string, Any>{"a", Any(3)}));
  EXPECT_EQ(o[1], (std::pair<std::string, Any>{"b", Any(5)}));
  EXPECT_EQ(o[2], (std::pair<std::string, Any>{"c", Any(4)}));
  EXPECT_EQ(o.back().first, "k" + std::to_string(kKeys - 1));
}

}  // namespace
}  // namespace tarv::yjs::test

namespace tarv::yjs::test {
namespace {

// One string struct of a run: with an origin and/or right origin, or under a root.
void put_string(Writer& w, std::optional<std::pair<ClientId, Clock>> origin,
                std::optional<std::pair<ClientId, Clock>> right, std::string_view text,
                std::string_view root = "content") {
  w.byte(kString | (origin ? kOrigin : 0) | (right ? kRightOrigin : 0));
  if (origin) w.id(origin->first, origin->second);
  if (right) w.id(right->first, right->second);
  if (!origin && !right) w.u(1).str(root);
  w.str(text);
}

// Client 1's "abc" (1:0..2), m1["k"] = "old" (1:3), m1["t"] = a map holding c = "v" (1:4,
// 1:5), and client 3's "Z" before "abc".
Doc refusal_base() {
  Doc doc(1);
  edit(doc, 0, "abc");
  {
    auto m = doc.get_map("m1");
    auto txn = doc.transact();
    m.set(txn, "k", Any("old"));
    txn.commit();
  }
  // m1["t"] is a nested map; the public interface makes none, so it arrives as an update.
  Writer w;
  w.u(1).u(2).u(1).u(4);
  w.byte(kTypeRef | kSub).u(1).str("m1").str("t").u(1);
  w.byte(8 | kSub).u(0).id(1, 4).str("c").u(1).byte(119).str("v");
  EXPECT_TRUE(doc.apply_update(w.u(0).take()).has_value());
  Doc three(3);
  EXPECT_TRUE(three.apply_update(doc.encode_state_as_update().value()).has_value());
  EXPECT_TRUE(doc.apply_update(edit(three, 0, "Z")).has_value());
  EXPECT_EQ(doc.get_text("content").to_string(), "Zabc");
  return doc;
}

// What a refused update may not change: the encoded state, the state vector, the roots,
// and whether anything waits.
struct Snapshot {
  Bytes state;
  StateVector sv;
  std::vector<std::string> roots;
  bool pending;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const Doc& doc) {
  Snapshot s{doc.encode_state_as_update().value(), doc.state_vector(), {}, doc.has_pending()};
  for (const auto& r : doc.roots()) s.roots.push_back(r.name);
  return s;
}

// Client 2's struct at `clock` whose right origin ("a", 1:0) lies left of its left origin
// ("c", 1:2): refused once the structs before it are in.
void put_misordered(Writer& w) { put_string(w, std::pair{1, 2}, std::pair{1, 0}, "x"); }

TEST(YjsHostile, ARefusedUpdateLeavesTheDocumentAsItWas) {
  // Each update takes effect in part before the struct that is refused.
  struct Case {
    const char* name;
    Bytes update;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  {
    Writer w;  // splits "abc" between a and b, then the refused struct
    w.u(1).u(2).u(2).u(0);
    put_string(w, std::pair{1, 0}, std::pair{1, 1}, "ok");
    put_misordered(w);
    cases.push_back({"an insert that splits a run", w.u(0).take(), ErrorKind::Malformed});
  }
  {
    Writer w;  // m1["k"] replaced (the old value deleted), m1["t"] replaced with its child
    w.u(1).u(3).u(2).u(0);
    w.byte(8 | kSub).u(1).str("m1").str("k").u(1).byte(119).str("new");
    w.byte(8 | kSub).u(1).str("m1").str("t").u(1).byte(126);
    put_misordered(w);
    cases.push_back({"map values replaced, a nested map with them", w.u(0).take(), ErrorKind::Malformed});
  }
  {
    Writer w;  // a new root, a new key, a new client, a new nested map and its child
    w.u(1).u(4).u(2).u(0);
    put_string(w, std::nullopt, std::nullopt, "fresh", "elsewhere");
    w.byte(kTypeRef | kSub).u(1).str("m2").str("fresh key").u(1);
    w.byte(8 | kSub).u(0).id(2, 5).str("inner").u(1).byte(126);
    put_misordered(w);
    cases.push_back({"new roots, keys and types", w.u(0).take(), ErrorKind::Malformed});
  }
  {
    Writer w;  // a text insert, then maps nested one level past the bound
    w.u(1).u(1 + kMaxTypeDepth + 1).u(2).u(0);
    put_string(w, std::pair{1, 2}, std::nullopt, "tail");
    for (uint32_t i = 0; i <= kMaxTypeDepth; ++i) {
      w.byte(kTypeRef | kSub);
      if (i == 0) {
        w.u(1).str("m1");
      } else {
        w.u(0).id(2, 4 + i - 1);
      }
      w.str("k").u(1);
    }
    cases.push_back({"types nested past the bound", w.u(0).take(), ErrorKind::TooLarge});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = refusal_base();
    int events = 0;
    auto sub = doc.get_map("m1").observe([&](const MapEvent&) { ++events; });
    const Snapshot before = snapshot(doc);
    auto r = doc.apply_update(c.update);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << r.error();
    EXPECT_EQ(snapshot(doc), before);
    EXPECT_EQ(events, 0);
    EXPECT_EQ(doc.get_text("content").to_string(), "Zabc");
    EXPECT_EQ(doc.get_map("m1").get("k"), Any("old"));
    // The document goes on: the same insert arrives alone, and a local edit follows it.
    Writer ok;
    ok.u(1).u(1).u(2).u(0);
    put_string(ok, std::pair{1, 0}, std::pair{1, 1}, "ok");
    ASSERT_TRUE(doc.apply_update(ok.u(0).take()).has_value());
    edit(doc, 0, "!");
    EXPECT_EQ(doc.get_text("content").to_string(), "!Zaokbc");
    EXPECT_EQ(events, 0);
    expect_reloads_alike(doc);
  }
}

TEST(YjsHostile, ARefusedUpdateInsideATransactionLeavesItsOwnEditsAndTheirEvents) {
  // m1["k"] set locally, then an update that replaces m1["k"] and m1["t"] (with its child)
  // and is refused: the transaction ends with the local edit alone, as if it came alone.
  const auto local_only = [](bool with_refused) {
    Doc doc = refusal_base();
    std::vector<MapKeyChange> seen;
    auto sub = doc.get_map("m1").observe([&](const MapEvent& e) { seen = e.changes; });
    auto m = doc.get_map("m1");
    auto txn = doc.transact();
    m.set(txn, "k", Any("local"));
    if (with_refused) {
      Writer w;
      w.u(1).u(3).u(2).u(0);
      w.byte(8 | kSub).u(1).str("m1").str("k").u(1).byte(119).str("new");
      w.byte(8 | kSub).u(1).str("m1").str("t").u(1).byte(126);
      put_misordered(w);
      EXPECT_FALSE(txn.apply_update(w.u(0).take()).has_value());
    }
    const Bytes update = txn.commit();
    EXPECT_EQ(doc.get_map("m1").get("k"), Any("local"));
    EXPECT_TRUE(doc.get_map("m1").contains("t"));
    return std::tuple(update, seen.size(), snapshot(doc));
  };
  const auto [alone_update, alone_events, alone_state] = local_only(false);
  const auto [update, events, state] = local_only(true);
  EXPECT_EQ(update, alone_update);
  EXPECT_EQ(events, alone_events);
  EXPECT_EQ(events, 1u);
  EXPECT_EQ(state, alone_state);
}

TEST(YjsHostile, RunsOfCollectedStructsMergedIntoOneHoldNothingForTheRest) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "counts the heap through the address sanitizer's allocator";
#else
  // Each update: a fresh client's run of one-unit GC structs, which the store keeps as one.
  constexpr uint64_t kRun = 100'000;
  const auto run = [](ClientId client) {
    Writer w;
    w.u(1).u(kRun).u(client).u(0);
    for (uint64_t i = 0; i < kRun; ++i) w.byte(0).u(1);
    return w.u(0).take();
  };
  Doc doc(1);
  ASSERT_TRUE(doc.apply_update(run(100)).has_value());
  const size_t after_one = __sanitizer_get_current_allocated_bytes();
  for (ClientId c = 101; c < 104; ++c) ASSERT_TRUE(doc.apply_update(run(c)).has_value());
  const size_t after_four = __sanitizer_get_current_allocated_bytes();
  EXPECT_EQ(doc.state_vector(), (StateVector{{100, kRun}, {101, kRun}, {102, kRun}, {103, kRun}}));
  // An item kept for each would be some 136 bytes a struct, 13 MiB an update.
  EXPECT_LT(after_four, after_one + (4u << 20)) << after_one << " -> " << after_four;
#endif
}

TEST(YjsHostile, EntriesThatAddNothingStillCountAgainstTheBound) {
  constexpr uint64_t kOver = kMaxUpdateWeight + 1;
  Writer clients;  // client entries of no structs each
  clients.u(kOver);
  for (uint64_t i = 0; i < kOver; ++i) clients.u(0).u(100 + i).u(0);
  clients.u(0);
  Writer ds_clients;  // a delete set naming many clients, one range each
  ds_clients.u(0).u(kOver);
  for (uint64_t i = 0; i < kOver; ++i) ds_clients.u(100 + i).u(1).u(0).u(1);
  Writer ranges;  // one client, many ranges
  ranges.u(0).u(1).u(100).u(kOver);
  for (uint64_t i = 0; i < kOver; ++i) ranges.u(2 * i).u(1);
  const struct {
    const char* name;
    Bytes update;
  } cases[] = {
      {"client entries", clients.take()},
      {"clients of a delete set", ds_clients.take()},
      {"ranges of a delete set", ranges.take()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(9);
    edit(doc, 0, "kept");
    const Snapshot before = snapshot(doc);
    auto r = doc.apply_update(c.update);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << r.error();
    EXPECT_EQ(snapshot(doc), before);
  }
  // A peer's state vector is held as a map as well.
  Writer sv;
  sv.u(kOver);
  for (uint64_t i = 0; i < kOver; ++i) sv.u(100 + i).u(1);
  auto r = decode_state_vector(sv.take());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << r.error();
}

TEST(YjsHostile, LengthsAndCountsPastTheEndAreRefusedBeforeTheyAreHeld) {
  const struct {
    const char* name;
    Bytes update;
  } cases[] = {
      {"a string longer than the rest", Writer().u(1).u(1).u(2).u(0).byte(kString).u(1).str("content").u(1u << 30).take()},
      {"a root name longer than the rest", Writer().u(1).u(1).u(2).u(0).byte(kString).u(1).u(1ull << 40).take()},
      {"more structs than bytes", Writer().u(1).u(1ull << 40).u(2).u(0).byte(0).u(1).take()},
      {"more clients than bytes", Writer().u(1ull << 50).u(0).take()},
      {"an array value longer than the rest",
       Writer().u(1).u(1).u(2).u(0).byte(8 | kSub).u(1).str("m1").str("v").u(1).byte(117).u(1u << 31).take()},
      {"binary content longer than the rest",
       Writer().u(1).u(1).u(2).u(0).byte(3 | kSub).u(1).str("m1").str("v").u(1ull << 33).take()},
      {"more deletions than bytes", Writer().u(0).u(1).u(2).u(1ull << 45).take()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(9);
    edit(doc, 0, "kept");
    const Snapshot before = snapshot(doc);
    auto r = doc.apply_update(c.update);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Malformed) << r.error();
    EXPECT_EQ(snapshot(doc), before);
  }
}

TEST(YjsHostile, WhatWaitsForMissingUpdatesIsBounded) {
  // Updates that each wait for a client nobody sends; each is within the bound of one
  // update, together they pass the bound of what may wait.
  constexpr uint64_t kEach = kMaxPendingWeight / 4 + 1;
  const struct {
    const char* name;
    std::function<Bytes(int)> update;
  } cases[] = {
      // A struct after client 9's first, holding an array of kEach values.
      {"structs",
       [](int i) {
         Writer w;
         w.u(1).u(1).u(100 + i).u(0).byte(8 | kOrigin).id(9, 0).u(1).byte(117).u(kEach);
         for (uint64_t k = 0; k < kEach; ++k) w.byte(126);
         return w.u(0).take();
       }},
      {"deletions",
       [](int i) {
         Writer w;
         w.u(0).u(1).u(100 + i).u(kEach);
         for (uint64_t k = 0; k < kEach; ++k) w.u(2 * k).u(1);
         return w.take();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc(1);
    edit(doc, 0, "kept");
    int i = 0;
    for (; i < 3; ++i) ASSERT_TRUE(doc.apply_update(c.update(i)).has_value()) << i;
    EXPECT_TRUE(doc.has_pending());
    const Snapshot before = snapshot(doc);
    auto r = doc.apply_update(c.update(i));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::TooLarge) << r.error();
    EXPECT_EQ(snapshot(doc), before);
    // What waits is still taken in once the missing client arrives.
    Doc nine(9);
    ASSERT_TRUE(doc.apply_update(edit(nine, 0, "n")).has_value());
    edit(doc, 0, "!");
    expect_reloads_alike(doc);
  }
}

}  // namespace
}  // namespace tarv::yjs::test
