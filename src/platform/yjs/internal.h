// Internal model of the engine: ids, content, structs (items, GC, skip), the struct store,
// delete sets, decoded updates and the document state. Not part of the public interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/yjs/doc.h"
#include "platform/yjs/encoding.h"

namespace tarv::yjs {

struct Id {
  ClientId client = 0;
  Clock clock = 0;
  bool operator==(const Id&) const = default;
};

// Struct and content kinds as numbered on the wire (the low five bits of the info byte).
enum Ref : uint8_t {
  kGc = 0,
  kDeleted = 1,
  kJson = 2,
  kBinary = 3,
  kString = 4,
  kEmbed = 5,
  kFormat = 6,
  kType = 7,
  kAny = 8,
  kDoc = 9,
  kSkip = 10,
};

enum TypeRef : uint32_t {
  kYArray = 0,
  kYMap = 1,
  kYText = 2,
  kYXmlElement = 3,
  kYXmlFragment = 4,
  kYXmlHook = 5,
  kYXmlText = 6,
};

// Payload of the content kinds other than strings and deleted runs.
struct ContentBody {
  std::string key;                // Format key; XmlElement node name / XmlHook name
  std::string text;               // Embed and Format value (JSON text); Doc guid
  std::vector<std::string> json;  // Json: one JSON text per element ("undefined" kept)
  std::vector<Any> any;           // Any elements; Doc options (one element)
  Bytes binary;
  uint32_t type_ref = 0;
  Type* type = nullptr;  // set once a Type item is integrated
};

// Content of one struct. Strings live in `str` (UTF-8); lengths count UTF-16 units.
struct Content {
  uint8_t ref = kDeleted;
  std::string str;
  std::unique_ptr<ContentBody> body;

  bool countable() const { return ref != kDeleted && ref != kFormat && ref != kGc && ref != kSkip; }
  ContentBody& b() {
    if (!body) body = std::make_unique<ContentBody>();
    return *body;
  }
  Content clone() const;
  // Splits off everything from `offset` (UTF-16 units) into the returned content.
  Content splice(uint32_t offset, uint32_t length);
  // Appends `right` when both are of a kind that merges; false otherwise.
  bool merge(Content& right);
  // The value a map reads from this content's last element.
  Any last_value() const;
};

enum ItemFlags : uint8_t {
  kFlagDeleted = 1,
  kFlagKeep = 2,
  kFlagMarker = 4,
  kFlagHasOrigin = 8,
  kFlagHasRightOrigin = 16,
};

// One struct of the store: an item with content, or a GC struct (content.ref == kGc).
struct Item {
  Id id;
  uint32_t length = 0;
  uint8_t flags = 0;
  Id origin;
  Id right_origin;
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  const std::string* parent_sub = nullptr;  // interned by DocImpl
  Content content;

  bool is_gc() const { return content.ref == kGc; }
  bool deleted() const { return flags & kFlagDeleted; }
  bool countable() const { return content.countable(); }
  bool has_origin() const { return flags & kFlagHasOrigin; }
  bool has_right_origin() const { return flags & kFlagHasRightOrigin; }
  Id last_id() const { return {id.client, id.clock + length - 1}; }
  // Weight in a text position of the given unit.
  uint32_t weight(OffsetKind k) const {
    return k == OffsetKind::Bytes && content.ref == kString ? static_cast<uint32_t>(content.str.size()) : length;
  }
};

struct Marker {
  Item* p;
  uint32_t index;
};

// A sequence's cache of recent positions: item `items[i]` starts at `index[i]`. Kept as
// separate arrays so that the scans run over one dense array of indices.
struct Markers {
  std::vector<Item*> items;
  std::vector<uint32_t> index;
  std::vector<uint64_t> stamp;  // last use; the least recent one is replaced when full

