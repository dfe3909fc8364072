// The document: struct store, integration of items (conflict resolution as in the reference
// implementation, so that both order concurrent inserts alike), deletion, garbage
// collection, transactions with their updates and map events, and the local text and map
// operations with a cache of recent positions.
#include "platform/yjs/doc.h"

#include <cmath>

#include "platform/yjs/internal.h"

namespace tarv::yjs {

struct Subscription::Registry {
  std::vector<ObserverEntry> entries;
  uint64_t next_id = 1;
};

namespace {
constexpr size_t kMaxMarkers = 80;
std::unexpected<std::string> error(std::string m) { return std::unexpected(std::move(m)); }

// Items of one document, allocated in chunks that start small and double up to a limit,
// so a small file's document stays small while a long history allocates rarely.
class ItemPool {
 public:
  ~ItemPool() {
    for (auto& c : chunks_) delete[] c;
  }
  Item* make() {
    if (!free_.empty()) {
      Item* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (used_ == chunk_size_) {
      chunk_size_ = chunks_.empty() ? kFirstChunk : std::min(chunk_size_ * 2, kMaxChunk);
      chunks_.push_back(new Item[chunk_size_]);
      used_ = 0;
    }
    return &chunks_.back()[used_++];
  }
  void release(Item* p) {
    *p = Item{};
    free_.push_back(p);
  }

 private:
  static constexpr size_t kFirstChunk = 8;
  static constexpr size_t kMaxChunk = 1024;
  std::vector<Item*> chunks_;
  size_t chunk_size_ = 0;
  size_t used_ = 0;
  std::vector<Item*> free_;
};
}  // namespace

// A set of items that stays a small vector until it grows large.
class ItemSet {
 public:
  void clear() {
    small_.clear();
    large_.clear();
  }
  void insert(Item* p) {
    if (!large_.empty()) {
      large_.insert(p);
    } else if (small_.size() < kSmall) {
      if (std::find(small_.begin(), small_.end(), p) == small_.end()) small_.push_back(p);
    } else {
      large_.insert(small_.begin(), small_.end());
      large_.insert(p);
      small_.clear();
    }
  }
  bool contains(Item* p) const {
    if (!large_.empty()) return large_.count(p) > 0;
    return std::find(small_.begin(), small_.end(), p) != small_.end();
  }

 private:
  static constexpr size_t kSmall = 32;
  std::vector<Item*> small_;
  std::unordered_set<Item*> large_;
};

struct DocImpl {
  ItemSet conflict_scratch[2];
  ClientId client_id;
  bool gc;
  StructStore store;
  ItemPool pool;
  std::deque<Type> types;
  std::map<std::string, Type*, std::less<>> roots;
  std::unordered_set<std::string> keys;
  std::optional<PendingStructs> pending;
  std::optional<Bytes> pending_ds;
  TxnState* txn = nullptr;  // the open transaction, if any
  TxnState txn_storage;     // reused so that small transactions allocate little
  StateVector after_state;
  std::shared_ptr<Subscription::Registry> registry = std::make_shared<Subscription::Registry>();
  uint64_t marker_clock = 0;

  const std::string* intern(std::string_view key) { return &*keys.emplace(key).first; }

  Type* root(std::string_view name) {
    auto it = roots.find(name);
    if (it != roots.end()) return it->second;
    Type& t = types.emplace_back();
    t.root_name = intern(name);
    roots.emplace(std::string(name), &t);
    return &t;
  }

  Clock before(ClientId c) const {
    auto it = txn->before_state.find(c);
    return it == txn->before_state.end() ? 0 : it->second;
  }

  StateVector state_vector() const {
    StateVector sv;
    fill_state(sv);
    return sv;
  }

  // Clients never leave the store, so refilling a vector reuses its nodes.
  void fill_state(StateVector& sv) const {
    for (const auto& [c, v] : store.clients) {
      if (!v.empty()) sv[c] = v.back()->id.clock + v.back()->length;
    }
  }

  // ---- markers -------------------------------------------------------------------------

  // A marked item carries kFlagMarker and holds exactly one marker of its type, so that a
  // merge finds the marker to move by the flag alone. A marker left on an item that is
  // deleted or not countable makes its type stale until the next insertion moves it.
  void clear_markers(Type* t) {
    for (Item* p : t->markers.items) p->flags &= ~kFlagMarker;
    t->markers.clear();
    t->markers_stale = false;
  }

