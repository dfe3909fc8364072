// Deletion of items (nested types included), garbage collection of deleted content, and
// delete sets applied from updates.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

void DocImpl::delete_item(Item* it) {
  if (it->deleted()) return;
  Type* parent = it->parent;
  if (it->countable() && !it->parent_sub) {
    parent->len16 -= it->length;
    parent->len8 -= it->weight(OffsetKind::Bytes);
  }
  it->flags |= kFlagDeleted;
  if (it->flags & kFlagMarker) parent->markers_stale = true;
  txn->ds[it->id.client].push_back({it->id.clock, it->length});
  add_changed(parent, it->parent_sub);
  if (it->content.ref == kType) {
    Type* t = it->content.body->type;
    for (Item* c = t->start; c; c = c->right) {
      if (!c->deleted()) {
        delete_item(c);
      } else if (c->id.clock < before(c->id.client)) {
        txn->merge_structs.push_back(c->id);
      }
    }
    for (auto& [k, c] : t->map) {
      if (!c->deleted()) {
        delete_item(c);
      } else if (c->id.clock < before(c->id.client)) {
        txn->merge_structs.push_back(c->id);
      }
    }
    txn->changed.erase(t);
    std::erase(txn->changed_lists, t);
  }
}

void DocImpl::gc_item(Item* it, bool parent_gcd) {
  if (it->content.ref == kType) {
    Type* t = it->content.body->type;
    clear_markers(t);
    for (Item* c = t->start; c;) {
      Item* next = c->right;
      gc_item(c, true);
      c = next;
    }
    t->start = nullptr;
    for (auto& [k, last] : t->map) {
      for (Item* c = last; c;) {
        Item* next = c->left;
        gc_item(c, true);
        c = next;
      }
    }
    t->map.clear();
  }
  if (parent_gcd) {
    make_gc(it);
  } else {
    const uint8_t keep = it->content.ref;
    (void)keep;
    it->content = Content{};
    it->content.ref = kDeleted;
  }
}

// Applies the deletions it can; returns the rest.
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
        if (!s->deleted() && s->id.clock < clock) {
          structs.insert(static_cast<size_t>(index) + 1, split(s, clock - s->id.clock));
          index++;
        }
        while (static_cast<size_t>(index) < structs.size()) {
          s = structs[static_cast<size_t>(index++)];
          if (s->id.clock < end) {
            if (!s->deleted()) {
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
