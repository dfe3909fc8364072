// The struct store: each client's structs in clock order, found by clock, and the splitting
// of an item so that a given clock starts or ends a struct.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

Item* DocImpl::split(Item* left, uint32_t diff) {
  Undo step{.kind = Undo::Split, .item = left};
  if (journal && left->content.ref == kString && left->content.str.size() != left->length) {
    // A cut through a surrogate pair replaces its character: kept to be put back.
    bool pair = false;
    const size_t at = wire::byte_offset_of_utf16(left->content.str, diff, &pair);
    if (pair) std::memcpy(step.pair, left->content.str.data() + at, 4);
  }
  Item* r = pool.make();
  r->id = {left->id.client, left->id.clock + diff};
  r->length = left->length - diff;
  r->flags = (left->flags & (kFlagDeleted | kFlagKeep | kFlagHasRightOrigin)) | kFlagHasOrigin;
  r->origin = {left->id.client, left->id.clock + diff - 1};
  r->right_origin = left->right_origin;
  r->left = left;
  r->right = left->right;
  r->parent = left->parent;
  r->parent_sub = left->parent_sub;
  const size_t bytes_before = left->content.str.size();
  r->content = left->content.splice(diff, left->length);
  if (const size_t bytes = left->content.str.size() + r->content.str.size(); bytes != bytes_before) {
    // A cut through a surrogate pair leaves U+FFFD on both sides: the same UTF-16 length,
    // two more UTF-8 bytes, and byte positions after it move.
    Type* p = left->parent;
    if (p && !left->parent_sub && !left->deleted() && left->countable()) {
      p->len8 += static_cast<uint32_t>(bytes - bytes_before);
      step.extra_bytes = static_cast<uint32_t>(bytes - bytes_before);
      clear_markers(p);
    }
  }
  step.other = r;
  journal_step(step);
  left->right = r;
  if (r->right) r->right->left = r;
  txn->merge_structs.push_back(r->id);
  if (r->parent_sub && !r->right) r->parent->map[*r->parent_sub] = r;
  left->length = diff;
  return r;
}

Item* DocImpl::clean_start(Id id) {
  ClientStructs* found = store.find_client(id.client);
  if (!found) return nullptr;
  ClientStructs& v = *found;
  const ptrdiff_t i = store.find_index(v, id.clock);
  if (i < 0) return nullptr;
  Item* s = v[static_cast<size_t>(i)];
  if (s->id.clock < id.clock && !s->is_gc()) {
    Item* r = split(s, id.clock - s->id.clock);
    v.insert(static_cast<size_t>(i) + 1, r);
    return r;
  }
  return s;
}

Item* DocImpl::clean_end(Id id) {
  ClientStructs* found = store.find_client(id.client);
  if (!found) return nullptr;
  ClientStructs& v = *found;
  const ptrdiff_t i = store.find_index(v, id.clock);
  if (i < 0) return nullptr;
  Item* s = v[static_cast<size_t>(i)];
  if (id.clock != s->id.clock + s->length - 1 && !s->is_gc()) {
    Item* r = split(s, id.clock - s->id.clock + 1);
    v.insert(static_cast<size_t>(i) + 1, r);
  }
  return s;
}

size_t ClientStructs::chunk_of(size_t i) const {
  const size_t n = chunks_.size();
  size_t c = last_chunk_ < n ? last_chunk_ : n - 1;
  if (offsets_[c] <= i && (c + 1 == n || i < offsets_[c + 1])) return c;
  if (c + 1 < n && offsets_[c + 1] <= i && (c + 2 == n || i < offsets_[c + 2])) return last_chunk_ = c + 1;
  if (c > 0 && offsets_[c - 1] <= i && i < offsets_[c]) return last_chunk_ = c - 1;
  c = static_cast<size_t>(std::upper_bound(offsets_.begin(), offsets_.end(), i) - offsets_.begin()) - 1;
  return last_chunk_ = c;
}

void ClientStructs::split_chunk(size_t c) {
  Chunk right;
  Chunk& left = chunks_[c];
  const size_t half = left.items.size() / 2;
  right.items.assign(left.items.begin() + static_cast<ptrdiff_t>(half), left.items.end());
  right.starts.assign(left.starts.begin() + static_cast<ptrdiff_t>(half), left.starts.end());
  left.items.resize(half);
  left.starts.resize(half);
  const Clock first = right.starts.front();
  chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c) + 1, std::move(right));
  offsets_.insert(offsets_.begin() + static_cast<ptrdiff_t>(c) + 1, offsets_[c] + half);
  firsts_.insert(firsts_.begin() + static_cast<ptrdiff_t>(c) + 1, first);
}

