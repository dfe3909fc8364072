// One CRDT document of one file: the Yjs-format engine's document made with this
// device's client id, UTF-8 byte offsets for its text and garbage collection on, with
// the text root "content" and the map roots of boards. Updates leave and enter in the
// version-1 format. Used by one thread at a time; every operation opens, finishes and
// commits its own transaction before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/util/result.h"

namespace tarv::crdt {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// Per author: how many of its units the document has seen.
using StateVector = std::map<std::uint64_t, std::uint32_t>;

inline constexpr std::string_view kTextRoot = "content";

class CrdtDocument {
 public:
  // Writes to map roots inside one transaction.
  class MapWriter {
   public:
    virtual ~MapWriter() = default;
    virtual void set_string(std::string_view root, std::string_view key, std::string_view value) = 0;
    virtual void remove(std::string_view root, std::string_view key) = 0;
  };

  // One key of a map root that an applied update changed; values that are not strings
  // count as absent.
  struct KeyChange {
    std::string key;
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
  };

  struct ObservedApply {
    std::vector<KeyChange> changes;  // of the watched root, in the order reported
    bool flagged_root_changed = false;
  };

  // An empty document authored by the client id of this thread (the device id, unless
  // the thread was given another one). Stops the program when the id needs more than
  // 32 bits: the update format reads ids back as 32-bit numbers.
  static CrdtDocument create();
  // Rebuilds a document from one version-1 update: a peer's full state, held to the bound
  // of one update.
  static Result<CrdtDocument> from_state(ByteView state);
  // Rebuilds a document from the state this device saved (a sidecar, or a copy of a loaded
  // document): the sum of many updates, so it may weigh more than one update may.
  static Result<CrdtDocument> from_saved_state(ByteView state);

  CrdtDocument(CrdtDocument&&) noexcept;
  CrdtDocument& operator=(CrdtDocument&&) noexcept;
  ~CrdtDocument();

  std::uint64_t client_id() const;

  // The live text of the text root.
  std::string text() const;
  // One edit of the text root in UTF-8 bytes, in one transaction: removal, then
  // insertion. Trimmed to the text when it reaches beyond it; true when trimmed.
  bool apply_local_edit(std::uint32_t index, std::uint32_t delete_length, std::string_view insert);

  bool has_pending_updates() const;
  StateVector state_vector() const;
  Bytes encode_state_vector() const;
  // Everything the document holds, pending updates included, as one update.
  Bytes encode_full_state() const;
  // Everything beyond a peer's encoded state vector; "Failed to decode state vector: ...".
  Result<Bytes> encode_update_since(ByteView state_vector) const;
  // "Failed to decode update: ..." or "Failed to apply update: ..." (logged).
  Status apply_remote_update(ByteView update);
  // As above, reporting the key changes of `watched_root` and whether `flagged_root`
  // changed at all.
  Result<ObservedApply> apply_remote_update_observed(ByteView update, std::string_view watched_root,
                                                     std::string_view flagged_root);

  // The state vector as log lines and the doctor report show it, e.g. "{2:10, 7:3}".
  std::string history_text() const;

  // Map roots. Entries are given in the engine's iteration order; a value that is not a
  // string comes back as none.
  std::vector<std::pair<std::string, std::optional<std::string>>> map_entries(std::string_view root) const;
  bool map_has(std::string_view root, std::string_view key) const;
  // Runs `write` inside one write transaction and commits it.
  void write_maps(const std::function<void(MapWriter&)>& write);

  // The engine's document, for code that needs more than this wrapper offers.
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit CrdtDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when the bytes decode to an update that holds neither items nor deletions.
bool is_empty_update(ByteView update);

}  // namespace tarv::crdt

namespace tarv::crdt::actor {

// "{2:10, 7:3}": pairs by client id ascending; "{}" when empty.
std::string format_state_vector(const crdt::StateVector& sv);
// An encoded state vector in that form, or "<undecodable: ERROR>".
std::string state_vector_text(crdt::ByteView state_vector);
// "{client:first..end, ...}" of the blocks an update holds, or "<undecodable: ERROR>".
std::string update_range_text(crdt::ByteView update);

}  // namespace tarv::crdt::actor