  static void set_marker_item(Type* t, size_t i, Item* p) {
    t->markers.items[i] = p;
    p->flags |= kFlagMarker;
    if (p->deleted() || !p->countable()) t->markers_stale = true;
  }

  void overwrite_marker(Type* t, size_t i, Item* p, uint32_t index) {
    t->markers.items[i]->flags &= ~kFlagMarker;
    set_marker_item(t, i, p);
    t->markers.index[i] = index;
    t->markers.stamp[i] = marker_clock++;
  }

  Marker mark_position(Type* t, Item* p, uint32_t index) {
    Markers& ms = t->markers;
    if (p->flags & kFlagMarker) {
      if (const ptrdiff_t i = ms.find(p); i >= 0) {
        ms.index[static_cast<size_t>(i)] = index;
        ms.stamp[static_cast<size_t>(i)] = marker_clock++;
        return {p, index};
      }
    }
    if (ms.size() >= kMaxMarkers) {
      const auto oldest = static_cast<size_t>(std::min_element(ms.stamp.begin(), ms.stamp.end()) - ms.stamp.begin());
      overwrite_marker(t, oldest, p, index);
      return {p, index};
    }
    ms.push(p, index, marker_clock++);
    set_marker_item(t, ms.size() - 1, p);
    return {p, index};
  }

  // The marker nearest to `index` (the last one of equal distance), or -1. One pass over
  // keys packing the distance above the marker's place from the end; distances beyond
  // 2^24 count as equal, which only costs a longer walk in a very long text.
  static ptrdiff_t nearest_marker(const Markers& ms, uint32_t index) {
    static_assert(kMaxMarkers < 128);
    const uint32_t* idx = ms.index.data();
    const auto n = static_cast<uint32_t>(ms.size());
    if (n == 0) return -1;
    uint32_t best = UINT32_MAX;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t d = std::min<uint32_t>(idx[i] > index ? idx[i] - index : index - idx[i], (1u << 24) - 1);
      const uint32_t key = (d << 7) | (127 - i);
      best = key < best ? key : best;
    }
    return 127 - static_cast<ptrdiff_t>(best & 127);
  }

  std::optional<Marker> find_marker(Type* t, uint32_t index, OffsetKind k) {
    if (!t->start || index == 0) return std::nullopt;
    Markers& ms = t->markers;
    const ptrdiff_t mi = nearest_marker(ms, index);
    Item* p = t->start;
    uint32_t pindex = 0;
    if (mi >= 0) {
      p = ms.items[static_cast<size_t>(mi)];
      pindex = ms.index[static_cast<size_t>(mi)];
      ms.stamp[static_cast<size_t>(mi)] = marker_clock++;
    }
    while (p->right && pindex < index) {
      if (!p->deleted() && p->countable()) {
        if (index < pindex + p->weight(k)) break;
        pindex += p->weight(k);
      }
      p = p->right;
    }
    while (p->left && pindex > index) {
      p = p->left;
      if (!p->deleted() && p->countable()) pindex -= p->weight(k);
    }
    while (p->left && p->left->id.client == p->id.client && p->left->id.clock + p->left->length == p->id.clock) {
      p = p->left;
      if (!p->deleted() && p->countable()) pindex -= p->weight(k);
    }
    if (mi >= 0) {
      const auto m = static_cast<size_t>(mi);
      const bool taken = p != ms.items[m] && (p->flags & kFlagMarker);
      if (!taken && std::llabs(int64_t{ms.index[m]} - pindex) < static_cast<double>(t->length(k)) / kMaxMarkers) {
        overwrite_marker(t, m, p, pindex);
        return Marker{p, pindex};
      }
    }
    return mark_position(t, p, pindex);
  }

  void update_marker_changes(Type* t, uint32_t index, int64_t len) {
    Markers& ms = t->markers;
    if (len > 0 && t->markers_stale) move_stale_markers(t);
    uint32_t* idx = ms.index.data();
    const size_t n = ms.size();
    if (len > 0) {
      const auto add = static_cast<uint32_t>(len);
      for (size_t i = 0; i < n; ++i) idx[i] += idx[i] >= index ? add : 0;
    } else {
      // Markers after `index` move back by the removed length, but not before `index`.
      const auto sub = static_cast<uint32_t>(-len);
      for (size_t i = 0; i < n; ++i) {
        const uint32_t past = idx[i] > index ? idx[i] - index : 0;
        idx[i] = past > 0 ? index + (past > sub ? past - sub : 0) : idx[i];
      }
    }
  }

