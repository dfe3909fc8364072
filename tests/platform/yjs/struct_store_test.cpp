// The chunked per-client struct list and the look-up by clock, against a plain vector
// kept alongside; and text edits at cached positions against a plain string.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "platform/yjs/doc.h"
#include "platform/yjs/internal.h"

namespace tarv::yjs {
namespace {

// Structs as the engine keeps them: contiguous clocks, split and merged in place.
class StructListModel {
 public:
  explicit StructListModel(size_t n) {
    Clock clock = 0;
    for (size_t i = 0; i < n; ++i) {
      Item* it = make(clock, 1 + static_cast<uint32_t>(i % 3));
      list_.push_back(it);
      model_.push_back(it);
      clock += it->length;
    }
  }

  // Splits the struct at `i` in two, as a split of a run does.
  void split(size_t i) {
    Item* left = model_[i];
    if (left->length < 2) return;
    const uint32_t diff = left->length / 2;
    Item* right = make(left->id.clock + diff, left->length - diff);
    left->length = diff;
    list_.insert(i + 1, right);
    model_.insert(model_.begin() + static_cast<ptrdiff_t>(i) + 1, right);
  }

  // Merges the `count` structs after `i` into it.
  void merge(size_t i, size_t count) {
    count = std::min(count, model_.size() - i - 1);
    for (size_t k = 1; k <= count; ++k) model_[i]->length += model_[i + k]->length;
    list_.erase(i + 1, i + 1 + count);
    model_.erase(model_.begin() + static_cast<ptrdiff_t>(i) + 1, model_.begin() + static_cast<ptrdiff_t>(i + 1 + count));
  }

  void append(uint32_t length) {
    const Item* last = model_.back();
    Item* it = make(last->id.clock + last->length, length);
    list_.push_back(it);
    model_.push_back(it);
  }

  ptrdiff_t expected_index(Clock clock) const {
    for (size_t i = 0; i < model_.size(); ++i) {
      if (model_[i]->id.clock <= clock && clock < model_[i]->id.clock + model_[i]->length) return static_cast<ptrdiff_t>(i);
    }
    return -1;
  }

  Clock end() const { return model_.back()->id.clock + model_.back()->length; }
  const ClientStructs& list() const { return list_; }
  const std::vector<Item*>& model() const { return model_; }

 private:
  Item* make(Clock clock, uint32_t length) {
    Item& it = items_.emplace_back();
    it.id = {1, clock};
    it.length = length;
    return &it;
  }

  std::deque<Item> items_;
  ClientStructs list_;
  std::vector<Item*> model_;
};

TEST(YjsStructList, SplitsMergesAndLookUpsAgreeWithAPlainVector) {
  StructListModel s(1500);  // several chunks
  const StructStore store;  // keeps where the last look-up ended
  std::mt19937 rng(7);
  for (int step = 0; step < 3000; ++step) {
    const size_t n = s.model().size();
    const size_t i = rng() % n;
    switch (rng() % 4) {
      case 0:
      case 1:
        s.split(i);
        break;
      case 2:
        if (i + 1 < n) s.merge(i, 1 + rng() % 700);  // sometimes across chunk ends
        break;
      default:
        s.append(1 + rng() % 4);
        break;
    }
    ASSERT_EQ(s.list().size(), s.model().size());
    for (int probe = 0; probe < 4; ++probe) {
      const auto clock = static_cast<Clock>(rng() % (s.end() + 2));
      ASSERT_EQ(store.find_index(s.list(), clock), s.expected_index(clock)) << "step " << step << " clock " << clock;
    }
    if (step % 250 == 0) {
      for (size_t k = 0; k < s.model().size(); ++k) ASSERT_EQ(s.list()[k], s.model()[k]) << "step " << step << " index " << k;
    }
  }
  ASSERT_EQ(s.list().front(), s.model().front());
  ASSERT_EQ(s.list().back(), s.model().back());
}

TEST(YjsStructList, EmptiedToOneStructAndGrownAgain) {
  StructListModel s(1200);
  const StructStore store;
  s.merge(0, 1199);
  ASSERT_EQ(s.list().size(), 1u);
  EXPECT_EQ(store.find_index(s.list(), s.end() - 1), 0);
  for (int k = 0; k < 1100; ++k) s.append(2);
  for (size_t k = 0; k < s.model().size(); k += 97) ASSERT_EQ(s.list()[k], s.model()[k]);
  EXPECT_EQ(store.find_index(s.list(), s.end()), -1);
  EXPECT_EQ(store.find_index(s.list(), s.end() - 1), static_cast<ptrdiff_t>(s.model().size()) - 1);
}

// Random edits in byte positions of multi-byte text, several to a transaction, so that
// cached positions are moved by inserts, deletions and merges of runs at commit.
TEST(YjsText, RandomEditsAtBytePositionsMatchAPlainString) {
  const std::vector<std::string> pieces = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "xyz"};
  Doc doc(1);
  Doc peer(2);
  auto text = doc.get_text("content");
  std::string model;
  std::mt19937 rng(11);
  auto boundary = [&](size_t at) {
    while (at > 0 && at < model.size() && (static_cast<uint8_t>(model[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  size_t cursor = 0;
  for (int t = 0; t < 400; ++t) {
    auto txn = doc.transact();
    for (int e = 0; e < 1 + static_cast<int>(rng() % 4); ++e) {
      // Edits cluster around a moving cursor, as typing does, with jumps now and then.
      cursor = rng() % 8 == 0 ? rng() % (model.size() + 1) : cursor + rng() % 5;
      const size_t at = boundary(std::min(cursor, model.size()));
      if (!model.empty() && rng() % 3 == 0) {
        size_t end = boundary(std::min(model.size(), at + 1 + rng() % 6));
        if (end == at) end = std::min(model.size(), at + 4);
        end = boundary(end);
        if (end <= at) continue;
        ASSERT_TRUE(text.remove(txn, static_cast<uint32_t>(at), static_cast<uint32_t>(end - at)).has_value());
        model.erase(at, end - at);
      } else {
        const std::string& p = pieces[rng() % pieces.size()];
        ASSERT_TRUE(text.insert(txn, static_cast<uint32_t>(at), p).has_value());
        model.insert(at, p);
      }
    }
    const Bytes update = txn.commit();
    ASSERT_EQ(text.to_string(), model) << "transaction " << t;
    if (!update.empty()) {
      ASSERT_TRUE(peer.apply_update(update).has_value()) << "transaction " << t;
    }
  }
  EXPECT_EQ(peer.get_text("content").to_string(), model);
  EXPECT_EQ(text.length(), model.size());
}

}  // namespace
}  // namespace tarv::yjs
