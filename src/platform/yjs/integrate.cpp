// Integration of items (conflict resolution as in the reference implementation, so that
// both order concurrent inserts alike) and of remote updates, with what must wait kept
// pending.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

void DocImpl::add_changed(Type* t, const std::string* sub) {
  const Item* item = t->item;
  if (!item || (item->id.clock < before(item->id.client) && !item->deleted())) {
    if (sub) {
      if (txn->changed[t].insert(*sub).second) journal_step({.kind = Undo::ChangedKey, .type = t, .key = sub});
    } else if (std::find(txn->changed_lists.begin(), txn->changed_lists.end(), t) == txn->changed_lists.end()) {
      txn->changed_lists.push_back(t);
      journal_step({.kind = Undo::ChangedList, .type = t});
    }
  }
  if (!txn->local) clear_markers(t);
}

Item* DocImpl::map_first(Type* t, const std::string* key) {
  auto it = t->map.find(*key);
  Item* o = it == t->map.end() ? nullptr : it->second;
  while (o && o->left) o = o->left;
  return o;
}

// The struct holding o's origin: mostly the one left of o, which spares a look-up.
Item* DocImpl::origin_item(const Item* o) const {
  Item* l = o->left;
  if (l && l->id.client == o->origin.client && l->id.clock <= o->origin.clock &&
      o->origin.clock < uint64_t{l->id.clock} + l->length) {
    return l;
  }
  return store.find(o->origin);
}

void DocImpl::make_gc(Item* it) {
  it->content = Content{};
  it->content.ref = kGc;
  it->flags = kFlagDeleted;
  it->parent = nullptr;
  it->parent_sub = nullptr;
  it->left = it->right = nullptr;
}

void DocImpl::integrate(Item* it) {
  Type* parent = it->parent;
  // The step is written first and filled in as the item goes in: deletions it causes are
  // later steps, undone before it.
  const size_t step = journal ? journal->steps.size() : 0;
  journal_step({.kind = Undo::Added, .item = it});
  Undo scratch{};
  Undo& done = journal ? journal->steps[step] : scratch;
  if (!parent) {
    make_gc(it);
    add_struct(it);
    return;
  }
  if ((!it->left && (!it->right || it->right->left != nullptr)) || (it->left && it->left->right != it->right)) {
    Item* left = it->left;
    Item* o = left ? left->right : it->parent_sub ? map_first(parent, it->parent_sub) : parent->start;
    ItemSet& conflicting = conflict_scratch[0];
    ItemSet& before_origin = conflict_scratch[1];
    conflicting.clear();
    before_origin.clear();
    while (o && o != it->right) {
      before_origin.insert(o);
      conflicting.insert(o);
      if (same_origin(it, o)) {
        if (o->id.client < it->id.client) {
          left = o;
          conflicting.clear();
        } else if (same_right_origin(it, o)) {
          break;
        }
      } else if (Item* oo = o->has_origin() ? origin_item(o) : nullptr; oo && before_origin.contains(oo)) {
        if (!conflicting.contains(oo)) {
          left = o;
          conflicting.clear();
        }
      } else {
        break;
      }
      o = o->right;
    }
    it->left = left;
  }
  if (it->left) {
    it->right = it->left->right;
    it->left->right = it;
  } else {
    Item* r;
    if (it->parent_sub) {
      r = map_first(parent, it->parent_sub);
    } else {
      r = parent->start;
      parent->start = it;
      done.set_start = true;
    }
    it->right = r;
  }
  if (!it->parent_sub && it->countable() && !it->deleted()) {
    parent->len16 += it->length;
    parent->len8 += it->weight(OffsetKind::Bytes);
    done.counted = true;
  }
  add_struct(it);
  if (it->content.ref == kType) it->content.body->type->item = it;
  if (it->content.ref == kDeleted && !it->deleted()) {
    it->flags |= kFlagDeleted;
    txn->ds[it->id.client].push_back({it->id.clock, it->length});
    done.ds_pushed = true;
  }
  if (it->right) {
    it->right->left = it;
  } else if (it->parent_sub) {
    Item*& current = parent->map[*it->parent_sub];
    done.set_map = true;
    done.other = current;
    current = it;
    if (it->left) delete_item(it->left);
  }
  add_changed(parent, it->parent_sub);
  if ((parent->item && parent->item->deleted()) || (it->parent_sub && it->right)) delete_item(it);
}

