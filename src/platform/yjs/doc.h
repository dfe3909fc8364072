// A CRDT document that speaks the Yjs version-1 update format.
//
// Contract:
// - A Doc is made with a client id (kept below 2^32 by callers) and a gc flag. With gc on,
//   deleted content becomes deleted-content items and children of deleted types become GC
//   structs. Roots are looked up by name and created on first access; making a root that
//   holds nothing produces no update.
// - Text positions and lengths count UTF-8 bytes by default (OffsetKind::Bytes) and must lie
//   on character boundaries; OffsetKind::Utf16 counts UTF-16 code units, which is what every
//   clock and length of the model and the wire counts. Text renders only its string items.
// - Map values are Any (see any.h); binary values are stored as binary content.
// - Every change happens inside a Transaction (Doc::transact); at most one is open per Doc.
//   Transaction::commit returns the version-1 update of exactly what the transaction
//   changed (empty bytes when it changed nothing) and then calls map observers with the
//   keys that changed, old and new values included.
// - Updates whose predecessors are missing are kept pending (structs and deletions), retried
//   on every later apply, included in encode_state_as_update, and reported by has_pending.
//   Structs the document holds already never wait, and pending parts at clocks it holds are
//   dropped. Before a local edit takes its client's next clocks, pending structs under that
//   client, or referring to its clocks not yet written, and pending deletions of them, are
//   retried and then refused. The encoded state always loads into a fresh document with the
//   same text and state vector.
// - Malformed input gives an error value; nothing throws across this interface. An item
//   whose right origin does not follow its left origin is malformed. So is an update beyond
//   the engine's bounds (internal.h): what one update may add (structs, values, entries),
//   how deep it nests types, and how much may wait for missing updates across updates; it
//   is refused before it is held where the decoder can tell, else taken back. A refused
//   update leaves the document, what waits and the observers exactly as they were. Deletion
//   and garbage collection walk nested types without recursion.
// - A Doc is used by one thread at a time. Text and Map handles, and Transactions, must not
//   outlive their Doc; a Subscription may.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yjs/any.h"

namespace tarv::yjs {

// Why the engine refused something. Malformed: the bytes are not a well-formed update or
// state vector. TooLarge: a well-formed update beyond the engine's bounds (what one update
// may add, how deep types nest, how much may wait for missing updates); it is refused as
// malformed input too, and the document stays as it was. Usage: a call the document cannot
// serve (a position beyond the end, a committed transaction).
enum class ErrorKind : uint8_t { Malformed, TooLarge, Usage };

struct Error {
  ErrorKind kind = ErrorKind::Malformed;
  std::string message;
  const std::string& text() const { return message; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }
};

template <class T>
using Result = std::expected<T, Error>;

using ClientId = uint64_t;
using Clock = uint32_t;
using StateVector = std::map<ClientId, Clock>;

enum class OffsetKind { Bytes, Utf16 };

class Doc;
class Transaction;
struct DocImpl;
struct Type;
struct DecodedUpdate;

// State vectors on the wire.
Bytes encode_state_vector(const StateVector& sv);
Result<StateVector> decode_state_vector(std::span<const uint8_t> bytes);

// A decoded version-1 update, kept so that one decode can be checked and then applied.
class Update {
 public:
  static Result<Update> decode(std::span<const uint8_t> bytes);
  // A document's saved state, written by this engine: it may weigh up to
  // kMaxSavedStateWeight (internal.h), more than one update may; nesting is bounded alike.
  static Result<Update> decode_saved_state(std::span<const uint8_t> bytes);
  Update(Update&&) noexcept;
  Update& operator=(Update&&) noexcept;
  ~Update();

  // For each client with structs: first clock and one past the last clock.
  std::map<ClientId, std::pair<Clock, Clock>> client_ranges() const;
  // True when the update holds neither structs nor deletions.
  bool empty() const;