  size_t size() const { return items.size(); }
  void push(Item* p, uint32_t i, uint64_t s) {
    items.push_back(p);
    index.push_back(i);
    stamp.push_back(s);
  }
  void erase(size_t i) {
    items.erase(items.begin() + static_cast<ptrdiff_t>(i));
    index.erase(index.begin() + static_cast<ptrdiff_t>(i));
    stamp.erase(stamp.begin() + static_cast<ptrdiff_t>(i));
  }
  void clear() {
    items.clear();
    index.clear();
    stamp.clear();
  }
  ptrdiff_t find(const Item* p) const {
    auto it = std::find(items.begin(), items.end(), p);
    return it == items.end() ? -1 : it - items.begin();
  }
};

struct Type {
  Item* start = nullptr;
  std::map<std::string, Item*, std::less<>> map;  // key -> current (rightmost) item
  Item* item = nullptr;                           // the item holding this type; null for roots
  const std::string* root_name = nullptr;
  uint32_t type_ref = kYMap;
  uint32_t depth = 0;  // levels below its root; roots are 0
  uint32_t len16 = 0;
  uint32_t len8 = 0;
  Markers markers;
  OffsetKind marker_kind = OffsetKind::Bytes;
  bool markers_stale = false;  // some marker may sit on a deleted or uncountable item
  uint32_t length(OffsetKind k) const { return k == OffsetKind::Bytes ? len8 : len16; }
};

struct DeleteRange {
  Clock clock;
  uint32_t len;
};
using DeleteSet = std::map<ClientId, std::vector<DeleteRange>>;
void sort_and_merge(DeleteSet& ds);
bool ds_contains(const DeleteSet& ds, Id id);

// A struct as read from an update, before (or instead of) integration.
struct RawStruct {
  uint8_t ref = kGc;  // kGc, kSkip or a content ref
  Id id;
  uint32_t length = 0;
  bool has_origin = false, has_right_origin = false;
  Id origin, right_origin;
  enum class Parent : uint8_t { None, Root, ItemId } parent = Parent::None;
  std::string parent_name;
  Id parent_id;
  bool has_parent_sub = false;
  std::string parent_sub;
  Content content;

  RawStruct clone() const;
  // Drops the first `diff` units, as a later slice of the same run.
  void slice_front(uint32_t diff);
  bool merge(RawStruct& right);
};

struct DecodedUpdate {
  // Per client in the order read; each client's structs have ascending clocks.
  std::vector<std::pair<ClientId, std::vector<RawStruct>>> clients;
  DeleteSet ds;
};

// What one update may add, as a weight: a struct or a value weighs 1, a nested type (a
// struct that opens a type of its own) weighs kTypeWeight more, for the type it holds. An
// update beyond the bound, or one that nests types deeper than kMaxTypeDepth levels below
// a root, is refused as malformed. Honest documents stay far below both (npm yjs writes a
// text of 200,000 separate runs as 200,000 structs); the bounds keep one peer's message
// from costing the receiver gigabytes: an update at the bound holds about 400 bytes per
// unit of weight while it is applied, some 400 MiB.
inline constexpr uint64_t kMaxUpdateWeight = 1'000'000;
inline constexpr uint64_t kTypeWeight = 4;
inline constexpr uint32_t kMaxTypeDepth = 10'000;
// What may wait for missing updates (structs and deletions, weighed alike) across all
// updates: an update that would make it more is refused, so a peer cannot grow it.
inline constexpr uint64_t kMaxPendingWeight = kMaxUpdateWeight;
// A document's saved state is the sum of many updates, each within the bound, so it may
// weigh more than one of them; it has a bound of its own, ten updates' worth, so that an
// honest document that grew past one update's weight still loads, and a hostile state
// left on disk cannot cost gigabytes at every start.
inline constexpr uint64_t kMaxSavedStateWeight = 10 * kMaxUpdateWeight;
// Updates the document wrote itself (what is pending) are decoded without the bound.
inline constexpr uint64_t kUnbounded = UINT64_MAX;

Result<std::unique_ptr<DecodedUpdate>> decode_update(std::span<const uint8_t> bytes,
                                                     uint64_t max_weight = kMaxUpdateWeight);
// Writes the raw structs of each client (clients given in writing order) and a delete set.
Bytes encode_raw(const std::vector<std::pair<ClientId, std::vector<RawStruct>>>& clients,
                 const DeleteSet& ds);
void write_delete_set(wire::Encoder& e, const DeleteSet& ds);
void write_content(wire::Encoder& e, const Content& c, uint32_t length, uint32_t offset);

// One client's structs in clock order, each starting where the one before it ends. Held
// in chunks of a bounded size, so that splitting or merging a struct far from the end
// moves at most one chunk; each chunk keeps its structs' first clocks in a dense array,
// and the chunks' first clocks and first indices are dense arrays too, so a look-up by
// clock never reads a struct until it has found it.
class ClientStructs {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Item* operator[](size_t i) const {
    if (last_chunk_ < chunks_.size()) {  // most accesses stay in the chunk of the previous one
      const std::vector<Item*>& in = chunks_[last_chunk_].items;
      const size_t j = i - offsets_[last_chunk_];
      if (j < in.size()) return in[j];
    }
    const size_t c = chunk_of(i);
    return chunks_[c].items[i - offsets_[c]];
  }
  Item* front() const { return chunks_.front().items.front(); }
  Item* back() const { return back_; }
  Clock first_clock() const { return firsts_.front(); }

