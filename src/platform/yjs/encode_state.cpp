// Encoding of the document's state as an update: structs beyond a state vector, the delete
// set read from the store, and what is pending.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

void DocImpl::write_item(wire::Encoder& e, const Item* it, uint32_t offset) const {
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

void DocImpl::write_structs(wire::Encoder& e, const StateVector& sv) const {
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

DeleteSet DocImpl::store_delete_set() const {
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

Bytes DocImpl::encode_state(const StateVector& sv) const {
  wire::Encoder e;
  write_structs(e, sv);
  write_delete_set(e, store_delete_set());
  if (!pending && !pending_ds) return e.take();
  std::vector<Bytes> parts{e.take()};
  if (pending_ds) parts.push_back(*pending_ds);
  if (pending) {
    // Pending structs at clocks the document holds are never written: the document's own
    // structs are what it knows there. Beyond that, what the caller lacks.
    StateVector beyond = sv;
    for (const auto& [client, structs] : store.clients) {
      if (structs.empty()) continue;
      Clock& k = beyond[client];
      k = std::max(k, store.state(client));
    }
    auto d = diff_update(pending->update, encode_state_vector(beyond), kUnbounded);
    if (d) parts.push_back(std::move(*d));
  }
  // The document's own state is larger than any one update may be; it is not refused here.
  auto merged = merge_updates(parts, kUnbounded);
  return merged ? std::move(*merged) : std::move(parts[0]);
}

}  // namespace tarv::yjs
