// Transactions: their start, and their end with map events, garbage collection, merging of
// neighbouring structs and the encoded update.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

// A transaction opens by clearing the one reused state object and recording the store's clocks,
// and it ends in commit(). In between, the deletions, changed keys and merge candidates are
// gathered in that object. commit() works in a fixed order: it sorts the deletions, reads map
// events while replaced values still exist, collects garbage, merges neighbouring structs, encodes
// what came after the recorded clocks, closes the transaction and finally calls the observers.
// try_merge_with_lefts does the merging, with mergeable as its test and merge_into as its step.
void DocImpl::begin() {
  TxnState& t = txn_storage;
  t.local = true;
  for (auto& [c, v] : t.ds) v.clear();
  t.changed.clear();
  t.changed_lists.clear();
  t.merge_structs.clear();
  fill_state(t.before_state);
  txn = &t;
}

// Merges the struct at `pos` with every struct left of it that it can merge with. The run
// is found first and then merged from its left end, so each part is appended once: merged
// from the right, a run of n one-unit items would copy its content n times over.
size_t DocImpl::try_merge_with_lefts(ClientStructs& structs, size_t pos) {
  size_t first = pos;
  while (first > 0 && mergeable(structs[first - 1], structs[first])) --first;
  // The result is the number of structs removed, which callers need to step their index. If 3, 4
  // and 5 can merge and pos is 5, first is 3, entries 4 and 5 are erased and 2 is returned.
  if (first == pos) return 0;
  Item* l = structs[first];
  for (size_t k = first + 1; k <= pos; ++k) {
    Item* r = structs[k];
    merge_into(l, r);
    // A map entry may point at the part that is about to be released, so it is moved to the
    // surviving left part first.
    if (!r->is_gc() && r->parent_sub) {
      auto m = r->parent->map.find(*r->parent_sub);
      if (m != r->parent->map.end() && m->second == r) m->second = l;
    }
    // Nothing but the struct list points at a merged part, collected ones included: kept,
    // a run of collected structs would hold an item each for as long as the document.
    pool.release(r);
  }
  structs.erase(first + 1, pos + 1);
  return pos - first;
}

// Two collected structs join without further tests, since they carry just a length. Items must
// read as one uninterrupted insertion: if l starts at clock 10 with length 3, r must start at 13
// and have 12 as its origin, and both must sit side by side in the list with the same right origin
// and parent.
bool DocImpl::mergeable(const Item* l, const Item* r) {
  if (l->deleted() != r->deleted() || l->is_gc() != r->is_gc()) return false;
  if (l->is_gc()) return true;
  if (!r->has_origin() || !(r->origin == l->last_id()) || l->right != r || !same_right_origin(l, r) ||
      l->id.client != r->id.client || l->id.clock + l->length != r->id.clock || l->content.ref != r->content.ref ||
      l->parent != r->parent) {
    return false;
  }
  // merge_into ignores the result of Content::merge, so a kind may be listed here only if that
  // function really appends it.
  switch (l->content.ref) {
    case kString:
    case kDeleted:
    case kJson:
    case kAny:
      return true;
    default:
      return false;
  }
}

// Joins r into l but leaves r in the struct list and in the parent's map; try_merge_with_lefts
// takes care of both and releases r.
void DocImpl::merge_into(Item* l, Item* r) {
  if (l->is_gc()) {
    l->length += r->length;
    return;
  }
  // The left part's weight before the merge: a marker moved onto it starts there.
  const uint32_t left_weight = l->parent ? l->weight(l->parent->marker_kind) : 0;
  l->content.merge(r->content);
  if (l->parent && (r->flags & kFlagMarker)) {
    Type* t = l->parent;
    if (const ptrdiff_t m = t->markers.find(r); m >= 0) {
      const auto i = static_cast<size_t>(m);
      // One item holds at most one marker, so r's marker is dropped when l has its own. Otherwise
      // it moves to l and its index goes back to l's start: index 7 with a left weight of 3
      // becomes 4. A deleted or uncountable l adds nothing to the index, so nothing is taken off.
      if (l->flags & kFlagMarker) {
        t->markers.erase(i);
      } else {
        set_marker_item(t, i, l);
        if (!l->deleted() && l->countable()) t->markers.index[i] -= left_weight;
      }
    }
  }
  // Garbage collection skips kept items, so the merged item must stay kept if either part was.
  if (r->flags & kFlagKeep) l->flags |= kFlagKeep;
  l->right = r->right;
  if (l->right) l->right->left = l;
  l->length += r->length;
}