// The missing client a raw struct waits for, if any.
std::optional<ClientId> DocImpl::missing_of(const RawStruct& s) const {
  if (s.has_origin && s.origin.client != s.id.client && s.origin.clock >= store.state(s.origin.client)) return s.origin.client;
  if (s.has_right_origin && s.right_origin.client != s.id.client && s.right_origin.clock >= store.state(s.right_origin.client)) return s.right_origin.client;
  if (s.parent == RawStruct::Parent::ItemId && s.parent_id.client != s.id.client && s.parent_id.clock >= store.state(s.parent_id.client)) return s.parent_id.client;
  return std::nullopt;
}

// Whether `right` follows `left` in their list. Walks from both towards each other, so the
// cost is the shorter of their distance and the way from either to its end of the list;
// beyond kOrderWalk steps each the answer is yes (what cannot be told cheaply is placed).
bool DocImpl::lies_right_of(const Item* left, const Item* right) {
  const Item* forward = left->right;
  const Item* backward = right->left;
  for (size_t step = 0; step < kOrderWalk; ++step) {
    if (forward == right || backward == left) return true;
    if (!forward || !backward) return false;
    forward = forward->right;
    backward = backward->left;
  }
  return true;
}

Result<void> DocImpl::integrate_raw(RawStruct& s, uint32_t offset) {
  if (s.ref == kGc) {
    Item* it = pool.make();
    it->id = {s.id.client, s.id.clock + offset};
    it->length = s.length - offset;
    make_gc(it);
    add_struct(it);
    journal_step({.kind = Undo::Added, .item = it});
    return {};
  }
  s.slice_front(offset);
  Item* left = nullptr;
  Item* right = nullptr;
  if (s.has_origin) {
    left = clean_end(s.origin);
    if (!left) return error("update refers to a struct that does not exist");
  }
  if (s.has_right_origin) {
    right = clean_start(s.right_origin);
    if (!right) return error("update refers to a struct that does not exist");
  }
  // Cutting at the right origin may have cut the left origin's struct too, when the right
  // origin lies inside it at or before the left origin: the left is found again by id.
  if (left && right) left = clean_end(s.origin);
  if (left && right && !left->is_gc() && !right->is_gc() && !lies_right_of(left, right)) {
    // Such an item has no place that every order of integration agrees on.
    return error("update has a struct whose right origin does not lie right of its left origin");
  }
  Item* it = pool.make();
  it->id = s.id;
  it->length = s.length;
  it->left = left;
  it->right = right;
  if (left) {
    it->flags |= kFlagHasOrigin;
    it->origin = left->last_id();
  }
  if (right) {
    it->flags |= kFlagHasRightOrigin;
    it->right_origin = right->id;
  }
  if ((left && left->is_gc()) || (right && right->is_gc())) {
    it->parent = nullptr;
  } else if (s.parent == RawStruct::Parent::None) {
    if (left) {
      it->parent = left->parent;
      it->parent_sub = left->parent_sub;
    } else if (right) {
      it->parent = right->parent;
      it->parent_sub = right->parent_sub;
    }
  } else {
    if (s.parent == RawStruct::Parent::Root) {
      it->parent = root(s.parent_name);
    } else {
      Item* p = store.find(s.parent_id);
      if (!p) {
        pool.release(it);
        return error("update refers to a struct that does not exist");
      }
      it->parent = !p->is_gc() && p->content.ref == kType ? p->content.body->type : nullptr;
    }
    if (s.has_parent_sub) it->parent_sub = intern(s.parent_sub);
  }
  const uint32_t depth = it->parent ? it->parent->depth + 1 : 1;
  if (s.content.ref == kType && depth > kMaxTypeDepth) {
    pool.release(it);
    return error("update nests types deeper than " + std::to_string(kMaxTypeDepth) + " levels", ErrorKind::TooLarge);
  }
  it->content = std::move(s.content);
  if (it->content.ref == kType) {
    journal_step({.kind = Undo::TypeMade});
    Type& t = types.emplace_back();
    t.type_ref = it->content.body->type_ref;
    t.depth = depth;
    it->content.body->type = &t;
  }
  integrate(it);
  return {};
}

