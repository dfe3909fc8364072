/*
 * Keeps one text root and any number of named maps in a Yjs document and turns them into updates
 * and state vectors. A document starts in create, and the two loaders pass a decoded state on to
 * rebuilt. Local edits, remote updates and map writes each run in one transaction, closed with
 * finish before the method returns, and callers then encode what they need against a state vector.
 * Decode failures come back as error results before a transaction is opened. The actor functions
 * at the end render state vectors and updates as short text.
 */
#include "crdt/document.h"

#include <cstdlib>

#include "crdt/client_id.h"
#include "platform/log/log.h"
#include "platform/yjs/doc.h"

namespace tarv::crdt {

// Held through a unique_ptr, so moving a CrdtDocument leaves the yjs::Doc at its address; rebuilt
// relies on that.
struct CrdtDocument::Impl {
  explicit Impl(std::uint64_t client) : doc(client, /*gc=*/true) {}
  yjs::Doc doc;
};

namespace {

class YjsMapWriter final : public CrdtDocument::MapWriter {
 public:
  // Borrows both the document and the open transaction, so a writer must not outlive the
  // write_maps call that made it.
  YjsMapWriter(yjs::Doc& doc, yjs::Transaction& txn) : doc_(doc), txn_(txn) {}
  void set_string(std::string_view root, std::string_view key, std::string_view value) override {
    doc_.get_map(root).set(txn_, key, yjs::Any(value));
  }
  void remove(std::string_view root, std::string_view key) override { doc_.get_map(root).remove(txn_, key); }