// Compares the item now holding each key with the one that held it before the transaction. Needs
// txn->ds sorted, because ds_contains does a binary search.
MapEvent DocImpl::event_for(Type* t, const std::set<std::string>& keys) {
  MapEvent ev;
  auto adds = [&](const Item* x) { return x->id.clock >= before(x->id.client); };
  auto deletes = [&](const Item* x) { return ds_contains(txn->ds, x->id); };
  for (const auto& key : keys) {
    auto f = t->map.find(key);
    if (f == t->map.end()) continue;
    Item* item = f->second;
    MapKeyChange c{key, MapKeyChange::Action::Add, std::nullopt, std::nullopt};
    if (adds(item)) {
      // Steps over values written in this same transaction. A key that held "a" and was set to "b"
      // and then "c" gives one Update from "a" to "c".
      Item* prev = item->left;
      while (prev && adds(prev)) prev = prev->left;
      if (deletes(item)) {
        // A value both written and deleted in this transaction is reported only if an older value
        // went with it, and then as a Delete of that older value.
        if (!(prev && deletes(prev))) continue;
        c.action = MapKeyChange::Action::Delete;
        c.old_value = prev->content.last_value();
      } else if (prev && deletes(prev)) {
        c.action = MapKeyChange::Action::Update;
        c.old_value = prev->content.last_value();
        c.new_value = item->content.last_value();
      } else {
        c.new_value = item->content.last_value();
      }
    } else {
      if (!deletes(item)) continue;
      c.action = MapKeyChange::Action::Delete;
      c.old_value = item->content.last_value();
    }
    ev.changes.push_back(std::move(c));
  }
  return ev;
}

Bytes DocImpl::commit(bool encode) {
  TxnState& t = *txn;
  // Must come first: event_for searches these ranges, and the loops below and the encoder walk
  // them.
  sort_and_merge(t.ds);
  fill_state(after_state);
  const StateVector& after = after_state;
  // Events are read before garbage collection drops the replaced values.
  std::vector<std::pair<Map::Observer, MapEvent>> calls;
  for (auto& [type, keys] : t.changed) {
    if (type->item && type->item->deleted()) continue;
    std::optional<MapEvent> ev;
    for (auto& e : registry->entries) {
      if (e.type != type) continue;
      // Built once per type, and only if some observer watches it.
      if (!ev) ev = event_for(type, keys);
      if (!ev->changes.empty()) calls.emplace_back(e.fn, *ev);
    }
  }
  if (gc) {
    for (auto& [client, ranges] : t.ds) {
      auto& structs = store.clients[client];
      for (size_t di = ranges.size(); di-- > 0;) {
        const auto& r = ranges[di];
        const uint64_t end = uint64_t{r.clock} + r.len;
        ptrdiff_t si = store.find_index(structs, r.clock);
        if (si < 0) continue;
        for (auto i = static_cast<size_t>(si); i < structs.size() && structs[i]->id.clock < end; ++i) {
          Item* s = structs[i];
          if (!s->is_gc() && s->deleted() && !(s->flags & kFlagKeep) && s->content.ref != kDeleted) gc_item(s, false);
        }
      }
    }
  }
  for (auto& [client, ranges] : t.ds) {
    auto& structs = store.clients[client];
    for (size_t di = ranges.size(); di-- > 0;) {
      const auto& r = ranges[di];
      const ptrdiff_t last = store.find_index(structs, r.clock + r.len - 1);
      if (last < 0) continue;
      // Starts one struct past the range so that the right neighbour can join too. For a range of
      // clocks 4 to 6, the struct at 7 is tried first.
      auto si = std::min<ptrdiff_t>(static_cast<ptrdiff_t>(structs.size()) - 1, last + 1);
      while (si > 0 && structs[static_cast<size_t>(si)]->id.clock >= r.clock) {
        si -= 1 + static_cast<ptrdiff_t>(try_merge_with_lefts(structs, static_cast<size_t>(si)));
      }
    }
  }
  for (const auto& [client, clock] : after) {
    auto b = t.before_state.find(client);
    const Clock before_clock = b == t.before_state.end() ? 0 : b->second;
    if (before_clock == clock) continue;
    auto& structs = store.clients[client];
    // Index 0 has no left neighbour, so the walk stops at 1; the max also covers a find_index
    // result of -1.
    const ptrdiff_t first = std::max<ptrdiff_t>(store.find_index(structs, before_clock), 1);
    for (auto i = static_cast<ptrdiff_t>(structs.size()) - 1; i >= first;) {
      i -= 1 + static_cast<ptrdiff_t>(try_merge_with_lefts(structs, static_cast<size_t>(i)));
    }
  }
  for (size_t k = t.merge_structs.size(); k-- > 0;) {
    // Candidates are held as ids because the merges above shift positions.
    const Id id = t.merge_structs[k];
    auto& structs = store.clients[id.client];
    const ptrdiff_t pos = store.find_index(structs, id.clock);
    if (pos < 0) continue;
    if (static_cast<size_t>(pos) + 1 < structs.size()) {
      // A result above 1 means the run already reached past pos to its left, so trying pos itself
      // would be pointless.
      if (try_merge_with_lefts(structs, static_cast<size_t>(pos) + 1) > 1) continue;
    }
    if (pos > 0) try_merge_with_lefts(structs, static_cast<size_t>(pos));
  }
  Bytes update;
  bool ds_empty = true;
  for (auto& [c, v] : t.ds) ds_empty = ds_empty && v.empty();
  if (encode && (!ds_empty || after != t.before_state)) {
    wire::Encoder e;
    write_structs(e, t.before_state);
    write_delete_set(e, t.ds);
    update = e.take();
  }
  // Observers run with no transaction open. Their events and the update are locals, so a new
  // begin(), which resets the shared state, does not touch them.
  txn = nullptr;
  for (auto& [fn, ev] : calls) fn(ev);
  return update;
}

}  // namespace tarv::yjs