  void push_back(Item* p) { insert(size_, p); }
  void insert(size_t pos, Item* p);
  void erase(size_t first, size_t last);
  // Index of the struct whose first clock is the last one not after `clock`; the caller
  // checks that it is not empty and that `clock` is not before the first struct.
  size_t last_starting_at_or_before(Clock clock) const;
  // The same, searching only a few neighbours of index `near` inside its chunk; false
  // when they do not hold `clock`.
  bool last_starting_near(size_t near, Clock clock, size_t* index) const;

 private:
  static constexpr size_t kChunk = 512;
  struct Chunk {
    std::vector<Item*> items;
    std::vector<Clock> starts;
  };
  size_t chunk_of(size_t i) const;
  void split_chunk(size_t c);

  std::vector<Chunk> chunks_;
  std::vector<size_t> offsets_;  // index of each chunk's first struct
  std::vector<Clock> firsts_;    // first clock of each chunk
  size_t size_ = 0;
  Item* back_ = nullptr;  // the newest struct, read by every look-up
  mutable size_t last_chunk_ = 0;  // where the previous index landed
};

class StructStore {
 public:
  std::unordered_map<ClientId, ClientStructs> clients;

  Clock state(ClientId client) const {
    const ClientStructs* v = find_client(client);
    if (!v || v->empty()) return 0;
    const Item* last = v->back();
    return last->id.clock + last->length;
  }
  // The structs of a client, or null. Clients never leave the store, so the list of the
  // client asked for last is kept at hand: most calls ask for the same one.
  const ClientStructs* find_client(ClientId client) const {
    if (last_list_ && client == last_client_) return last_list_;
    auto it = clients.find(client);
    if (it == clients.end()) return nullptr;
    last_client_ = client;
    return last_list_ = &it->second;
  }
  ClientStructs* find_client(ClientId client) {
    return const_cast<ClientStructs*>(std::as_const(*this).find_client(client));
  }
  ClientStructs& client(ClientId client) {
    if (ClientStructs* v = find_client(client)) return *v;
    return clients[client];
  }
  // Forgets a client whose structs were all taken back.
  void drop_if_empty(ClientId client) {
    auto it = clients.find(client);
    if (it == clients.end() || !it->second.empty()) return;
    clients.erase(it);
    last_list_ = nullptr;
    hint_structs_ = nullptr;
  }
  // Index of the struct holding `clock`, or -1.
  ptrdiff_t find_index(const ClientStructs& structs, Clock clock) const;
  Item* find(Id id) const;

 private:
  mutable ClientId last_client_ = 0;
  mutable const ClientStructs* last_list_ = nullptr;
  // Where the last look-up ended; only ever a guess, checked before use.
  mutable const ClientStructs* hint_structs_ = nullptr;
  mutable size_t hint_ = 0;
};

struct PendingStructs {
  std::map<ClientId, Clock> missing;  // retried once a client's state passes its clock
  std::map<ClientId, Clock> firsts;   // first clock held of each client
  Bytes update;
  uint64_t weight = 0;  // as the decoder weighs it, at most (merging may drop some)
};

// The weight of a struct held in memory, as the decoder counts it: the struct, the type it
// opens, and each value in it.
uint64_t weight_of(const RawStruct& s);
// The weight of a delete set: each client and each range.
uint64_t weight_of(const DeleteSet& ds);

// Merging and diffing of updates the document wrote itself, under a bound of the caller's.
Result<Bytes> merge_updates(std::span<const Bytes> updates, uint64_t max_weight);
Result<Bytes> diff_update(std::span<const uint8_t> update, std::span<const uint8_t> state_vector,
                          uint64_t max_weight);

struct ObserverEntry {
  Type* type;
  uint64_t id;
  Map::Observer fn;
};

struct TxnState {
  StateVector before_state;
  DeleteSet ds;
  std::map<Type*, std::set<std::string>> changed;  // map keys only; "" never used for lists
  std::vector<Type*> changed_lists;
  std::vector<Id> merge_structs;
  bool local = true;
};

}  // namespace tarv::yjs