// Integrates what it can; returns the structs that must wait, encoded, with what they miss.
Result<std::optional<PendingStructs>> DocImpl::integrate_structs(DecodedUpdate& u) {
  struct Target {
    std::vector<RawStruct>* refs;
    size_t i = 0;
    bool gone = false;
    size_t size() const { return gone ? 0 : refs->size(); }
  };
  std::map<ClientId, Target> targets;
  for (auto& [client, structs] : u.clients) {
    if (!structs.empty()) targets.emplace(client, Target{&structs});
  }
  std::vector<ClientId> ids;
  for (auto& [c, t] : targets) ids.push_back(c);
  if (ids.empty()) return std::optional<PendingStructs>{};
  std::map<ClientId, std::vector<RawStruct>> rest;
  std::map<ClientId, Clock> missing_sv;
  auto update_missing = [&](ClientId c, Clock clock) {
    auto it = missing_sv.find(c);
    if (it == missing_sv.end() || it->second > clock) missing_sv[c] = clock;
  };
  auto next_target = [&]() -> Target* {
    while (!ids.empty()) {
      Target& t = targets.at(ids.back());
      if (t.i < t.size()) return &t;
      ids.pop_back();
    }
    return nullptr;
  };
  Target* cur = next_target();
  if (!cur) return std::optional<PendingStructs>{};
  std::vector<RawStruct*> stack;
  RawStruct* head = &(*cur->refs)[cur->i++];
  std::unordered_map<ClientId, Clock> state;
  // Everything of each client on the stack waits, from its earliest struct on the stack
  // (the lowest: a client's later structs are taken after it) to the end of its run. None
  // of those can have been integrated, as each waits for the one before it.
  auto add_stack_to_rest = [&]() {
    for (RawStruct* s : stack) {
      const ClientId client = s->id.client;
      auto t = targets.find(client);
      if (t != targets.end() && !t->second.gone) {
        Target& tg = t->second;
        auto& dst = rest[client];
        for (auto k = static_cast<size_t>(s - tg.refs->data()); k < tg.refs->size(); ++k) {
          dst.push_back(std::move((*tg.refs)[k]));
        }
        tg.gone = true;
        tg.i = 0;
      }
      std::erase(ids, client);
    }
    stack.clear();
  };
  while (true) {
    if (head->ref != kSkip) {
      auto st = state.find(head->id.client);
      if (st == state.end()) st = state.emplace(head->id.client, store.state(head->id.client)).first;
      const int64_t offset = int64_t{st->second} - head->id.clock;
      if (offset < 0) {
        stack.push_back(head);
        update_missing(head->id.client, head->id.clock - 1);
        add_stack_to_rest();
      } else if (offset >= head->length) {
        // Known already: it never waits, whatever it names. A copy of a known struct that
        // refers to a missing client would otherwise sit pending forever, and the encoded
        // state would put it in place of the structs the document holds.
      } else if (head->slice_front(static_cast<uint32_t>(offset)); auto miss = missing_of(*head)) {
        // Only the unknown tail of a partly known struct is integrated or waits; its left
        // origin is then the known part, as when it is integrated at an offset.
        stack.push_back(head);
        auto t = targets.find(*miss);
        if (t == targets.end() || t->second.i >= t->second.size()) {
          update_missing(*miss, store.state(*miss));
          add_stack_to_rest();
        } else {
          head = &(*t->second.refs)[t->second.i++];
          continue;
        }
      } else {
        if (auto r = integrate_raw(*head, 0); !r) return error(r.error());
        st->second = head->id.clock + head->length;
      }
    }
    if (!stack.empty()) {
      head = stack.back();
      stack.pop_back();
    } else if (cur && cur->i < cur->size()) {
      head = &(*cur->refs)[cur->i++];
    } else {
      cur = next_target();
      if (!cur) break;
      head = &(*cur->refs)[cur->i++];
    }
  }
  if (rest.empty()) return std::optional<PendingStructs>{};
  std::vector<std::pair<ClientId, std::vector<RawStruct>>> out;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) out.emplace_back(it->first, std::move(it->second));
  PendingStructs p;
  for (const auto& [client, structs] : out) {
    p.firsts[client] = structs.front().id.clock;
    p.weight += 1;
    for (const auto& s : structs) p.weight += weight_of(s);
  }
  p.missing = std::move(missing_sv);
  p.update = encode_raw(out, {});
  return std::optional<PendingStructs>(std::move(p));
}

Result<void> DocImpl::apply(DecodedUpdate& u) {
  Journal own;
  const bool outermost = !journal;
  if (outermost) journal = &own;
  const size_t mark = journal->steps.size();
  const size_t merge_mark = txn->merge_structs.size();
  auto r = apply_steps(u);
  if (!r) undo_to(mark, merge_mark);
  if (outermost) journal = nullptr;
  return r;
}