 private:
  yjs::Doc& doc_;
  yjs::Transaction& txn_;
};

// An absent value and one that is not a string both become none; callers cannot tell them apart.
std::optional<std::string> string_value(const std::optional<yjs::Any>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// Getting a root creates it; done outside any transaction so that it never nests.
void ensure_text_root(yjs::Doc& doc) { (void)doc.get_text(kTextRoot); }

}  // namespace

CrdtDocument::CrdtDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CrdtDocument::CrdtDocument(CrdtDocument&&) noexcept = default;
CrdtDocument& CrdtDocument::operator=(CrdtDocument&&) noexcept = default;
// The moves and the destructor are defaulted here because unique_ptr needs the complete Impl to
// delete it.
CrdtDocument::~CrdtDocument() = default;

CrdtDocument CrdtDocument::create() {
  const std::uint64_t client = client_id::current();
  // 4294967295 still passes and 4294967296 aborts. The device id is built from four bytes, so only
  // a ThreadOverride can bring a larger one here.
  if (client > 0xFFFFFFFFull) {
    log::error("[CRDT] client id " + std::to_string(client) +
                   " does not fit in 32 bits; the version-1 update format reads client ids back as 32-bit "
                   "numbers, so this device would author its edits under one id and ship them under another",
               {{"op", "client_id_too_wide"}});
    std::abort();
  }
  return CrdtDocument(std::make_unique<Impl>(client));
}

namespace {

// `engine` must be the yjs::Doc inside `doc`. It stays valid although `doc` is moved in and out,
// since only the owning pointer moves. On an error the half-loaded document is dropped with `doc`.
Result<CrdtDocument> rebuilt(CrdtDocument doc, yjs::Doc& engine, yjs::Result<yjs::Update> update, std::size_t state_bytes) {
  if (!update) return fail("Failed to decode binary state: " + update.error().text());
  // finish, not commit: nobody needs the loaded state encoded again as an update.
  auto txn = engine.transact();
  if (auto applied = txn.apply_update(std::move(*update)); !applied) {
    log::warn("Failed to apply binary state update: " + applied.error().text(), {{"op", "crdt_binary_state_apply_failed"}});
    txn.finish();
    return fail("Failed to apply binary state update: " + applied.error().text());
  }
  txn.finish();
  log::debug("from_state success", {{"op", "crdt_from_state"}, {"state_bytes", state_bytes}});
  return doc;
}

}  // namespace

Result<CrdtDocument> CrdtDocument::from_state(ByteView state) {
  CrdtDocument doc = create();
  ensure_text_root(doc.impl_->doc);
  // Taken before the move below, which leaves the local doc without its impl_; the order in which
  // call arguments are evaluated is not fixed.
  yjs::Doc& engine = doc.impl_->doc;
  return rebuilt(std::move(doc), engine, yjs::Update::decode(state), state.size());
}

Result<CrdtDocument> CrdtDocument::from_saved_state(ByteView state) {
  CrdtDocument doc = create();
  ensure_text_root(doc.impl_->doc);
  yjs::Doc& engine = doc.impl_->doc;
  // Differs from from_state only in the decoder; the errors and the apply step are shared through
  // rebuilt.
  return rebuilt(std::move(doc), engine, yjs::Update::decode_saved_state(state), state.size());
}

std::uint64_t CrdtDocument::client_id() const { return impl_->doc.client_id(); }

std::string CrdtDocument::text() const { return impl_->doc.get_text(kTextRoot).to_string(); }

// Replaces a range by removing and then inserting at the same index in one transaction. Returns
// whether the range had to be trimmed; a refusal by the text itself is only logged.
bool CrdtDocument::apply_local_edit(std::uint32_t index, std::uint32_t delete_length, std::string_view insert) {
  yjs::Text text = impl_->doc.get_text(kTextRoot);
  const std::uint32_t length = text.length();
  const std::uint32_t at = std::min(index, length);
  const std::uint32_t remove = std::min(delete_length, length - at);
  // With length 10, index 8 and delete 5 give at 8 and remove 2; index 12 becomes 10, so an insert
  // lands at the end. Comparing with length - at, rather than adding index and delete_length,
  // cannot overflow.
  const bool clamped = index > length || delete_length > length - at;
  if (clamped) {
    log::warn("[CRDT] edit trimmed to the document: the caller's baseline does not match it",
              {{"op", "clamped_local_edit"}, {"requested_index", index}, {"requested_delete", delete_length},
               {"applied_index", at}, {"applied_delete", remove}, {"doc_len", length}});
  }
  log::debug(fmt::format("apply_local_edit: idx={}, del_len={}, insert_len={}", at, remove, insert.size()),
             {{"op", "crdt_apply_local_edit"}});
  auto txn = impl_->doc.transact();
  if (remove > 0) {
    if (auto removed = text.remove(txn, at, remove); !removed) {
      log::warn("[CRDT] the text refused an edit: " + removed.error().text(), {{"op", "local_edit_refused"}});
    }
  }
  if (!insert.empty()) {
    if (auto inserted = text.insert(txn, at, insert); !inserted) {
      log::warn("[CRDT] the text refused an edit: " + inserted.error().text(), {{"op", "local_edit_refused"}});
    }
  }
  txn.finish();  // the caller encodes what it needs against its state vector: no update here
  return clamped;
}

bool CrdtDocument::has_pending_updates() const { return impl_->doc.has_pending(); }

// Copies the engine's pairs into a map ordered by client id, the order format_state_vector prints
// them in.
StateVector CrdtDocument::state_vector() const {
  StateVector sv;
  for (const auto& [client, clock] : impl_->doc.state_vector()) sv.emplace(client, clock);
  return sv;
}

Bytes CrdtDocument::encode_state_vector() const { return impl_->doc.encode_state_vector(); }

// An empty state vector stands for a reader that has nothing yet, so the update carries the whole
// document.
Bytes CrdtDocument::encode_full_state() const { return impl_->doc.encode_state_as_update(yjs::StateVector{}); }

Result<Bytes> CrdtDocument::encode_update_since(ByteView state_vector) const {
  auto sv = yjs::decode_state_vector(state_vector);
  if (!sv) return fail("Failed to decode state vector: " + sv.error().text());
  return impl_->doc.encode_state_as_update(*sv);
}

Status CrdtDocument::apply_remote_update(ByteView update) {
  log::debug("apply_remote_update: update size=" + std::to_string(update.size()), {{"op", "crdt_apply_remote_update"}});
  auto decoded = yjs::Update::decode(update);
  if (!decoded) return fail("Failed to decode update: " + decoded.error().text());
  auto txn = impl_->doc.transact();
  auto applied = txn.apply_update(std::move(*decoded));
  // Finished before the result is looked at, so the transaction is closed on the failure path too.
  txn.finish();
  if (!applied) {
    log::warn("Failed to apply update: " + applied.error().text(), {{"op", "crdt_update_apply_failed"}});
    return fail("Failed to apply update: " + applied.error().text());
  }
  log::debug("apply_remote_update success", {{"op", "crdt_apply_remote"}, {"update_bytes", update.size()}});
  return {};
}

Result<CrdtDocument::ObservedApply> CrdtDocument::apply_remote_update_observed(ByteView update,
                                                                               std::string_view watched_root,
                                                                               std::string_view flagged_root) {
  // Both observers write into this local, so they are reset before it is returned. They must be
  // registered before the update is applied, and apply_remote_update finishes its transaction
  // before it returns. When applying fails, whatever they gathered is thrown away.
  ObservedApply observed;
  yjs::Subscription flagged = impl_->doc.get_map(flagged_root).observe(
      [&observed](const yjs::MapEvent& event) { observed.flagged_root_changed |= !event.changes.empty(); });
  yjs::Subscription watched = impl_->doc.get_map(watched_root).observe([&observed](const yjs::MapEvent& event) {
    for (const yjs::MapKeyChange& change : event.changes) {
      // A key that was just added has no old value and a removed one has no new value; a value
      // that is not a string shows as none as well.
      observed.changes.push_back({change.key, string_value(change.old_value), string_value(change.new_value)});
    }
  });
  Status applied = apply_remote_update(update);
  watched.reset();
  flagged.reset();
  if (!applied) return std::unexpected(applied.error());
  return observed;
}

std::string CrdtDocument::history_text() const { return crdt::actor::format_state_vector(state_vector()); }

std::vector<std::pair<std::string, std::optional<std::string>>> CrdtDocument::map_entries(
    std::string_view root) const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (auto& [key, value] : impl_->doc.get_map(root).entries()) {
    // A key whose value is not a string stays in the list with none, so it still differs from a
    // missing key.
    out.emplace_back(key, value.is_string() ? std::optional<std::string>(value.as_string()) : std::nullopt);
  }
  return out;
}

bool CrdtDocument::map_has(std::string_view root, std::string_view key) const {
  return impl_->doc.get_map(root).contains(key);
}

// Everything the callback writes goes into one transaction, so observers see it as a single
// change.
void CrdtDocument::write_maps(const std::function<void(MapWriter&)>& write) {
  yjs::Doc& doc = impl_->doc;
  auto txn = doc.transact();
  YjsMapWriter writer(doc, txn);
  write(writer);
  txn.finish();
}

// Bytes that do not decode give false, so a false answer does not mean that the update is valid.
bool is_empty_update(ByteView update) {
  auto decoded = yjs::Update::decode(update);
  return decoded && decoded->empty();
}

}  // namespace tarv::crdt

