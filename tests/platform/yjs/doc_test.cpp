// The engine on its own: byte offsets, transactions and their updates, map values and
// events, pending updates, garbage collection and malformed input.
#include <gtest/gtest.h>

#include "platform/yjs/doc.h"

namespace tarv::yjs {
namespace {

// Replaces del bytes at index with ins in one transaction and returns the update that commit
// yields. The removal goes first so that both steps can use the same index.
Bytes edit(Doc& doc, uint32_t index, uint32_t del, std::string_view ins) {
  auto text = doc.get_text("content");
  auto txn = doc.transact();
  if (del > 0) {
    EXPECT_TRUE(text.remove(txn, index, del).has_value());
  }
  if (!ins.empty()) {
    EXPECT_TRUE(text.insert(txn, index, ins).has_value());
  }
  return txn.commit();
}

std::string text_of(Doc& doc) { return doc.get_text("content").to_string(); }

TEST(YjsText, PositionsCountUtf8BytesAndLengthsUtf16Units) {
  Doc doc(1);
  edit(doc, 0, 0, "\xC3\xA9!");  // é!
  // é takes two bytes, so offset 2 is the place between it and the exclamation mark.
  edit(doc, 2, 0, "?");
  EXPECT_EQ(text_of(doc), "\xC3\xA9?!");
  auto text = doc.get_text("content");
  EXPECT_EQ(text.length(), 4u);
  EXPECT_EQ(text.length(OffsetKind::Utf16), 3u);
  edit(doc, 0, 0, "\xF0\x9F\x98\x80");  // one emoji: 4 bytes, 2 units, 2 clocks
  // Clocks advance by UTF-16 units, not bytes: 2 for "é!", 1 for "?" and 2 for the emoji.
  EXPECT_EQ(doc.state_vector().at(1), 2u + 1u + 2u);
  // The text is now 8 bytes long: the emoji at 0 to 3, é at 4 and 5, then ? and !. Each edit below
  // either cuts into a character or reaches byte 9.
  auto txn = doc.transact();
  EXPECT_FALSE(text.insert(txn, 1, "x").has_value()) << "inside the emoji";
  EXPECT_FALSE(text.insert(txn, 9, "x").has_value()) << "beyond the end";
  EXPECT_FALSE(text.remove(txn, 7, 2).has_value()) << "beyond the end";
  EXPECT_FALSE(text.remove(txn, 5, 1).has_value()) << "half of the é";
  EXPECT_TRUE(txn.commit().empty()) << "failed edits change nothing";
  EXPECT_EQ(text_of(doc), "\xF0\x9F\x98\x80\xC3\xA9?!");
}

TEST(YjsText, SplitsNearEitherEndOfALongRunKeepBothSides) {
  // A long run split close to its start hands its buffer to the right side; close to its
  // end the tail is copied. Either way both halves, the peer's copy and a reload agree.
  std::string model(20000, 'a');
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 26);
  // Two letters give way to one character of two bytes: the length stays 20000 bytes but loses a
  // UTF-16 unit, so byte and unit offsets differ from here on.
  model.replace(100, 2, "\xC3\xA9");  // one multi-byte character early in the run
  Doc doc(1), peer(2);
  ASSERT_TRUE(peer.apply_update(edit(doc, 0, 0, model)).has_value());
  struct Cut { uint32_t at, del; std::string_view ins; };
  // Each offset refers to the text left by the cuts before it. The é starts at 100, moves to 98
  // after the first cut and to 101 after the third, so the fourth removes it whole together with
  // one letter. Shifting any cut could make a later one split a character and fail.
  for (Cut c : {Cut{3, 2, ""}, Cut{19990, 4, "zz"}, Cut{50, 1, "\xF0\x9F\x98\x80"}, Cut{101, 3, ""}, Cut{1, 0, "q"}}) {
    ASSERT_TRUE(peer.apply_update(edit(doc, c.at, c.del, c.ins)).has_value()) << "edit at " << c.at;
    // std::string counts bytes as the document does, so the model takes the same offsets
    // unchanged.
    model.replace(c.at, c.del, c.ins);
    ASSERT_EQ(text_of(doc), model);
  }
  EXPECT_EQ(text_of(peer), model);
  // An empty state vector claims to know nothing, so the update holds the whole document.
  Doc reloaded(3);
  ASSERT_TRUE(reloaded.apply_update(doc.encode_state_as_update(StateVector{})).has_value());
  EXPECT_EQ(text_of(reloaded), model);
}

TEST(YjsText, OneTransactionIsOneUpdateOfExactlyItsChange) {
  Doc a(1), b(2);
  const Bytes first = edit(a, 0, 0, "abc");
  ASSERT_TRUE(b.apply_update(first).has_value());
  const Bytes change = edit(a, 1, 1, "x");
  EXPECT_EQ(text_of(a), "axc");
  ASSERT_TRUE(b.apply_update(change).has_value());
  EXPECT_EQ(text_of(b), "axc");
  // Equal state vectors show that b has seen all of a's clocks, not merely that the texts look
  // alike.
  EXPECT_EQ(a.encode_state_vector(), b.encode_state_vector());
  // Nothing changed: no update; an update applied twice changes nothing the second time.
  auto txn = a.transact();
  EXPECT_TRUE(txn.commit().empty());
  // The update is applied inside an explicit transaction so that its commit can show whether
  // anything changed.
  auto again = b.transact();
  ASSERT_TRUE(again.apply_update(change).has_value());
  EXPECT_TRUE(again.commit().empty());
}

TEST(YjsText, DeletedContentIsCollected) {
  Doc doc(1);
  const std::string secret = "a rather long secret paragraph that gets deleted";
  edit(doc, 0, 0, "keep " + secret);
  // "keep " is 5 bytes long, so this removes exactly the secret.
  edit(doc, 5, static_cast<uint32_t>(secret.size()), "");
  const Bytes state = doc.encode_state_as_update().value();
  // Searches the raw encoded bytes, since to_string would hide deleted text even if it were still
  // stored.
  EXPECT_EQ(std::string(state.begin(), state.end()).find("secret"), std::string::npos);
  Doc copy(2);
  ASSERT_TRUE(copy.apply_update(state).has_value());
  EXPECT_EQ(text_of(copy), "keep ");

  // The counterpart without collection keeps the deleted text, which also proves that the search
  // above could have found it.
  Doc no_gc(3, /*gc=*/false);
  edit(no_gc, 0, 0, secret);
  edit(no_gc, 0, static_cast<uint32_t>(secret.size()), "");
  const Bytes kept = no_gc.encode_state_as_update().value();
  EXPECT_NE(std::string(kept.begin(), kept.end()).find("secret"), std::string::npos);
}

TEST(YjsMap, ValuesOfEveryAnyKindTravelInUpdates) {
  // The numbers differ in how they can be stored: 1099511627776 is 2^40 and passes 32 bits, 1.5 is
  // exact in single precision and 0.1 is not. A big integer is made by its own function, apart
  // from the plain -42.
  const std::vector<std::pair<std::string, Any>> values = {
      {"null", Any(nullptr)},
      {"true", Any(true)},
      {"int", Any(-42)},
      {"big", Any(1099511627776.0)},
      {"float", Any(0.1)},
      {"f32", Any(1.5)},
      {"string", Any("h\xC3\xA9llo")},
      {"bytes", Any(Bytes{0, 1, 255})},
      {"array", Any(Any::Array{Any(1), Any("two"), Any(Any::Array{})})},
      {"object", Any(Any::Object{{"z", Any(1)}, {"a", Any(Any::Object{{"n", Any(nullptr)}})}})},
      {"bigint", Any::big_int(-5)},
  };
  Doc a(1);
  auto m = a.get_map("board");
  Bytes update;
  {
    auto txn = a.transact();
    for (const auto& [k, v] : values) m.set(txn, k, v);
    update = txn.commit();
  }
  Doc b(2);
  ASSERT_TRUE(b.apply_update(update).has_value());
  auto mb = b.get_map("board");
  EXPECT_EQ(mb.size(), values.size());
  for (const auto& [k, v] : values) {
    ASSERT_TRUE(mb.get(k).has_value()) << k;
    EXPECT_EQ(*mb.get(k), v) << k;
  }
  auto entries = mb.entries();
  // The values were set in another order, so the sorting is done by the map and not by this test.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.first < y.first; }));
  {
    auto txn = b.transact();
    // remove tells whether the key was there, so a missing key gives false and is no error.
    EXPECT_TRUE(mb.remove(txn, "int"));
    EXPECT_FALSE(mb.remove(txn, "missing"));
    mb.set(txn, "string", Any("new"));
  }
  EXPECT_FALSE(mb.contains("int"));
  EXPECT_EQ(mb.get("string")->as_string(), "new");
}

TEST(YjsMap, ObserversSeeChangedKeysWithOldAndNewValues) {
  Doc a(1), b(2);
  auto ma = a.get_map("board");
  auto mb = b.get_map("board");
  std::vector<MapEvent> seen;
  auto sub = mb.observe([&](const MapEvent& e) { seen.push_back(e); });
  // Sends b only what its state vector lacks. Each call is one applied update, so the changes of
  // one transaction on a reach the observer as one event.
  auto sync = [&] { ASSERT_TRUE(b.apply_update(a.encode_state_as_update(b.encode_state_vector()).value()).has_value()); };
  {
    // There is no commit call: leaving the scope ends the transaction, and sync has to come after
    // that.
    auto txn = a.transact();
    ma.set(txn, "x", Any("1"));
    ma.set(txn, "y", Any("2"));
  }
  sync();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].changes.size(), 2u);
  EXPECT_EQ(seen[0].changes[0].key, "x");
  EXPECT_EQ(seen[0].changes[0].action, MapKeyChange::Action::Add);
  EXPECT_EQ(seen[0].changes[0].new_value, Any("1"));
  {
    auto txn = a.transact();
    ma.set(txn, "x", Any("3"));
    ma.remove(txn, "y");
  }
  sync();
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].changes.size(), 2u);
  EXPECT_EQ(seen[1].changes[0].action, MapKeyChange::Action::Update);
  EXPECT_EQ(seen[1].changes[0].old_value, Any("1"));
  EXPECT_EQ(seen[1].changes[0].new_value, Any("3"));
  EXPECT_EQ(seen[1].changes[1].action, MapKeyChange::Action::Delete);
  EXPECT_EQ(seen[1].changes[1].old_value, Any("2"));
  // Local changes are reported too; a key set and removed in one transaction is not.
  {
    // tmp is absent both before and after the transaction, so only x, going from 3 to 4, appears
    // in the event.
    auto txn = b.transact();
    mb.set(txn, "tmp", Any(1));
    mb.remove(txn, "tmp");
    mb.set(txn, "x", Any("4"));
  }
  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[2].changes.size(), 1u);
  EXPECT_EQ(seen[2].changes[0].old_value, Any("3"));
  // Dropping the subscription ends the reports, so the next edit leaves the count at 3.
  sub.reset();
  {
    auto txn = b.transact();
    mb.set(txn, "x", Any("5"));
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST(YjsPending, OutOfOrderUpdatesWaitAndResolve) {
  Doc a(1);
  const Bytes u1 = edit(a, 0, 0, "hello");
  const Bytes u2 = edit(a, 5, 0, " world");
  const Bytes u3 = edit(a, 0, 1, "H");
  Doc b(2);
  // "hello" has clocks 0 to 4, " world" 5 to 10 and the H clock 11. With u3 and u2 but not u1, b
  // lacks everything from clock 0 on, so it must hold both back and show no text.
  ASSERT_TRUE(b.apply_update(u3).has_value());
  ASSERT_TRUE(b.apply_update(u2).has_value());
  EXPECT_TRUE(b.has_pending());
  EXPECT_EQ(text_of(b), "");
  // The pending parts are part of the encoded state, so a copy keeps them.
  Doc c(3);
  ASSERT_TRUE(c.apply_update(b.encode_state_as_update().value()).has_value());
  EXPECT_TRUE(c.has_pending());
  // The one missing update releases both waiting ones, with no need to send them again.
  ASSERT_TRUE(b.apply_update(u1).has_value());
  EXPECT_FALSE(b.has_pending());
  EXPECT_EQ(text_of(b), "Hello world");
  ASSERT_TRUE(c.apply_update(u1).has_value());
  EXPECT_FALSE(c.has_pending());
  EXPECT_EQ(text_of(c), "Hello world");
}

TEST(YjsPending, DeletionsOfUnseenItemsWait) {
  Doc a(1), b(2);
  const Bytes ins = edit(a, 0, 0, "abc");
  // This update inserts nothing and only deletes the b, so what has to wait is a deletion whose
  // target is still unknown.
  const Bytes del = edit(a, 1, 1, "");
  ASSERT_TRUE(b.apply_update(del).has_value());
  EXPECT_TRUE(b.has_pending());
  ASSERT_TRUE(b.apply_update(ins).has_value());
  EXPECT_FALSE(b.has_pending());
  EXPECT_EQ(text_of(b), "ac");
}

TEST(YjsUpdates, StateVectorsRoundTripAndDiffsCarryOnlyTheMissingPart) {
  Doc a(7), b(2);
  edit(a, 0, 0, "0123456789");
  ASSERT_TRUE(b.apply_update(a.encode_state_as_update().value()).has_value());
  edit(a, 10, 0, "!");
  const StateVector sv = b.state_vector();
  EXPECT_EQ(decode_state_vector(encode_state_vector(sv)).value(), sv);
  const Bytes full = a.encode_state_as_update().value();
  const Bytes diff = diff_update(full, b.encode_state_vector()).value();
  EXPECT_LT(diff.size(), full.size());
  // diff_update works on encoded bytes without a document, yet must give byte for byte what a
  // itself encodes for the same state vector.
  EXPECT_EQ(diff, a.encode_state_as_update(b.encode_state_vector()).value());
  ASSERT_TRUE(b.apply_update(diff).has_value());
  EXPECT_EQ(text_of(b), "0123456789!");
  auto u = Update::decode(diff).value();
  // b already has the ten digits, clocks 0 to 9 of client 7, so the diff covers clock 10 alone;
  // the end of the range is exclusive.
  EXPECT_EQ(u.client_ranges().at(7), (std::pair<Clock, Clock>{10, 11}));
}

// A deleted-content item is deleted on arrival even when no deletion covers it, so the
// state's own delete set names it.
TEST(YjsUpdates, DeletedContentArrivesDeleted) {
  const Bytes update = {1, 1, 5, 0, 0x01, 1, 7, 'c', 'o', 'n', 't', 'e', 'n', 't', 3, 0};
  Doc doc(1);
  ASSERT_TRUE(doc.apply_update(update).has_value());
  // Deleted content still takes up its clocks, so the state vector moves on although no text
  // appears.
  EXPECT_EQ(doc.state_vector().at(5), 3u);
  const Bytes state = doc.encode_state_as_update().value();
  const Bytes ds_tail = {1, 5, 1, 0, 3};
  // Without this check a shorter state would put the start of the comparison below before its
  // first byte.
  ASSERT_GE(state.size(), ds_tail.size());
  EXPECT_TRUE(std::equal(ds_tail.begin(), ds_tail.end(), state.end() - static_cast<ptrdiff_t>(ds_tail.size())));
}

// Malformed input is an error value (or a harmless update), never a crash or a hang; an
// error leaves the document as it was.
TEST(YjsUpdates, MalformedInputIsRefused) {
  Doc src(3);
  edit(src, 0, 0, "h\xC3\xA9llo");
  {
    auto txn = src.transact();
    src.get_map("m").set(txn, "k", Any(Any::Object{{"a", Any(Any::Array{Any(1)})}}));
  }
  const Bytes good = src.encode_state_as_update().value();
  struct Case {
    std::string name;
    Bytes bytes;
    // False where either outcome is allowed: a shortened or altered update may still happen to be
    // well formed.
    bool must_fail;
  };
  std::vector<Case> cases = {
      {"empty", {}, true},
      {"one byte", {1}, true},
      {"huge struct count", {0xff, 0xff, 0xff, 0xff, 0x0f, 1, 0, 0}, true},
      {"huge string length", {1, 1, 5, 0, 4, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 'a'}, true},
      {"unknown content kind", {1, 1, 5, 0, 0x0c, 1, 1, 'c', 0, 0}, true},
      {"varint without end", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, true},
      {"clock overflow", {1, 1, 5, 0xff, 0xff, 0xff, 0xff, 0x0f, 0, 5, 0}, true},
      {"refers to its own future", {1, 1, 5, 0, 0x84, 5, 9, 1, 'a', 0}, true},
      {"zero length", {1, 1, 5, 0, 0, 0, 0}, true},
  };
  Bytes deep = {1, 1, 5, 0, 8, 1, 1, 'm', 1};
  // The depth is meant to be refused by a limit; a decoder that recursed at each level without one
  // could run out of stack.
  for (int i = 0; i < 5000; ++i) deep.push_back(117), deep.push_back(1);
  cases.push_back({"deeply nested value", deep, true});
  // Stops before the full size, so each of these is a proper prefix of the good update.
  for (size_t n = 0; n < good.size(); ++n) {
    cases.push_back({"truncated to " + std::to_string(n), Bytes(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)), false});
  }
  for (size_t i = 0; i < good.size(); ++i) {
    Bytes b = good;
    // XOR with a constant other than 0 changes the byte whatever it was, so no case repeats the
    // good update.
    b[i] ^= 0xA5;
    cases.push_back({"flipped byte " + std::to_string(i), b, false});
  }
  for (const auto& c : cases) {
    // Each case gets a fresh document with some text in it, so damage from one input cannot hide
    // in the next and a lost state would be noticed.
    Doc doc(9);
    edit(doc, 0, 0, "base");
    const Bytes before = doc.encode_state_as_update().value();
    auto decoded = Update::decode(c.bytes);
    auto applied = doc.apply_update(c.bytes);
    if (c.must_fail) {
      EXPECT_FALSE(decoded.has_value()) << c.name;
      EXPECT_FALSE(applied.has_value()) << c.name;
    }
    // The state must stay the same only when decoding fails; an altered update that still decodes
    // may rightly change the document.
    if (!decoded) {
      EXPECT_EQ(doc.encode_state_as_update().value(), before) << c.name;
    }
    (void)doc.encode_state_as_update();
    (void)merge_updates(std::vector<Bytes>{c.bytes, good});
    (void)diff_update(c.bytes, Bytes{0});
  }
  // State vectors are checked as input too, both alone and as the second argument beside a good
  // update.
  EXPECT_FALSE(decode_state_vector(Bytes{5, 1}).has_value());
  EXPECT_FALSE(diff_update(good, Bytes{0x80}).has_value());
}

}  // namespace
}  // namespace tarv::yjs
