// The engine against npm yjs: updates written by yjs applied here, updates written here
// applied by yjs, concurrent edits of both delivered in random orders, merged and diffed by
// either side, with multi-byte text, emoji and surrogate pairs cut in half.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "peer.h"

namespace tarv::yjs::test {
namespace {

constexpr int kCases = 12;

std::vector<Bytes> flatten(const Json& editor_updates) {
  std::vector<Bytes> out;
  for (const auto& list : editor_updates) {
    for (const auto& u : list) out.push_back(unbase64(u.get<std::string>()));
  }
  return out;
}

Json apply_all(const std::vector<Bytes>& updates) {
  Doc doc(424242);
  doc.get_text("content");
  for (const auto& u : updates) {
    auto r = doc.apply_update(u);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  return summary(doc);
}

// Random local edits at UTF-8 positions on character boundaries.
void random_edits(Doc& doc, std::mt19937& rng, int txns, std::vector<Bytes>& updates) {
  static const char* pieces[] = {"a", "xy", "é", "€", "😀", "𝄞", "ß\n", "中"};
  static const char* keys[] = {"k1", "k2", "ключ"};
  auto text = doc.get_text("content");
  for (int t = 0; t < txns; ++t) {
    auto txn = doc.transact();
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) {
      const std::string s = text.to_string();
      auto boundary = [&](size_t p) {
        while (p > 0 && p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        return static_cast<uint32_t>(p);
      };
      const int k = static_cast<int>(rng() % 10);
      if (k < 5 || s.empty()) {
        ASSERT_TRUE(text.insert(txn, boundary(rng() % (s.size() + 1)), pieces[rng() % 8]).has_value());
      } else if (k < 8) {
        const uint32_t from = boundary(rng() % s.size());
        uint32_t to = boundary(std::min<size_t>(s.size(), from + 1 + rng() % 6));
        if (to <= from) to = static_cast<uint32_t>(s.size());
        ASSERT_TRUE(text.remove(txn, from, to - from).has_value());
      } else {
        auto map = doc.get_map(rng() % 2 ? "m1" : "m2");
        const char* key = keys[rng() % 3];
        if (rng() % 5 == 0) {
          map.remove(txn, key);
        } else {
          map.set(txn, key, rng() % 2 ? Any(static_cast<double>(rng() % 100)) : Any(Any::Object{{"v", "ü"}, {"n", nullptr}}));
        }
      }
    }
    Bytes u = txn.commit();
    if (!u.empty()) updates.push_back(std::move(u));
  }
}

// Updates yjs wrote, delivered here in random orders (so many arrive before what they build
// on and wait pending), converge on the state yjs has; merged and diffed forms do too.
TEST(YjsInterop, UpdatesFromYjsInAnyOrderMergedAndDiffed) {
  Json cases = Json::array();
  for (int i = 0; i < kCases; ++i) {
    cases.push_back({{"editors", {{{"client", 10 + i}, {"seed", 100 + i}, {"txns", 8}},
                                  {{"client", 900 + i}, {"seed", 200 + i}, {"txns", 8}},
                                  {{"client", 3}, {"seed", 300 + i}, {"txns", 4}}}}});
  }
  const Json results = run_peer(cases);
  ASSERT_EQ(results.size(), cases.size());
  std::mt19937 rng(7);
  int saw_pending = 0;
  for (const auto& res : results) {
    const Json expected = decoded_state(res["summaries"][0]);
    std::vector<Bytes> updates = flatten(res["editor_updates"]);
    EXPECT_EQ(apply_all(updates), expected) << "in order";

    std::shuffle(updates.begin(), updates.end(), rng);
    Doc doc(5);
    doc.get_text("content");
    for (size_t k = 0; k < updates.size(); ++k) {
      ASSERT_TRUE(doc.apply_update(updates[k]).has_value());
      if (k + 1 < updates.size() && doc.has_pending()) ++saw_pending;
    }
    EXPECT_EQ(summary(doc), expected) << "shuffled";

    auto merged = merge_updates(updates);
    ASSERT_TRUE(merged.has_value()) << merged.error();
    EXPECT_EQ(apply_all({*merged}), expected) << "merged";

    // A document that has seen half of the updates catches up from a diff of the whole.
    const std::vector<Bytes> half(updates.begin(), updates.begin() + static_cast<ptrdiff_t>(updates.size() / 2));
    Doc partial(6);
    partial.get_text("content");
    for (const auto& u : half) ASSERT_TRUE(partial.apply_update(u).has_value());
    const Bytes full = unbase64(res["summaries"][0]["state"].get<std::string>());
    auto diff = diff_update(full, partial.encode_state_vector());
    ASSERT_TRUE(diff.has_value()) << diff.error();
    ASSERT_TRUE(partial.apply_update(*diff).has_value());
    Json caught_up = summary(partial);
    caught_up["pending"] = false;  // leftovers of the half may stay pending; they are contained in the diff
    Json exp = expected;
    exp["pending"] = false;
    EXPECT_EQ(caught_up["text"], exp["text"]);
    EXPECT_EQ(caught_up["maps"], exp["maps"]);
    EXPECT_EQ(caught_up["state_vector"], exp["state_vector"]);

    // The state this engine encodes decodes in yjs to the same document: checked below.
  }
  EXPECT_GT(saw_pending, 0) << "random orders should have made some updates wait";
}

// Updates written here, applied by yjs in random orders and as one merged update, while yjs
// edits the same base concurrently; both sides end in the same state.
TEST(YjsInterop, UpdatesFromHereAppliedByYjsWithConcurrentEdits) {
  std::mt19937 rng(11);
  Json cases = Json::array();
  struct Local {
    Bytes base;
    std::vector<Bytes> ours;
    Bytes merged;
    Bytes state;
  };
  std::vector<Local> locals;
  for (int i = 0; i < kCases; ++i) {
    Local l;
    Doc a(1000 + i);
    std::vector<Bytes> base_updates;
    random_edits(a, rng, 4, base_updates);
    l.base = a.encode_state_as_update().value();
    Doc b(2000 + i);
    ASSERT_TRUE(b.apply_update(l.base).has_value());
    random_edits(a, rng, 6, l.ours);
    random_edits(b, rng, 6, l.ours);
    std::shuffle(l.ours.begin(), l.ours.end(), rng);
    l.merged = merge_updates(l.ours).value();
    Json ours = Json::array();
    for (const auto& u : l.ours) ours.push_back(base64(u));
    cases.push_back({{"base", {base64(l.base)}},
                     {"editors", {{{"client", 3000 + i}, {"seed", 50 + i}, {"txns", 6}}}},
                     {"apply_sets", {ours, Json::array({base64(l.merged)})}},
                     {"merge", ours}});
    locals.push_back(std::move(l));
  }
  const Json results = run_peer(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const Json& res = results[i];
    const Json expected = decoded_state(res["summaries"][0]);
    EXPECT_EQ(decoded_state(res["summaries"][1]), expected) << "yjs applied our merged update";
    EXPECT_FALSE(expected["pending"].get<bool>());

    // Here: base, then yjs's concurrent edits and ours, interleaved at random.
    std::vector<Bytes> all = flatten(res["editor_updates"]);
    all.insert(all.end(), locals[i].ours.begin(), locals[i].ours.end());
    std::shuffle(all.begin(), all.end(), rng);
    Doc doc(77);
    doc.get_text("content");
    ASSERT_TRUE(doc.apply_update(locals[i].base).has_value());
    for (const auto& u : all) ASSERT_TRUE(doc.apply_update(u).has_value());
    EXPECT_EQ(summary(doc), expected);

    // yjs's merge of our updates decodes here to what our own merge gives.
    const Bytes theirs = unbase64(res["merged"].get<std::string>());
    std::vector<Bytes> with_base{locals[i].base, theirs};
    std::vector<Bytes> with_ours{locals[i].base, locals[i].merged};
    EXPECT_EQ(apply_all(with_base), apply_all(with_ours));
  }
}

// The full state this engine encodes (pending parts included) is what yjs reads back.
TEST(YjsInterop, EncodedStateReadsBackInYjs) {
  std::mt19937 rng(23);
  Json cases = Json::array();
  std::vector<Json> expected;
  for (int i = 0; i < kCases; ++i) {
    Doc a(40 + i), b(60 + i);
    std::vector<Bytes> ua, ub;
    random_edits(a, rng, 5, ua);
    ASSERT_TRUE(b.apply_update(a.encode_state_as_update().value()).has_value());
    random_edits(b, rng, 5, ub);
    // A third document receives b's edits without a's: they wait pending in its state.
    Doc c(80 + i);
    c.get_text("content");
    for (const auto& u : ub) ASSERT_TRUE(c.apply_update(u).has_value());
    const Bytes with_pending = c.encode_state_as_update().value();
    for (const auto& u : ua) ASSERT_TRUE(c.apply_update(u).has_value());
    EXPECT_FALSE(c.has_pending());
    expected.push_back(summary(c));
    cases.push_back({{"apply_sets", Json::array({Json::array({base64(with_pending), base64(a.encode_state_as_update().value())})})}});
  }
  const Json results = run_peer(cases);
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(decoded_state(results[i]["summaries"][0]), expected[i]);
  }
}

// yjs replaces the halves of a surrogate pair it cuts with U+FFFD; so must this engine, when
// the cut comes in an update (an insert or a deletion inside the pair).
TEST(YjsInterop, HalfASurrogatePairBecomesReplacementCharacter) {
  Doc doc(1);
  Bytes base;
  {
    auto txn = doc.transact();
    ASSERT_TRUE(doc.get_text("content").insert(txn, 0, "a😀b").has_value());
    base = txn.commit();
  }
  // Here: remove UTF-16 unit 1 only (half the pair), as a yjs peer may.
  Doc other(2);
  ASSERT_TRUE(other.apply_update(doc.encode_state_as_update().value()).has_value());
  Bytes cut;
  {
    auto txn = other.transact();
    ASSERT_TRUE(other.get_text("content").remove(txn, 1, 1, OffsetKind::Utf16).has_value());
    cut = txn.commit();
  }
  EXPECT_EQ(other.get_text("content").to_string(), "a\xEF\xBF\xBD" "b");
  ASSERT_TRUE(doc.apply_update(cut).has_value());
  EXPECT_EQ(doc.get_text("content").to_string(), "a\xEF\xBF\xBD" "b");
  const Json res = run_peer(Json::array({{{"base", {base64(base)}}, {"apply_sets", Json::array({Json::array({base64(cut)})})}}}));
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0]["summaries"][0]["text"], "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decoded_state(res[0]["summaries"][0]), summary(doc));
}

// A deep chain of maps and a text of many runs that yjs wrote load here whole, and the state
// this engine then writes reads back in yjs as the same document.
TEST(YjsInterop, LargeHonestDocumentsFromYjsLoadWithinTheBounds) {
  const std::filesystem::path interop = ::tarv::test::source_dir() / "tests" / "interop";
  if (!std::filesystem::exists(interop / "node_modules" / "yjs")) GTEST_SKIP() << "npm yjs is not installed: run ./scripts/setup";
  tarv::test::TempDir dir;
  const std::string args = " 2000 200000";
  const auto node = [&](const std::string& mode, const std::string& in, const std::string& out) {
    const std::string cmd = "cd '" + interop.string() + "' && node large_doc.mjs " + mode + args + " < '" +
                            (dir.path() / in).string() + "' > '" + (dir.path() / out).string() + "'";
    return std::system(cmd.c_str()) == 0;
  };
  tarv::test::write_file(dir.path() / "none", "");
  ASSERT_TRUE(node("make", "none", "made")) << "node large_doc.mjs failed (is node on PATH?)";
  Doc doc(77);
  auto r = doc.apply_update(unbase64(tarv::test::read_file(dir.path() / "made")));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(doc.get_text("content").length(OffsetKind::Utf16), 200000u);
  EXPECT_FALSE(doc.has_pending());
  auto state = doc.encode_state_as_update();
  ASSERT_TRUE(state.has_value());
  tarv::test::write_file(dir.path() / "ours", base64(*state));
  ASSERT_TRUE(node("check", "ours", "checked"));
  EXPECT_EQ(tarv::test::read_file(dir.path() / "checked"), "ok");
}

// A large board of 100,000 keys, overwritten and deleted in part, with a text of many edits,
// as yjs writes it: its session's updates one by one, all of them merged into one, and its
// final state each give the same map and text here.
TEST(YjsInterop, ALargeBoardSessionFromYjsAppliesWithinTheBounds) {
  const std::filesystem::path interop = ::tarv::test::source_dir() / "tests" / "interop";
  if (!std::filesystem::exists(interop / "node_modules" / "yjs")) GTEST_SKIP() << "npm yjs is not installed: run ./scripts/setup";
  tarv::test::TempDir dir;
  const std::string cmd = "cd '" + interop.string() + "' && node large_doc.mjs board 100000 > '" +
                          (dir.path() / "session").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "node large_doc.mjs failed (is node on PATH?)";
  std::vector<std::string> lines;
  {
    std::istringstream in(tarv::test::read_file(dir.path() / "session"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 3u);
  const Json expected = Json::parse(lines.back());
  std::vector<Bytes> updates;
  for (size_t i = 0; i + 2 < lines.size(); ++i) updates.push_back(unbase64(lines[i]));
  auto merged = merge_updates(updates);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  const auto check = [&](Doc& doc) {
    EXPECT_FALSE(doc.has_pending());
    EXPECT_EQ(doc.get_text("content").to_string(), expected["text"].get<std::string>());
    Json board = Json::object();
    for (const auto& [k, v] : doc.get_map("board").entries()) board[k] = to_json(v);
    EXPECT_EQ(board, expected["board"]);
  };
  {
    SCOPED_TRACE("one by one");
    Doc doc(78);
    for (const Bytes& u : updates) ASSERT_TRUE(doc.apply_update(u).has_value());
    check(doc);
  }
  const std::pair<const char*, Bytes> whole[] = {{"merged", *merged}, {"final state", unbase64(lines[lines.size() - 2])}};
  for (const auto& [name, bytes] : whole) {
    SCOPED_TRACE(name);
    Doc doc(79);
    auto r = doc.apply_update(bytes);
    ASSERT_TRUE(r.has_value()) << r.error();
    check(doc);
  }
}

}  // namespace
}  // namespace tarv::yjs::test
