// Deletion of items (nested types included), garbage collection of deleted content, and
// delete sets applied from updates.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

// Both walks keep their own stack: a peer's update can nest types as deep as it likes.
void DocImpl::delete_item(Item* it) {
  // Marking an item twice would take its length off the parent again and list its clocks twice in
  // the delete set.
  if (it->deleted()) return;
  // One frame per nested type being deleted: the next list item, then the map entries.
  struct Frame {
    Type* t;
    Item* next;
    bool in_map = false;
    std::map<std::string, Item*, std::less<>>::iterator entry{};
  };
  std::vector<Frame> open;
  // Deletes one item; returns the type it holds, whose children are deleted next.
  auto mark = [&](Item* x) -> Type* {
    Type* parent = x->parent;
    // Map entries carry a parent_sub and never count towards the sequence length, so only
    // countable list items reduce len16 and len8.
    const bool counted = x->countable() && !x->parent_sub;
    if (counted) {
      parent->len16 -= x->length;
      parent->len8 -= x->weight(OffsetKind::Bytes);
    }
    journal_step({.kind = Undo::Deleted, .counted = counted, .item = x});
    x->flags |= kFlagDeleted;
    // A marker now rests on a deleted item, so the parent's markers must be revised before they
    // are relied on.
    if (x->flags & kFlagMarker) parent->markers_stale = true;
    txn->ds[x->id.client].push_back({x->id.clock, x->length});
    add_changed(parent, x->parent_sub);
    return x->content.ref == kType ? x->content.body->type : nullptr;
  };
  if (Type* t = mark(it)) open.push_back({t, t->start});
  while (!open.empty()) {
    // f refers into `open`, and a push may move the vector's storage. That is why f.next and
    // f.entry advance before mark runs below, and f is not touched after a push.
    Frame& f = open.back();
    Item* c = nullptr;
    if (!f.in_map && f.next) {
      c = f.next;
      f.next = c->right;
    } else if (!f.in_map) {
      f.in_map = true;
      f.entry = f.t->map.begin();
      continue;
    } else if (f.entry != f.t->map.end()) {
      c = f.entry->second;
      ++f.entry;
    } else {
      // All children are marked, so the type's own change records go, as it no longer exists to
      // report on. While an update is applied, the keys and the place in changed_lists are
      // journalled first, so that a refusal can restore them.
      auto keys = txn->changed.find(f.t);
      auto list = std::find(txn->changed_lists.begin(), txn->changed_lists.end(), f.t);
      if (journal && (keys != txn->changed.end() || list != txn->changed_lists.end())) {
        Journal::Dropped d;
        if (keys != txn->changed.end()) d.keys = std::move(keys->second);
        if (list != txn->changed_lists.end()) d.list_at = static_cast<size_t>(list - txn->changed_lists.begin());
        journal->dropped.push_back(std::move(d));
        journal_step({.kind = Undo::ChangedDropped, .type = f.t, .dropped = journal->dropped.size() - 1});
      }
      if (keys != txn->changed.end()) txn->changed.erase(keys);
      if (list != txn->changed_lists.end()) txn->changed_lists.erase(list);
      open.pop_back();
      continue;
    }
    if (!c->deleted()) {
      if (Type* t = mark(c)) open.push_back({t, t->start});
    } else if (c->id.clock < before(c->id.client)) {
      txn->merge_structs.push_back(c->id);
    }
  }
}

// Expects a deleted item. Items inside a nested type all go through make_gc, but the item itself
// does so only if its parent was collected too; otherwise it keeps its place and length with
// kDeleted content.
void DocImpl::gc_item(Item* it, bool parent_gcd) {
  std::vector<Item*> todo;  // items of collected types; each becomes a GC struct
  auto take_children = [&](Item* x) {
    if (x->content.ref != kType) return;
    Type* t = x->content.body->type;
    clear_markers(t);
    for (Item* c = t->start; c; c = c->right) todo.push_back(c);
    t->start = nullptr;
    // The map holds the latest item of each key; older values are reached through left.
    for (auto& [k, last] : t->map) {
      for (Item* c = last; c; c = c->left) todo.push_back(c);
    }
    t->map.clear();
  };
  take_children(it);
  while (!todo.empty()) {
    Item* c = todo.back();
    todo.pop_back();
    // Children are found through c's content, so they are queued before c is turned into a GC
    // struct.
    take_children(c);
    make_gc(c);
  }
  if (parent_gcd) {
    make_gc(it);
  } else {
    it->content = Content{};
    it->content.ref = kDeleted;
  }
}

// Returns the ranges that reach past the known clocks. With a state of 10, the range 7 to 11
// deletes 7 to 9 and returns clock 10, length 2.
DeleteSet DocImpl::apply_delete_set(const DeleteSet& ds) {
  DeleteSet unapplied;
  for (const auto& [client, ranges] : ds) {
    auto sit = store.clients.find(client);
    const Clock state = store.state(client);
    for (const auto& r : ranges) {
      const Clock clock = r.clock;
      const Clock end = r.clock + r.len;
      if (clock < state) {
        if (state < end) unapplied[client].push_back({state, end - state});
        auto& structs = sit->second;
        ptrdiff_t index = store.find_index(structs, clock);
        if (index < 0) continue;
        Item* s = structs[static_cast<size_t>(index)];
        // The range starts inside s: for an item at clock 4 and a range from 7, split keeps three
        // units on the left and the walk starts at the new right part.
        if (!s->deleted() && s->id.clock < clock) {
          structs.insert(static_cast<size_t>(index) + 1, split(s, clock - s->id.clock));
          index++;
        }
        while (static_cast<size_t>(index) < structs.size()) {
          s = structs[static_cast<size_t>(index++)];
          if (s->id.clock < end) {
            if (!s->deleted()) {
              // index already points past s, so the part beyond the range goes right after it and
              // ends the loop on the next turn.
              if (end < s->id.clock + s->length) {
                structs.insert(static_cast<size_t>(index), split(s, end - s->id.clock));
              }
              delete_item(s);
            }
          } else {
            break;
          }
        }
      } else {
        unapplied[client].push_back({clock, end - clock});
      }
    }
  }
  return unapplied;
}

DeleteSet DocImpl::merge_ds(DeleteSet a, const DeleteSet& b) {
  for (const auto& [c, v] : b) {
    auto& dst = a[c];
    dst.insert(dst.end(), v.begin(), v.end());
  }
  sort_and_merge(a);
  return a;
}

}  // namespace tarv::yjs
