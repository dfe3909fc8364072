// Taking back what an update did, so that a refused update leaves the document as it was.
#include <cstring>

#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

namespace {

// Takes the newest struct of its client out of the store.
void pop_struct(StructStore& store, Item* it) {
  ClientStructs* v = store.find_client(it->id.client);
  if (!v || v->empty() || v->back() != it) return;
  v->erase(v->size() - 1, v->size());
  store.drop_if_empty(it->id.client);
}

}  // namespace

// Pops journal steps, newest first, until `mark` of them remain. Each case relies on the later
// steps being undone already, so that the document looks as it did right after its own step.
void DocImpl::undo_to(size_t mark, size_t merge_mark) {
  Journal& j = *journal;
  while (j.steps.size() > mark) {
    const Undo u = j.steps.back();
    j.steps.pop_back();
    switch (u.kind) {
      case Undo::Added: {
        Item* it = u.item;
        if (Type* parent = it->parent) {
          // The lengths are lowered only if the insertion had raised them, and before the item is
          // released, since weight() is asked of the item.
          if (u.counted) {
            parent->len16 -= it->length;
            parent->len8 -= it->weight(OffsetKind::Bytes);
          }
          if (it->left) {
            it->left->right = it->right;
          } else if (u.set_start) {
            parent->start = it->right;
          }
          if (it->right) it->right->left = it->left;
          if (u.set_map) {
            // u.other is the item that held the key before; with none, the key itself goes.
            if (u.other) {
              parent->map[*it->parent_sub] = u.other;
            } else {
              parent->map.erase(*it->parent_sub);
            }
          }
          if (u.ds_pushed) txn->ds[it->id.client].pop_back();
          clear_markers(parent);
        }
        // pop_struct removes the item only if it is the client's newest, which undoing in reverse
        // order brings about.
        pop_struct(store, it);
        pool.release(it);
        break;
      }
      case Undo::Split: {
        Item* left = u.item;
        Item* r = u.other;
        if (ClientStructs* v = store.find_client(r->id.client)) {
          const ptrdiff_t at = store.find_index(*v, r->id.clock);
          if (at >= 0 && (*v)[static_cast<size_t>(at)] == r) v->erase(static_cast<size_t>(at), static_cast<size_t>(at) + 1);
        }
        // u.pair holds the character's four UTF-8 bytes. For a cut inside the pair of "a😀b", the
        // left loses its three-byte U+FFFD and gains the four bytes, then the right's text follows
        // from byte 3, giving "a😀b" again.
        if (u.pair[0]) {
          // Both sides hold U+FFFD where the cut went through the pair.
          std::string& s = left->content.str;
          s.resize(s.size() - 3);
          s.append(u.pair, 4);
          s.append(r->content.str, 3, std::string::npos);
        } else {
          left->content.merge(r->content);
        }
        // Two U+FFFD take six bytes where the pair took four, so a cut can raise the byte length.
        if (Type* p = left->parent; p && u.extra_bytes) {
          p->len8 -= u.extra_bytes;
          clear_markers(p);
        }
        left->length += r->length;
        left->right = r->right;
        if (r->right) r->right->left = left;
        if (r->parent_sub) {
          auto m = r->parent->map.find(*r->parent_sub);
          if (m != r->parent->map.end() && m->second == r) m->second = left;
        }
        pool.release(r);
        break;
      }
      case Undo::Deleted: {
        Item* x = u.item;
        x->flags &= ~kFlagDeleted;
        if (u.counted) {
          x->parent->len16 += x->length;
          x->parent->len8 += x->weight(OffsetKind::Bytes);
        }
        // The range is expected at the end of the list, so this must run before commit() sorts the
        // deletions.
        txn->ds[x->id.client].pop_back();
        break;
      }
      case Undo::TypeMade:
        types.pop_back();
        break;
      case Undo::RootMade:
        // The name is read from the type, so the root entry is erased before the type is popped.
        roots.erase(*types.back().root_name);
        types.pop_back();
        break;
      case Undo::KeyMade: {
        const std::string key = *u.key;
        keys.erase(key);
        break;
      }
      case Undo::ChangedKey: {
        auto f = txn->changed.find(u.type);
        if (f == txn->changed.end()) break;
        f->second.erase(*u.key);
        // A type without changed keys must not linger, as commit() walks these entries.
        if (f->second.empty()) txn->changed.erase(f);
        break;
      }
      case Undo::ChangedList:
        if (!txn->changed_lists.empty() && txn->changed_lists.back() == u.type) txn->changed_lists.pop_back();
        break;
      case Undo::ChangedDropped: {
        // The dropped records form a stack of their own, popped in step with the journal.
        Journal::Dropped& d = j.dropped[u.dropped];
        if (d.keys) txn->changed[u.type] = std::move(*d.keys);
        if (d.list_at) {
          const size_t at = std::min(*d.list_at, txn->changed_lists.size());
          txn->changed_lists.insert(txn->changed_lists.begin() + static_cast<ptrdiff_t>(at), u.type);
        }
        j.dropped.pop_back();
        break;
      }
    }
  }
  // Merge candidates have no journal steps; cutting the list back to its earlier size is enough.
  if (txn->merge_structs.size() > merge_mark) txn->merge_structs.resize(merge_mark);
}

}  // namespace tarv::yjs
