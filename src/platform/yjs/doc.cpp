// The public interface of the document: text and map handles with their local operations,
// transactions, subscriptions and the document itself. The engine behind it is DocImpl
// (doc_impl.h).
#include "platform/yjs/doc.h"

#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

// ---- public interface ------------------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  // Without this check a self-move would unregister the observer it is meant to keep.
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
  // The registry is held weakly, so when the document is already gone there is nothing to remove.
  if (auto r = registry_.lock()) {
    std::erase_if(r->entries, [&](const ObserverEntry& e) { return e.id == id_; });
  }
  registry_.reset();
}

namespace {
// A gap in a sequence, between left and right; index counts the live units before it, in the unit
// of the search.
struct Position {
  Item* left = nullptr;
  Item* right = nullptr;
  uint32_t index = 0;
};

// Splits `item` so that a new item starts `count` units of kind `k` into it.
Result<void> split_at(DocImpl& d, Item* item, uint32_t count, OffsetKind k) {
  uint32_t units = count;
  if (k == OffsetKind::Bytes && item->content.ref == kString) {
    // Byte count and UTF-16 length agree only when every character is ASCII, and then the offset
    // needs no conversion. In "aéb", byte 3 becomes unit 2, while byte 2 lies inside the é and is
    // refused.
    const bool ascii = item->content.str.size() == item->length;
    if (!ascii && !wire::utf16_offset_of_byte(item->content.str, count, &units)) {
      return error("position is not on a character boundary", ErrorKind::Usage);
    }
  }
  d.clean_start({item->id.client, item->id.clock + units});
  return {};
}

Result<Position> find_position(DocImpl& d, Type* t, uint32_t index, OffsetKind k) {
  // Marker indexes are kept in one unit per type, so a search in the other unit discards them all.
  if (t->marker_kind != k) {
    d.clear_markers(t);
    t->marker_kind = k;
  }
  Position pos;
  uint32_t count = index;
  pos.right = t->start;
  // The walk can start at a marker instead of the first item. The marker must not lie beyond
  // index, since the subtraction is unsigned.
  if (auto m = d.find_marker(t, index, k)) {
    pos.left = m->p->left;
    pos.right = m->p;
    pos.index = m->index;
    count = index - m->index;
  }
  // Deleted items and formats are passed without counting. For index 5 in "abc", "defg", the first
  // item leaves count 2, the second is split into "de" and "fg", and the gap falls between them.
  // After the split r weighs exactly count, so the loop ends there.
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
  // The first test catches a transaction that was ended or moved from, the second a joined one
  // whose outer transaction has committed.
  if (!txn.doc_ || !doc_->txn) return error("the transaction is already committed", ErrorKind::Usage);
  if (text.empty()) return {};
  // This can integrate waiting structs into this very text and use up clocks, so it runs before
  // the length check, the position search and the choice of id.
  doc_->settle_own_pending();
  if (index > type_->length(kind)) return error("insert position beyond the end of the text", ErrorKind::Usage);
  std::string str(text);
  // Cleaned before anything is measured, so that the item's length and weight describe the text
  // actually stored.
  wire::sanitize_utf8(str);
  auto pos = find_position(*doc_, type_, index, kind);
  if (!pos) return error(pos.error());
  // The search stops as soon as its count is used up, which may be in front of deleted items; the
  // new text goes after them.
  while (pos->right && pos->right->deleted()) {
    pos->left = pos->right;
    pos->right = pos->right->right;
  }
  DocImpl& d = *doc_;
  Item* it = d.pool.make();
  // The new item takes the next free clock of this client and covers one clock per UTF-16 unit,
  // whichever unit the caller counts in.
  it->id = {d.client_id, d.store.state(d.client_id)};
  it->length = wire::utf16_length(str);
  it->left = pos->left;
  it->right = pos->right;
  // The origins record the neighbours by id, the last unit on the left and the first on the right,
  // so that other replicas can place the item. A missing neighbour leaves its flag unset.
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
  // Markers after the insertion shift by the new weight, in the unit find_position has just set
  // for them; weight needs the content in place.
  d.update_marker_changes(type_, pos->index, it->weight(kind));
  d.integrate(it);
  return {};
}

Result<void> Text::remove(Transaction& txn, uint32_t index, uint32_t length, OffsetKind kind) {
  if (!txn.doc_ || !doc_->txn) return error("the transaction is already committed", ErrorKind::Usage);
  if (length == 0) return {};
  // Widened to 64 bits, so an index near the 32-bit limit plus a length cannot wrap round and pass
  // the check.
  if (uint64_t{index} + length > type_->length(kind)) return error("removal beyond the end of the text", ErrorKind::Usage);
  auto pos = find_position(*doc_, type_, index, kind);
  if (!pos) return error(pos.error());
  uint32_t remaining = length;
  Item* r = pos->right;
  while (remaining > 0 && r) {
    if (!r->deleted() && (r->content.ref == kString || r->content.ref == kEmbed || r->content.ref == kType)) {
      // The last item may reach past the range. Splitting shortens r to exactly the remaining
      // units, so only those are deleted.
      if (remaining < r->weight(kind)) {
        if (auto s = split_at(*doc_, r, remaining, kind); !s) return error(s.error());
      }
      remaining -= std::min(remaining, r->weight(kind));
      doc_->delete_item(r);
    }
    // delete_item only flags r and leaves its links in place, so the walk can go on from it.
    r = r->right;
  }
  doc_->update_marker_changes(type_, pos->index, -static_cast<int64_t>(length - remaining));
  return {};
}

std::optional<Any> Map::get(std::string_view key) const {
  auto it = type_->map.find(key);
  // A removed key stays in the map with its deleted item, so finding the key does not prove that
  // it has a value.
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
  d.settle_own_pending();
  auto f = type_->map.find(key);
  // Looked up after the pending structs are settled, as they may have replaced the current item. A
  // deleted item still serves as the left neighbour, which keeps the key's history in one chain.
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
  // The interned pointer outlives the caller's key, and its presence marks the item as a map entry
  // rather than a list item.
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
  // A deletion takes no new clock of this client, so unlike set it need not settle pending structs
  // first.
  doc_->delete_item(f->second);
  return true;
}

Subscription Map::observe(Observer observer) {
  auto& r = *doc_->registry;
  const uint64_t id = r.next_id++;
  r.entries.push_back({type_, id, std::move(observer)});
  return Subscription(doc_->registry, id);
}

// The source loses its document, so only one of the two can commit.
Transaction::Transaction(Transaction&& o) noexcept : doc_(o.doc_), owner_(o.owner_) { o.doc_ = nullptr; }
Transaction::~Transaction() {
  finish();  // nobody can see the update of a dropped transaction
}

Result<void> Transaction::apply_update(const Update& update) {
  if (!doc_) return error("the transaction is already committed", ErrorKind::Usage);
  // apply takes the decoded update by non-const reference and may use it up, so it works on a
  // clone and the caller can apply the same Update again.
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
  if (!doc_) return error("the transaction is already committed", ErrorKind::Usage);
  return doc_->apply(*update.impl_);
}

void Transaction::finish() {
  if (!doc_) return;
  DocImpl* d = doc_;
  // Cleared before the commit, so a later finish, commit or the destructor does nothing. A joined
  // transaction only lets go; its changes stay with the outer one.
  doc_ = nullptr;
  if (owner_) d->commit(false);
}

Result<void> Transaction::apply_update(std::span<const uint8_t> bytes) {
  if (!doc_) return error("the transaction is already committed", ErrorKind::Usage);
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
// Text and Map handles point at the DocImpl, not the Doc, so they stay valid when a Doc is moved.
// These members are defined here because DocImpl is incomplete in the header.
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;
Doc::~Doc() = default;
ClientId Doc::client_id() const { return impl_->client_id; }
bool Doc::gc() const { return impl_->gc; }
Text Doc::get_text(std::string_view name) { return Text(impl_.get(), impl_->root(name)); }
Map Doc::get_map(std::string_view name) { return Map(impl_.get(), impl_->root(name)); }

std::vector<RootInfo> Doc::roots() const {
  std::vector<RootInfo> out;
  // Deleted items count as well: a root whose text was removed still reports a sequence.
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
  // Decoded first, so malformed bytes never open a transaction.
  auto u = decode_update(update);
  if (!u) return error(u.error());
  auto txn = transact();
  auto r = impl_->apply(**u);
  // Ended on failure too. If another transaction was already open, transact joined it and this
  // leaves it open.
  txn.finish();
  return r;
}

bool Doc::has_pending() const { return impl_->pending.has_value() || impl_->pending_ds.has_value(); }

}  // namespace tarv::yjs