  // Moves each marker on a deleted or uncountable item left onto the nearest live one,
  // dropping it when none is left of it or that one is marked already.
  void move_stale_markers(Type* t) {
    Markers& ms = t->markers;
    const OffsetKind k = t->marker_kind;
    for (size_t i = ms.size(); i-- > 0;) {
      Item* p = ms.items[i];
      p->flags &= ~kFlagMarker;
      while (p && (p->deleted() || !p->countable())) {
        p = p->left;
        if (p && !p->deleted() && p->countable()) ms.index[i] -= p->weight(k);
      }
      if (!p || (p->flags & kFlagMarker)) {
        ms.erase(i);
        continue;
      }
      ms.items[i] = p;
      p->flags |= kFlagMarker;
    }
    t->markers_stale = false;
  }

  // ---- store -------------------------------------------------------------------------

  void add_struct(Item* it) { store.client(it->id.client).push_back(it); }

  void add_changed(Type* t, const std::string* sub) {
    const Item* item = t->item;
    if (!item || (item->id.clock < before(item->id.client) && !item->deleted())) {
      if (sub) {
        txn->changed[t].insert(*sub);
      } else if (std::find(txn->changed_lists.begin(), txn->changed_lists.end(), t) == txn->changed_lists.end()) {
        txn->changed_lists.push_back(t);
      }
    }
    if (!txn->local) clear_markers(t);
  }

  Item* split(Item* left, uint32_t diff) {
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
    r->content = left->content.splice(diff, left->length);
    left->right = r;
    if (r->right) r->right->left = r;
    txn->merge_structs.push_back(r->id);
    if (r->parent_sub && !r->right) r->parent->map[*r->parent_sub] = r;
    left->length = diff;
    return r;
  }

  Item* clean_start(Id id) {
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

  Item* clean_end(Id id) {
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

  // ---- integration ---------------------------------------------------------------------

  static bool same_origin(const Item* a, const Item* b) {
    return a->has_origin() == b->has_origin() && (!a->has_origin() || a->origin == b->origin);
  }
  static bool same_right_origin(const Item* a, const Item* b) {
    return a->has_right_origin() == b->has_right_origin() && (!a->has_right_origin() || a->right_origin == b->right_origin);
  }

  Item* map_first(Type* t, const std::string* key) {
    auto it = t->map.find(*key);
    Item* o = it == t->map.end() ? nullptr : it->second;
    while (o && o->left) o = o->left;
    return o;
  }

  // The struct holding o's origin: mostly the one left of o, which spares a look-up.
  Item* origin_item(const Item* o) const {
    Item* l = o->left;
    if (l && l->id.client == o->origin.client && l->id.clock <= o->origin.clock &&
        o->origin.clock < uint64_t{l->id.clock} + l->length) {
      return l;
    }
    return store.find(o->origin);
  }

  void make_gc(Item* it) {
    it->content = Content{};
    it->content.ref = kGc;
    it->flags = kFlagDeleted;
    it->parent = nullptr;
    it->parent_sub = nullptr;
    it->left = it->right = nullptr;
  }

  void integrate(Item* it) {
    Type* parent = it->parent;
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
      }
      it->right = r;
    }
    if (it->right) {
      it->right->left = it;
    } else if (it->parent_sub) {
      parent->map[*it->parent_sub] = it;
      if (it->left) delete_item(it->left);
    }
    if (!it->parent_sub && it->countable() && !it->deleted()) {
      parent->len16 += it->length;
      parent->len8 += it->weight(OffsetKind::Bytes);
    }
    add_struct(it);
    if (it->content.ref == kType) it->content.body->type->item = it;
    if (it->content.ref == kDeleted && !it->deleted()) {
      it->flags |= kFlagDeleted;
      txn->ds[it->id.client].push_back({it->id.clock, it->length});
    }
    add_changed(parent, it->parent_sub);
    if ((parent->item && parent->item->deleted()) || (it->parent_sub && it->right)) delete_item(it);
  }