// Everything that can refuse the update comes before what is pending changes: until then,
// what it did is in the journal and is taken back.
Result<void> DocImpl::apply_steps(DecodedUpdate& u) {
  txn->local = false;
  auto rest = integrate_structs(u);
  if (!rest) return error(rest.error());
  const uint64_t waiting = (pending ? pending->weight : 0) + (*rest ? (*rest)->weight : 0);
  // Deletions of clocks not seen yet wait; weighed before anything of them is kept.
  DeleteSet ds_waiting;
  for (const auto& [client, ranges] : u.ds) {
    const Clock state = store.state(client);
    for (const auto& r : ranges) {
      if (uint64_t{r.clock} + r.len > state) ds_waiting[client].push_back(r);
    }
  }
  if (waiting + pending_ds_weight + weight_of(ds_waiting) > kMaxPendingWeight) {
    return error("update would leave more waiting for missing updates than a document may hold (" +
                     std::to_string(kMaxPendingWeight) + ")",
                 ErrorKind::TooLarge);
  }
  bool retry = false;
  if (pending) {
    // Retried when what it waits for arrived, or when structs it holds became known (they
    // are then dropped or cut, so that what is pending always lies beyond the state).
    for (const auto& [client, clock] : pending->missing) retry = retry || clock < store.state(client);
    for (const auto& [client, clock] : pending->firsts) retry = retry || clock < store.state(client);
    if (*rest) {
      auto merged = merge_updates(std::vector<Bytes>{pending->update, (*rest)->update}, kUnbounded);
      if (!merged) return error(merged.error());
      for (const auto& [client, clock] : (*rest)->missing) {
        auto it = pending->missing.find(client);
        if (it == pending->missing.end() || it->second > clock) pending->missing[client] = clock;
      }
      for (const auto& [client, clock] : (*rest)->firsts) {
        auto it = pending->firsts.find(client);
        if (it == pending->firsts.end() || it->second > clock) pending->firsts[client] = clock;
      }
      pending->update = std::move(*merged);
      pending->weight = waiting;
    }
  } else if (*rest) {
    pending = std::move(**rest);
  }
  DeleteSet ds_rest = apply_delete_set(u.ds);
  if (pending_ds) {
    auto old = decode_update(*pending_ds, kUnbounded);
    pending_ds.reset();
    if (old) ds_rest = merge_ds(std::move(ds_rest), apply_delete_set((*old)->ds));
  }
  pending_ds_weight = weight_of(ds_rest);
  if (!ds_rest.empty()) pending_ds = ds_update(ds_rest);
  if (retry) {
    Bytes again = std::move(pending->update);
    pending.reset();
    auto d = decode_update(again, kUnbounded);
    // What waited and is refused now that it can be placed (nested too deep, or placed
    // where no order agrees) is dropped: it came with an update taken in earlier, and
    // this one is not refused for it. Its part was taken back by the nested apply.
    if (d && !apply(**d)) pending.reset();
  }
  return {};
}

void DocImpl::settle_own_pending() {
  // Deletions waiting for clocks of this client that it has not written would delete what
  // its next edit writes there: they are refused too.
  if (pending_ds) {
    auto d = decode_update(*pending_ds, kUnbounded);
    if (!d) {
      pending_ds.reset();
    } else if ((*d)->ds.erase(client_id)) {
      if ((*d)->ds.empty()) {
        pending_ds.reset();
      } else {
        pending_ds = ds_update((*d)->ds);
      }
    }
    pending_ds_weight = pending_ds ? weight_of((*d)->ds) : 0;
  }
  if (!pending || (!pending->firsts.contains(client_id) && !pending->missing.contains(client_id))) return;
  Bytes again = std::move(pending->update);
  pending.reset();
  if (auto d = decode_update(again, kUnbounded)) {
    DecodedUpdate& u = **d;
    if (!apply(u)) pending.reset();
  }
  if (!pending) return;
  // Still waiting: this document's next edit takes the clocks of its client beyond its
  // state, so structs that claim those clocks, or refer to them, are refused, with the
  // rest of their client's run, which could only ever follow them. Nobody else may write
  // under this document's client id.
  auto d = decode_update(pending->update, kUnbounded);
  if (!d) {
    pending.reset();
    return;
  }
  const Clock own = store.state(client_id);
  auto ahead = [&](bool has, Id id) { return has && id.client == client_id && id.clock >= own; };
  auto refused = [&](const RawStruct& r) {
    return r.id.client == client_id || ahead(r.has_origin, r.origin) || ahead(r.has_right_origin, r.right_origin) ||
           ahead(r.parent == RawStruct::Parent::ItemId, r.parent_id);
  };
  auto& clients = (*d)->clients;
  for (auto& [client, structs] : clients) structs.erase(std::find_if(structs.begin(), structs.end(), refused), structs.end());
  std::erase_if(clients, [](const auto& c) { return c.second.empty(); });
  pending->missing.erase(client_id);
  pending->firsts.clear();
  for (const auto& [client, structs] : clients) pending->firsts[client] = structs.front().id.clock;
  if (clients.empty()) {
    pending.reset();
  } else {
    pending->update = encode_raw(clients, {});
    pending->weight = 0;
    for (const auto& [client, structs] : clients) {
      pending->weight += 1;
      for (const auto& r : structs) pending->weight += weight_of(r);
    }
  }
}

}  // namespace tarv::yjs