void ClientStructs::insert(size_t pos, Item* p) {
  // Appending to a full last chunk starts a new one: a loaded document fills its chunks.
  // The first chunk grows as it fills: most documents hold a few structs per client, and
  // a space loads one document per file.
  if (chunks_.empty() || (pos == size_ && chunks_.back().items.size() >= kChunk)) {
    Chunk& fresh = chunks_.emplace_back();
    if (chunks_.size() > 1) {
      fresh.items.reserve(kChunk);
      fresh.starts.reserve(kChunk);
    }
    offsets_.push_back(size_);
    firsts_.push_back(p->id.clock);
  }
  // An index one past a chunk's end goes to that chunk, so that appending fills the last.
  size_t c = pos == size_ ? chunks_.size() - 1 : chunk_of(pos);
  if (pos != size_ && c > 0 && pos == offsets_[c]) c -= 1;
  Chunk& ch = chunks_[c];
  const size_t at = pos - offsets_[c];
  ch.items.insert(ch.items.begin() + static_cast<ptrdiff_t>(at), p);
  ch.starts.insert(ch.starts.begin() + static_cast<ptrdiff_t>(at), p->id.clock);
  if (at == 0) firsts_[c] = p->id.clock;
  ++size_;
  if (pos + 1 == size_) back_ = p;
  for (size_t k = c + 1; k < offsets_.size(); ++k) ++offsets_[k];
  if (ch.items.size() > kChunk) split_chunk(c);
}

void ClientStructs::erase(size_t first, size_t last) {
  while (first < last) {
    const size_t c = chunk_of(first);
    Chunk& ch = chunks_[c];
    const size_t from = first - offsets_[c];
    const size_t to = std::min(ch.items.size(), from + (last - first));
    ch.items.erase(ch.items.begin() + static_cast<ptrdiff_t>(from), ch.items.begin() + static_cast<ptrdiff_t>(to));
    ch.starts.erase(ch.starts.begin() + static_cast<ptrdiff_t>(from), ch.starts.begin() + static_cast<ptrdiff_t>(to));
    const size_t removed = to - from;
    size_ -= removed;
    last -= removed;
    size_t later = c + 1;
    if (ch.items.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
      offsets_.erase(offsets_.begin() + static_cast<ptrdiff_t>(c));
      firsts_.erase(firsts_.begin() + static_cast<ptrdiff_t>(c));
      last_chunk_ = 0;
      later = c;
    } else if (from == 0) {
      firsts_[c] = ch.starts.front();
    }
    for (size_t k = later; k < offsets_.size(); ++k) offsets_[k] -= removed;
  }
  back_ = chunks_.empty() ? nullptr : chunks_.back().items.back();
}

size_t ClientStructs::last_starting_at_or_before(Clock clock) const {
  // The last start not after `clock`, halving without branches: first over the chunks
  // (unless the chunk of the previous look-up holds it), then inside the one found.
  const size_t nc = firsts_.size();
  size_t c = last_chunk_ < nc ? last_chunk_ : nc - 1;
  if (!(firsts_[c] <= clock && (c + 1 == nc || clock < firsts_[c + 1]))) {
    const Clock* base = firsts_.data();
    for (size_t n = nc; n > 1;) {
      const size_t half = n / 2;
      base = base[half] <= clock ? base + half : base;
      n -= half;
    }
    c = static_cast<size_t>(base - firsts_.data());
  }
  const std::vector<Clock>& starts = chunks_[c].starts;
  const Clock* s = starts.data();
  for (size_t n = starts.size(); n > 1;) {
    const size_t half = n / 2;
    s = s[half] <= clock ? s + half : s;
    n -= half;
  }
  last_chunk_ = c;
  return offsets_[c] + static_cast<size_t>(s - starts.data());
}

bool ClientStructs::last_starting_near(size_t near, Clock clock, size_t* index) const {
  if (near >= size_) return false;
  const size_t c = chunk_of(near);
  const std::vector<Clock>& starts = chunks_[c].starts;
  constexpr size_t kNear = 16;
  const size_t j = near - offsets_[c];
  const size_t lo = j > kNear ? j - kNear : 0;
  const size_t hi = std::min(j + kNear, starts.size() - 1);
  if (!(lo < hi && starts[lo] <= clock && clock < starts[hi])) return false;
  const Clock* s = starts.data() + lo;
  for (size_t n = hi - lo; n > 1;) {
    const size_t half = n / 2;
    s = s[half] <= clock ? s + half : s;
    n -= half;
  }
  *index = offsets_[c] + static_cast<size_t>(s - starts.data());
  return true;
}

ptrdiff_t StructStore::find_index(const ClientStructs& structs, Clock clock) const {
  if (structs.empty()) return -1;
  const size_t last = structs.size() - 1;
  const Item* back = structs.back();
  if (clock >= uint64_t{back->id.clock} + back->length) return -1;
  if (back->id.clock <= clock) return static_cast<ptrdiff_t>(last);
  if (clock < structs.first_clock()) return -1;
  // Look-ups mostly land near the previous one.
  size_t k = 0;
  if (hint_structs_ != &structs || !structs.last_starting_near(hint_, clock, &k)) {
    k = structs.last_starting_at_or_before(clock);
  }
  const Item* m = structs[k];
  if (clock >= uint64_t{m->id.clock} + m->length) return -1;
  hint_structs_ = &structs;
  hint_ = k;
  return static_cast<ptrdiff_t>(k);
}

Item* StructStore::find(Id id) const {
  const ClientStructs* v = find_client(id.client);
  if (!v) return nullptr;
  const ptrdiff_t i = find_index(*v, id.clock);
  return i < 0 ? nullptr : (*v)[static_cast<size_t>(i)];
}

}  // namespace tarv::yjs