  void delete_item(Item* it) {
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

  void gc_item(Item* it, bool parent_gcd) {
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

  // The missing client a raw struct waits for, if any.
  std::optional<ClientId> missing_of(const RawStruct& s) const {
    if (s.has_origin && s.origin.client != s.id.client && s.origin.clock >= store.state(s.origin.client)) return s.origin.client;
    if (s.has_right_origin && s.right_origin.client != s.id.client && s.right_origin.clock >= store.state(s.right_origin.client)) return s.right_origin.client;
    if (s.parent == RawStruct::Parent::ItemId && s.parent_id.client != s.id.client && s.parent_id.clock >= store.state(s.parent_id.client)) return s.parent_id.client;
    return std::nullopt;
  }

  Result<void> integrate_raw(RawStruct& s, uint32_t offset) {
    if (s.ref == kGc) {
      Item* it = pool.make();
      it->id = {s.id.client, s.id.clock + offset};
      it->length = s.length - offset;
      make_gc(it);
      add_struct(it);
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
    it->content = std::move(s.content);
    if (it->content.ref == kType) {
      Type& t = types.emplace_back();
      t.type_ref = it->content.body->type_ref;
      it->content.body->type = &t;
    }
    integrate(it);
    return {};
  }

  // Integrates what it can; returns the structs that must wait, encoded, with what they miss.
  Result<std::optional<PendingStructs>> integrate_structs(DecodedUpdate& u) {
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
    auto add_stack_to_rest = [&]() {
      for (RawStruct* s : stack) {
        const ClientId client = s->id.client;
        auto t = targets.find(client);
        if (t != targets.end() && !t->second.gone) {
          Target& tg = t->second;
          tg.i--;
          auto& dst = rest[client];
          for (size_t k = tg.i; k < tg.refs->size(); ++k) dst.push_back(std::move((*tg.refs)[k]));
          tg.gone = true;
          tg.i = 0;
        } else {
          rest[client].push_back(std::move(*s));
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
        } else if (auto miss = missing_of(*head)) {
          stack.push_back(head);
          auto t = targets.find(*miss);
          if (t == targets.end() || t->second.i >= t->second.size()) {
            update_missing(*miss, store.state(*miss));
            add_stack_to_rest();
          } else {
            head = &(*t->second.refs)[t->second.i++];
            continue;
          }
        } else if (offset == 0 || offset < head->length) {
          if (auto r = integrate_raw(*head, static_cast<uint32_t>(offset)); !r) return error(r.error());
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
    p.missing = std::move(missing_sv);
    p.update = encode_raw(out, {});
    return std::optional<PendingStructs>(std::move(p));
  }

  // Applies the deletions it can; returns the rest.
  DeleteSet apply_delete_set(const DeleteSet& ds) {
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

  static Bytes ds_update(const DeleteSet& ds) { return encode_raw({}, ds); }

  Result<void> apply(DecodedUpdate& u) {
    txn->local = false;
    auto rest = integrate_structs(u);
    if (!rest) return error(rest.error());
    bool retry = false;
    if (pending) {
      for (const auto& [client, clock] : pending->missing) {
        if (clock < store.state(client)) {
          retry = true;
          break;
        }
      }
      if (*rest) {
        for (const auto& [client, clock] : (*rest)->missing) {
          auto it = pending->missing.find(client);
          if (it == pending->missing.end() || it->second > clock) pending->missing[client] = clock;
        }
        auto merged = merge_updates(std::vector<Bytes>{pending->update, (*rest)->update});
        if (!merged) return error(merged.error());
        pending->update = std::move(*merged);
      }
    } else if (*rest) {
      pending = std::move(**rest);
    }
    DeleteSet ds_rest = apply_delete_set(u.ds);
    if (pending_ds) {
      auto old = decode_update(*pending_ds);
      pending_ds.reset();
      if (old) ds_rest = merge_ds(std::move(ds_rest), apply_delete_set((*old)->ds));
    }
    if (!ds_rest.empty()) pending_ds = ds_update(ds_rest);
    if (retry) {
      Bytes again = std::move(pending->update);
      pending.reset();
      auto d = decode_update(again);
      if (!d) return error(d.error());
      return apply(**d);
    }
    return {};
  }

  static DeleteSet merge_ds(DeleteSet a, const DeleteSet& b) {
    for (const auto& [c, v] : b) {
      auto& dst = a[c];
      dst.insert(dst.end(), v.begin(), v.end());
    }
    sort_and_merge(a);
    return a;
  }

  // ---- encoding ------------------------------------------------------------------------

  void write_item(wire::Encoder& e, const Item* it, uint32_t offset) const {
    if (it->is_gc()) {
      e.u8(kGc);
      e.var_uint(it->length - offset);
      return;
    }
    const bool has_origin = offset > 0 || it->has_origin();
    const Id origin = offset > 0 ? Id{it->id.client, it->id.clock + offset - 1} : it->origin;
    const uint8_t info = (it->content.ref & 0x1f) | (has_origin ? 0x80 : 0) | (it->has_right_origin() ? 0x40 : 0) |
                         (it->parent_sub ? 0x20 : 0);
    e.u8(info);
    if (has_origin) {
      e.var_uint(origin.client);
      e.var_uint(origin.clock);
    }
    if (it->has_right_origin()) {
      e.var_uint(it->right_origin.client);
      e.var_uint(it->right_origin.clock);
    }
    if (!has_origin && !it->has_right_origin()) {
      const Type* p = it->parent;
      if (!p->item) {
        e.var_uint(1);
        e.var_string(*p->root_name);
      } else {
        e.var_uint(0);
        e.var_uint(p->item->id.client);
        e.var_uint(p->item->id.clock);
      }
      if (it->parent_sub) e.var_string(*it->parent_sub);
    }
    write_content(e, it->content, it->length, offset);
  }

  void write_structs(wire::Encoder& e, const StateVector& sv) const {
    std::vector<std::pair<ClientId, Clock>> todo;
    for (const auto& [client, structs] : store.clients) {
      if (structs.empty()) continue;
      auto it = sv.find(client);
      const Clock known = it == sv.end() ? 0 : it->second;
      if (it == sv.end() || store.state(client) > known) todo.emplace_back(client, known);
    }
    std::sort(todo.begin(), todo.end(), [](auto& a, auto& b) { return a.first > b.first; });
    e.var_uint(todo.size());
    for (auto [client, clock] : todo) {
      const auto& structs = store.clients.at(client);
      clock = std::max(clock, structs[0]->id.clock);
      const auto start = static_cast<size_t>(store.find_index(structs, clock));
      e.var_uint(structs.size() - start);
      e.var_uint(client);
      e.var_uint(clock);
      write_item(e, structs[start], clock - structs[start]->id.clock);
      for (size_t i = start + 1; i < structs.size(); ++i) write_item(e, structs[i], 0);
    }
  }

  DeleteSet store_delete_set() const {
    DeleteSet ds;
    for (const auto& [client, structs] : store.clients) {
      std::vector<DeleteRange> ranges;
      for (size_t i = 0; i < structs.size(); ++i) {
        if (!structs[i]->deleted()) continue;
        const Clock clock = structs[i]->id.clock;
        uint32_t len = structs[i]->length;
        while (i + 1 < structs.size() && structs[i + 1]->deleted()) len += structs[++i]->length;
        ranges.push_back({clock, len});
      }
      if (!ranges.empty()) ds.emplace(client, std::move(ranges));
    }
    return ds;
  }

  Bytes encode_state(const StateVector& sv) const {
    wire::Encoder e;
    write_structs(e, sv);
    write_delete_set(e, store_delete_set());
    if (!pending && !pending_ds) return e.take();
    std::vector<Bytes> parts{e.take()};
    if (pending_ds) parts.push_back(*pending_ds);
    if (pending) {
      auto d = diff_update(pending->update, encode_state_vector(sv));
      if (d) parts.push_back(std::move(*d));
    }
    auto merged = merge_updates(parts);
    return merged ? std::move(*merged) : std::move(parts[0]);
  }

  // ---- transactions --------------------------------------------------------------------

  void begin() {
    TxnState& t = txn_storage;
    t.local = true;
    for (auto& [c, v] : t.ds) v.clear();
    t.changed.clear();
    t.changed_lists.clear();
    t.merge_structs.clear();
    fill_state(t.before_state);
    txn = &t;
  }

  size_t try_merge_with_lefts(ClientStructs& structs, size_t pos) {
    size_t i = pos;
    while (i > 0) {
      Item* l = structs[i - 1];
      Item* r = structs[i];
      if (l->deleted() == r->deleted() && l->is_gc() == r->is_gc() && merge_with(l, r)) {
        if (!r->is_gc()) {
          if (r->parent_sub) {
            auto m = r->parent->map.find(*r->parent_sub);
            if (m != r->parent->map.end() && m->second == r) m->second = l;
          }
          pool.release(r);
        }
        --i;
        continue;
      }
      break;
    }
    const size_t merged = pos - i;
    if (merged) structs.erase(pos + 1 - merged, pos + 1);
    return merged;
  }

  bool merge_with(Item* l, Item* r) {
    if (l->is_gc()) {
      l->length += r->length;
      return true;
    }
    if (!r->has_origin() || !(r->origin == l->last_id()) || l->right != r || !same_right_origin(l, r) ||
        l->id.client != r->id.client || l->id.clock + l->length != r->id.clock || l->deleted() != r->deleted() ||
        l->content.ref != r->content.ref || l->parent != r->parent) {
      return false;
    }
    // The left part's weight before the merge: a marker moved onto it starts there.
    const uint32_t left_weight = l->parent ? l->weight(l->parent->marker_kind) : 0;
    if (!l->content.merge(r->content)) return false;
    if (l->parent && (r->flags & kFlagMarker)) {
      Type* t = l->parent;
      if (const ptrdiff_t m = t->markers.find(r); m >= 0) {
        const auto i = static_cast<size_t>(m);
        if (l->flags & kFlagMarker) {
          t->markers.erase(i);
        } else {
          set_marker_item(t, i, l);
          if (!l->deleted() && l->countable()) t->markers.index[i] -= left_weight;
        }
      }
    }
    if (r->flags & kFlagKeep) l->flags |= kFlagKeep;
    l->right = r->right;
    if (l->right) l->right->left = l;
    l->length += r->length;
    return true;
  }

  MapEvent event_for(Type* t, const std::set<std::string>& keys) {
    MapEvent ev;
    auto adds = [&](const Item* x) { return x->id.clock >= before(x->id.client); };
    auto deletes = [&](const Item* x) { return ds_contains(txn->ds, x->id); };
    for (const auto& key : keys) {
      auto f = t->map.find(key);
      if (f == t->map.end()) continue;
      Item* item = f->second;
      MapKeyChange c{key, MapKeyChange::Action::Add, std::nullopt, std::nullopt};
      if (adds(item)) {
        Item* prev = item->left;
        while (prev && adds(prev)) prev = prev->left;
        if (deletes(item)) {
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

  Bytes commit(bool encode = true) {
    TxnState& t = *txn;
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
      const ptrdiff_t first = std::max<ptrdiff_t>(store.find_index(structs, before_clock), 1);
      for (auto i = static_cast<ptrdiff_t>(structs.size()) - 1; i >= first;) {
        i -= 1 + static_cast<ptrdiff_t>(try_merge_with_lefts(structs, static_cast<size_t>(i)));
      }
    }
    for (size_t k = t.merge_structs.size(); k-- > 0;) {
      const Id id = t.merge_structs[k];
      auto& structs = store.clients[id.client];
      const ptrdiff_t pos = store.find_index(structs, id.clock);
      if (pos < 0) continue;
      if (static_cast<size_t>(pos) + 1 < structs.size()) {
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
    txn = nullptr;
    for (auto& [fn, ev] : calls) fn(ev);
    return update;
  }
};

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
  if (chunks_.empty() || (pos == size_ && chunks_.back().items.size() >= kChunk)) {
    chunks_.emplace_back().items.reserve(kChunk);
    chunks_.back().starts.reserve(kChunk);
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

// ---- public interface ------------------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}
Subscription::~Subscription() { reset(); }
void Subscription::reset() {
  if (auto r = registry_.lock()) {
    std::erase_if(r->entries, [&](const ObserverEntry& e) { return e.id == id_; });
  }
  registry_.reset();
}

namespace {
struct Position {
  Item* left = nullptr;
  Item* right = nullptr;
  uint32_t index = 0;
};

// Splits `item` so that a new item starts `count` units of kind `k` into it.
Result<void> split_at(DocImpl& d, Item* item, uint32_t count, OffsetKind k) {
  uint32_t units = count;
  if (k == OffsetKind::Bytes && item->content.ref == kString) {
    const bool ascii = item->content.str.size() == item->length;
    if (!ascii && !wire::utf16_offset_of_byte(item->content.str, count, &units)) {
      return error("position is not on a character boundary");
    }
  }
  d.clean_start({item->id.client, item->id.clock + units});
  return {};
}

Result<Position> find_position(DocImpl& d, Type* t, uint32_t index, OffsetKind k) {
  if (t->marker_kind != k) {
    d.clear_markers(t);
    t->marker_kind = k;
  }
  Position pos;
  uint32_t count = index;
  pos.right = t->start;
  if (auto m = d.find_marker(t, index, k)) {
    pos.left = m->p->left;
    pos.right = m->p;
    pos.index = m->index;
    count = index - m->index;
  }
  while (pos.right && count > 0) {
    Item* r = pos.right;
    if (!r->deleted() && r->content.ref != kFormat) {
      if (count < r->weight(k)) {
        if (auto s = split_at(d, r, count, k); !s) return error(s.error());
      }
      pos.index += r->weight(k);
      count -= std::min(count, r->weight(k));
    }
    pos.left = r;
    pos.right = r->right;
  }
  return pos;
}
}  // namespace

uint32_t Text::length(OffsetKind kind) const { return type_->length(kind); }

std::string Text::to_string() const {
  std::string out;
  for (const Item* it = type_->start; it; it = it->right) {
    if (!it->deleted() && it->content.ref == kString) out += it->content.str;
  }
  return out;
}

Result<void> Text::insert(Transaction& txn, uint32_t index, std::string_view text, OffsetKind kind) {
  if (!txn.doc_ || !doc_->txn) return error("the transaction is already committed");
  if (text.empty()) return {};
  if (index > type_->length(kind)) return error("insert position beyond the end of the text");
  std::string str(text);
  wire::sanitize_utf8(str);
  auto pos = find_position(*doc_, type_, index, kind);
  if (!pos) return error(pos.error());
  while (pos->right && pos->right->deleted()) {
    pos->left = pos->right;
    pos->right = pos->right->right;
  }
  DocImpl& d = *doc_;
  Item* it = d.pool.make();
  it->id = {d.client_id, d.store.state(d.client_id)};
  it->length = wire::utf16_length(str);
  it->left = pos->left;
  it->right = pos->right;
  if (pos->left) {
    it->flags |= kFlagHasOrigin;
    it->origin = pos->left->last_id();
  }
  if (pos->right) {
    it->flags |= kFlagHasRightOrigin;
    it->right_origin = pos->right->id;
  }
  it->parent = type_;
  it->content.ref = kString;
  it->content.str = std::move(str);
  d.update_marker_changes(type_, pos->index, it->weight(kind));
  d.integrate(it);
  return {};
}

Result<void> Text::remove(Transaction& txn, uint32_t index, uint32_t length, OffsetKind kind) {
  if (!txn.doc_ || !doc_->txn) return error("the transaction is already committed");
  if (length == 0) return {};
  if (uint64_t{index} + length > type_->length(kind)) return error("removal beyond the end of the text");
  auto pos = find_position(*doc_, type_, index, kind);
  if (!pos) return error(pos.error());
  uint32_t remaining = length;
  Item* r = pos->right;
  while (remaining > 0 && r) {
    if (!r->deleted() && (r->content.ref == kString || r->content.ref == kEmbed || r->content.ref == kType)) {
      if (remaining < r->weight(kind)) {
        if (auto s = split_at(*doc_, r, remaining, kind); !s) return error(s.error());
      }
      remaining -= std::min(remaining, r->weight(kind));
      doc_->delete_item(r);
    }
    r = r->right;
  }
  doc_->update_marker_changes(type_, pos->index, -static_cast<int64_t>(length - remaining));
  return {};
}

std::optional<Any> Map::get(std::string_view key) const {
  auto it = type_->map.find(key);
  if (it == type_->map.end() || it->second->deleted()) return std::nullopt;
  return it->second->content.last_value();
}

bool Map::contains(std::string_view key) const {
  auto it = type_->map.find(key);
  return it != type_->map.end() && !it->second->deleted();
}

uint32_t Map::size() const {
  uint32_t n = 0;
  for (const auto& [k, v] : type_->map) n += v->deleted() ? 0 : 1;
  return n;
}

std::vector<std::pair<std::string, Any>> Map::entries() const {
  std::vector<std::pair<std::string, Any>> out;
  for (const auto& [k, v] : type_->map) {
    if (!v->deleted()) out.emplace_back(k, v->content.last_value());
  }
  return out;
}

void Map::set(Transaction& txn, std::string_view key, Any value) {
  if (!txn.doc_ || !doc_->txn) return;
  DocImpl& d = *doc_;
  auto f = type_->map.find(key);
  Item* left = f == type_->map.end() ? nullptr : f->second;
  Item* it = d.pool.make();
  it->id = {d.client_id, d.store.state(d.client_id)};
  it->length = 1;
  it->left = left;
  if (left) {
    it->flags |= kFlagHasOrigin;
    it->origin = left->last_id();
  }
  it->parent = type_;
  it->parent_sub = d.intern(key);
  if (value.is_bytes()) {
    it->content.ref = kBinary;
    it->content.b().binary = value.as_bytes();
  } else {
    it->content.ref = kAny;
    it->content.b().any.push_back(std::move(value));
  }
  d.integrate(it);
}

bool Map::remove(Transaction& txn, std::string_view key) {
  if (!txn.doc_ || !doc_->txn) return false;
  auto f = type_->map.find(key);
  if (f == type_->map.end() || f->second->deleted()) return false;
  doc_->delete_item(f->second);
  return true;
}

Subscription Map::observe(Observer observer) {
  auto& r = *doc_->registry;
  const uint64_t id = r.next_id++;
  r.entries.push_back({type_, id, std::move(observer)});
  return Subscription(doc_->registry, id);
}

Transaction::Transaction(Transaction&& o) noexcept : doc_(o.doc_), owner_(o.owner_) { o.doc_ = nullptr; }
Transaction::~Transaction() {
  finish();  // nobody can see the update of a dropped transaction
}

Result<void> Transaction::apply_update(const Update& update) {
  if (!doc_) return error("the transaction is already committed");
  DecodedUpdate copy;
  for (const auto& [c, v] : update.impl_->clients) {
    std::vector<RawStruct> structs;
    structs.reserve(v.size());
    for (const auto& s : v) structs.push_back(s.clone());
    copy.clients.emplace_back(c, std::move(structs));
  }
  copy.ds = update.impl_->ds;
  return doc_->apply(copy);
}

Result<void> Transaction::apply_update(Update&& update) {
  if (!doc_) return error("the transaction is already committed");
  return doc_->apply(*update.impl_);
}

void Transaction::finish() {
  if (!doc_) return;
  DocImpl* d = doc_;
  doc_ = nullptr;
  if (owner_) d->commit(false);
}

Result<void> Transaction::apply_update(std::span<const uint8_t> bytes) {
  if (!doc_) return error("the transaction is already committed");
  auto u = decode_update(bytes);
  if (!u) return error(u.error());
  return doc_->apply(**u);
}

Bytes Transaction::commit() {
  if (!doc_) return {};
  DocImpl* d = doc_;
  doc_ = nullptr;
  return owner_ ? d->commit() : Bytes{};
}

Doc::Doc(ClientId client_id, bool gc) : impl_(std::make_unique<DocImpl>()) {
  impl_->client_id = client_id;
  impl_->gc = gc;
}
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;
Doc::~Doc() = default;
ClientId Doc::client_id() const { return impl_->client_id; }
bool Doc::gc() const { return impl_->gc; }
Text Doc::get_text(std::string_view name) { return Text(impl_.get(), impl_->root(name)); }
Map Doc::get_map(std::string_view name) { return Map(impl_.get(), impl_->root(name)); }

std::vector<RootInfo> Doc::roots() const {
  std::vector<RootInfo> out;
  for (const auto& [name, t] : impl_->roots) out.push_back({name, !t->map.empty(), t->start != nullptr});
  return out;
}

Transaction Doc::transact() {
  if (impl_->txn) return Transaction(impl_.get(), false);
  impl_->begin();
  return Transaction(impl_.get(), true);
}

StateVector Doc::state_vector() const { return impl_->state_vector(); }
Bytes Doc::encode_state_vector() const { return yjs::encode_state_vector(impl_->state_vector()); }

Result<Bytes> Doc::encode_state_as_update(std::span<const uint8_t> state_vector) const {
  StateVector sv;
  if (!state_vector.empty()) {
    auto d = decode_state_vector(state_vector);
    if (!d) return error(d.error());
    sv = std::move(*d);
  }
  return impl_->encode_state(sv);
}

Bytes Doc::encode_state_as_update(const StateVector& sv) const { return impl_->encode_state(sv); }

Result<void> Doc::apply_update(std::span<const uint8_t> update) {
  auto u = decode_update(update);
  if (!u) return error(u.error());
  auto txn = transact();
  auto r = impl_->apply(**u);
  txn.finish();
  return r;
}

bool Doc::has_pending() const { return impl_->pending.has_value() || impl_->pending_ds.has_value(); }

}  // namespace tarv::yjs