namespace tarv::crdt::actor {

// Clients 3 and 12 at clocks 7 and 40 give {3:7, 12:40}; an empty vector gives {}.
std::string format_state_vector(const crdt::StateVector& sv) {
  std::string out = "{";
  bool first = true;
  for (const auto& [client, clock] : sv) {  // a std::map is ordered by client id already
    if (!first) out += ", ";
    out += std::to_string(client) + ":" + std::to_string(clock);
    first = false;
  }
  return out + "}";
}

// Undecodable bytes yield a marker with the reason instead of an error, so the result can go
// straight into a message.
std::string state_vector_text(crdt::ByteView state_vector) {
  auto sv = yjs::decode_state_vector(state_vector);
  if (!sv) return "<undecodable: " + sv.error().text() + ">";
  // Copied into the ordered map so that equal vectors give equal text.
  crdt::StateVector ours(sv->begin(), sv->end());
  return format_state_vector(ours);
}

std::string update_range_text(crdt::ByteView update) {
  auto decoded = yjs::Update::decode(update);
  if (!decoded) return "<undecodable: " + decoded.error().text() + ">";
  std::string out = "{";
  bool first = true;
  for (const auto& [client, range] : decoded->client_ranges()) {
    if (!first) out += ", ";
    // One entry per client, such as 5:10..14 for a range whose two ends are 10 and 14.
    out += std::to_string(client) + ":" + std::to_string(range.first) + ".." + std::to_string(range.second);
    first = false;
  }
  return out + "}";
}

}  // namespace tarv::crdt::actor
