// Placeholder bodies so that users can build against the interface; the engine follows.
#include "platform/yjs/doc.h"

namespace tarv::yjs {

struct DocImpl {
  ClientId client_id;
  bool gc;
};
struct DecodedUpdate {};
struct Subscription::Registry {};

namespace {
std::unexpected<std::string> not_yet() { return std::unexpected(std::string("not implemented")); }
}  // namespace

Bytes encode_state_vector(const StateVector&) { return {0}; }
Result<StateVector> decode_state_vector(std::span<const uint8_t>) { return not_yet(); }

Result<Update> Update::decode(std::span<const uint8_t>) { return not_yet(); }
Update::Update(std::unique_ptr<DecodedUpdate> u) : impl_(std::move(u)) {}
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;
Update::~Update() = default;
std::map<ClientId, std::pair<Clock, Clock>> Update::client_ranges() const { return {}; }
bool Update::empty() const { return true; }

Result<Bytes> merge_updates(std::span<const Bytes>) { return not_yet(); }
Result<Bytes> diff_update(std::span<const uint8_t>, std::span<const uint8_t>) { return not_yet(); }
Result<StateVector> state_vector_of_update(std::span<const uint8_t>) { return not_yet(); }

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  registry_ = std::move(o.registry_);
  id_ = o.id_;
  return *this;
}
Subscription::~Subscription() = default;
void Subscription::reset() { registry_.reset(); }

uint32_t Text::length(OffsetKind) const { return 0; }
std::string Text::to_string() const { return {}; }
Result<void> Text::insert(Transaction&, uint32_t, std::string_view, OffsetKind) { return not_yet(); }
Result<void> Text::remove(Transaction&, uint32_t, uint32_t, OffsetKind) { return not_yet(); }

std::optional<Any> Map::get(std::string_view) const { return std::nullopt; }
bool Map::contains(std::string_view) const { return false; }
uint32_t Map::size() const { return 0; }
std::vector<std::pair<std::string, Any>> Map::entries() const { return {}; }
void Map::set(Transaction&, std::string_view, Any) {}
bool Map::remove(Transaction&, std::string_view) { return false; }
Subscription Map::observe(Observer) { return {}; }

Transaction::Transaction(Transaction&& o) noexcept : doc_(o.doc_) { o.doc_ = nullptr; }
Transaction::~Transaction() = default;
Result<void> Transaction::apply_update(const Update&) { return not_yet(); }
Result<void> Transaction::apply_update(std::span<const uint8_t>) { return not_yet(); }
Bytes Transaction::commit() { return {}; }

Doc::Doc(ClientId client_id, bool gc) : impl_(std::make_unique<DocImpl>(DocImpl{client_id, gc})) {}
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;
Doc::~Doc() = default;
ClientId Doc::client_id() const { return impl_->client_id; }
bool Doc::gc() const { return impl_->gc; }
Text Doc::get_text(std::string_view) { return Text(impl_.get(), nullptr); }
Map Doc::get_map(std::string_view) { return Map(impl_.get(), nullptr); }
std::vector<RootInfo> Doc::roots() const { return {}; }
Transaction Doc::transact() { return Transaction(impl_.get()); }
StateVector Doc::state_vector() const { return {}; }
Bytes Doc::encode_state_vector() const { return {0}; }
Result<Bytes> Doc::encode_state_as_update(std::span<const uint8_t>) const { return Bytes{0, 0}; }
Bytes Doc::encode_state_as_update(const StateVector&) const { return {0, 0}; }
Result<Bytes> Doc::apply_update(std::span<const uint8_t>) { return not_yet(); }
bool Doc::has_pending() const { return false; }

}  // namespace tarv::yjs