 private:
  friend class Transaction;
  explicit Update(std::unique_ptr<DecodedUpdate> u);
  std::unique_ptr<DecodedUpdate> impl_;
};

// Binary-level operations on updates, without a document.
Result<Bytes> merge_updates(std::span<const Bytes> updates);
Result<Bytes> diff_update(std::span<const uint8_t> update, std::span<const uint8_t> state_vector);
Result<StateVector> state_vector_of_update(std::span<const uint8_t> update);

// One changed key of a map, as a committed transaction left it.
struct MapKeyChange {
  enum class Action { Add, Update, Delete };
  std::string key;
  Action action;
  std::optional<Any> old_value;  // set for Update and Delete
  std::optional<Any> new_value;  // set for Add and Update
};

struct MapEvent {
  std::vector<MapKeyChange> changes;  // ordered by key bytes
};

// Keeps an observer registered; destroying it (or calling reset) unregisters.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();
  void reset();
  struct Registry;  // defined by the implementation

 private:
  friend class Map;
  Subscription(std::weak_ptr<Registry> r, uint64_t id) : registry_(std::move(r)), id_(id) {}
  std::weak_ptr<Registry> registry_;
  uint64_t id_ = 0;
};

class Text {
 public:
  // Length in the given unit (live string content only).
  uint32_t length(OffsetKind kind = OffsetKind::Bytes) const;
  std::string to_string() const;
  // Errors: position beyond the end, or not on a character boundary.
  Result<void> insert(Transaction& txn, uint32_t index, std::string_view text,
                      OffsetKind kind = OffsetKind::Bytes);
  Result<void> remove(Transaction& txn, uint32_t index, uint32_t length,
                      OffsetKind kind = OffsetKind::Bytes);

 private:
  friend class Doc;
  Text(DocImpl* doc, Type* type) : doc_(doc), type_(type) {}
  DocImpl* doc_;
  Type* type_;
};

class Map {
 public:
  using Observer = std::function<void(const MapEvent&)>;

  std::optional<Any> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  uint32_t size() const;
  // Live entries ordered by key bytes. Values that are not Any (nested types, documents)
  // appear as Undefined.
  std::vector<std::pair<std::string, Any>> entries() const;
  void set(Transaction& txn, std::string_view key, Any value);
  // False when the key was not there.
  bool remove(Transaction& txn, std::string_view key);
  // Called after each commit that changed keys of this map, local or remote.
  Subscription observe(Observer observer);

 private:
  friend class Doc;
  Map(DocImpl* doc, Type* type) : doc_(doc), type_(type) {}
  DocImpl* doc_;
  Type* type_;
};

class Transaction {
 public:
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();  // commits when commit was not called

  // Integrates a remote update; what cannot be integrated yet stays pending.
  Result<void> apply_update(const Update& update);
  Result<void> apply_update(Update&& update);  // consumes the update: no copy
  Result<void> apply_update(std::span<const uint8_t> bytes);
  // Ends the transaction: the update of everything it changed, empty when nothing did.
  Bytes commit();
  // Ends the transaction like commit, without encoding its update (cheaper after a load).
  void finish();

 private:
  friend class Doc;
  friend class Text;
  friend class Map;
  Transaction(DocImpl* doc, bool owner) : doc_(doc), owner_(owner) {}
  DocImpl* doc_;
  bool owner_;  // false for a transaction opened inside another: it joins the outer one
};

struct RootInfo {
  std::string name;
  bool has_map_entries = false;
  bool has_sequence = false;
};

class Doc {
 public:
  explicit Doc(ClientId client_id, bool gc = true);
  Doc(Doc&&) noexcept;
  Doc& operator=(Doc&&) noexcept;
  ~Doc();

  ClientId client_id() const;
  bool gc() const;

  Text get_text(std::string_view name);
  Map get_map(std::string_view name);
  std::vector<RootInfo> roots() const;

  // A write transaction. Opened while another is open, it joins that one (its commit
  // returns empty bytes; the outer commit carries the change).
  Transaction transact();

  StateVector state_vector() const;
  Bytes encode_state_vector() const;
  // Everything beyond the given state vector (empty span: everything), pending included.
  Result<Bytes> encode_state_as_update(std::span<const uint8_t> state_vector = {}) const;
  Bytes encode_state_as_update(const StateVector& sv) const;
  // Applies an update in a transaction of its own (observers are called; no update is
  // encoded: use a Transaction to get one).
  Result<void> apply_update(std::span<const uint8_t> update);
  bool has_pending() const;

 private:
  std::unique_ptr<DocImpl> impl_;
};

}  // namespace tarv::yjs
