// The document's state and the operations on it, shared by the files of the engine: the
// struct store, position markers, integration, deletion and garbage collection, the
// encoding of the state, and transactions. Not part of the public interface.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/yjs/internal.h"

namespace tarv::yjs {

inline std::unexpected<Error> error(std::string m, ErrorKind kind = ErrorKind::Malformed) {
  return std::unexpected(Error{kind, std::move(m)});
}
inline std::unexpected<Error> error(Error e) { return std::unexpected(std::move(e)); }

struct Subscription::Registry {
  std::vector<ObserverEntry> entries;
  uint64_t next_id = 1;
};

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
  static constexpr size_t kFirstChunk = 2;  // a space loads one document per file, most of them small
  static constexpr size_t kMaxChunk = 1024;
  std::vector<Item*> chunks_;
  size_t chunk_size_ = 0;
  size_t used_ = 0;
  std::vector<Item*> free_;
};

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

// What applying an update changed, step by step, so that an update refused part way is
// taken back exactly and the document is left as it was. Steps are undone newest first, so
// each one finds its neighbours as it left them.
struct Undo {
  enum Kind : uint8_t { Added, Split, Deleted, TypeMade, RootMade, KeyMade, ChangedKey, ChangedList, ChangedDropped };
  Kind kind;
  bool counted = false;    // Added, Deleted: the item's length counts in its parent's
  bool ds_pushed = false;  // Added: it entered the transaction's delete set
  bool set_start = false;  // Added: it became its parent's first item
  bool set_map = false;    // Added: it became its key's current item, in place of `other`
  Item* item = nullptr;    // Added, Deleted; Split: the left part
  Item* other = nullptr;   // Split: the right part; Added: its key's item before it
  Type* type = nullptr;    // ChangedKey, ChangedList, ChangedDropped
  const std::string* key = nullptr;  // KeyMade, ChangedKey
  uint32_t extra_bytes = 0;          // Split: UTF-8 bytes a cut through a surrogate pair added
  char pair[4] = {};                 // Split: the character that cut replaced
  size_t dropped = 0;                // ChangedDropped: its entry in Journal::dropped
};

struct Journal {
  struct Dropped {
    std::optional<std::set<std::string>> keys;
    std::optional<size_t> list_at;
  };
  std::vector<Undo> steps;
  std::vector<Dropped> dropped;
};

struct DocImpl {
  static constexpr size_t kMaxMarkers = 80;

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
  uint64_t pending_ds_weight = 0;
  Journal* journal = nullptr;  // set while an update is applied
  TxnState* txn = nullptr;  // the open transaction, if any
  TxnState txn_storage;     // reused so that small transactions allocate little
  StateVector after_state;
  std::shared_ptr<Subscription::Registry> registry = std::make_shared<Subscription::Registry>();
  uint64_t marker_clock = 0;

  void journal_step(Undo u) {
    if (journal) journal->steps.push_back(u);
  }

  const std::string* intern(std::string_view key) {
    auto [at, fresh] = keys.emplace(key);
    if (fresh) journal_step({.kind = Undo::KeyMade, .key = &*at});
    return &*at;
  }

  Type* root(std::string_view name) {
    auto it = roots.find(name);
    if (it != roots.end()) return it->second;
    Type& t = types.emplace_back();
    t.root_name = intern(name);
    roots.emplace(std::string(name), &t);
    journal_step({.kind = Undo::RootMade});
    return &t;
  }

  // Takes back every step after `mark`, newest first (undo.cpp).
  void undo_to(size_t mark, size_t merge_mark);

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

  // ---- markers (markers.cpp) -------------------------------------------------------------

  void clear_markers(Type* t);
  static void set_marker_item(Type* t, size_t i, Item* p) {
    t->markers.items[i] = p;
    p->flags |= kFlagMarker;
    if (p->deleted() || !p->countable()) t->markers_stale = true;
  }
  void overwrite_marker(Type* t, size_t i, Item* p, uint32_t index);
  Marker mark_position(Type* t, Item* p, uint32_t index);
  static ptrdiff_t nearest_marker(const Markers& ms, uint32_t index);
  std::optional<Marker> find_marker(Type* t, uint32_t index, OffsetKind k);
  void update_marker_changes(Type* t, uint32_t index, int64_t len);
  void move_stale_markers(Type* t);

  // ---- store and splitting (store.cpp) ---------------------------------------------------

  void add_struct(Item* it) { store.client(it->id.client).push_back(it); }
  Item* split(Item* left, uint32_t diff);
  Item* clean_start(Id id);
  Item* clean_end(Id id);

  // ---- integration (integrate.cpp) -------------------------------------------------------

  void add_changed(Type* t, const std::string* sub);
  static bool same_origin(const Item* a, const Item* b) {
    return a->has_origin() == b->has_origin() && (!a->has_origin() || a->origin == b->origin);
  }
  static bool same_right_origin(const Item* a, const Item* b) {
    return a->has_right_origin() == b->has_right_origin() && (!a->has_right_origin() || a->right_origin == b->right_origin);
  }
  Item* map_first(Type* t, const std::string* key);
  Item* origin_item(const Item* o) const;
  void make_gc(Item* it);
  void integrate(Item* it);
  static constexpr size_t kOrderWalk = 1 << 14;
  static bool lies_right_of(const Item* left, const Item* right);
  std::optional<ClientId> missing_of(const RawStruct& s) const;
  Result<void> integrate_raw(RawStruct& s, uint32_t offset);
  Result<std::optional<PendingStructs>> integrate_structs(DecodedUpdate& u);
  // Applies an update whole, or refuses it and leaves the document as it was.
  Result<void> apply(DecodedUpdate& u);
  Result<void> apply_steps(DecodedUpdate& u);
  // Called before a local edit takes the next clock of this document's own client: pending
  // structs under that client are retried, and refused when they still cannot be placed;
  // pending deletions under it are refused.
  void settle_own_pending();

  // ---- deletion and garbage collection (delete.cpp) --------------------------------------

  void delete_item(Item* it);
  void gc_item(Item* it, bool parent_gcd);
  DeleteSet apply_delete_set(const DeleteSet& ds);
  static Bytes ds_update(const DeleteSet& ds) { return encode_raw({}, ds); }
  static DeleteSet merge_ds(DeleteSet a, const DeleteSet& b);

  // ---- encoding of the state (encode_state.cpp) ------------------------------------------

  void write_item(wire::Encoder& e, const Item* it, uint32_t offset) const;
  void write_structs(wire::Encoder& e, const StateVector& sv) const;
  DeleteSet store_delete_set() const;
  Bytes encode_state(const StateVector& sv) const;

  // ---- transactions (transaction.cpp) ----------------------------------------------------

  void begin();
  size_t try_merge_with_lefts(ClientStructs& structs, size_t pos);
  static bool mergeable(const Item* l, const Item* r);
  void merge_into(Item* l, Item* r);
  MapEvent event_for(Type* t, const std::set<std::string>& keys);
  Bytes commit(bool encode = true);
};

}  // namespace tarv::yjs
