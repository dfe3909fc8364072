// Position markers of sequences: a small cache of recent (item, index) pairs per type, so
// that local edits in a long text start walking near where they land.
#include "platform/yjs/doc_impl.h"

namespace tarv::yjs {

// A marked item carries kFlagMarker and holds exactly one marker of its type, so that a
// merge finds the marker to move by the flag alone. A marker left on an item that is
// deleted or not countable makes its type stale until the next insertion moves it.
void DocImpl::clear_markers(Type* t) {
  for (Item* p : t->markers.items) p->flags &= ~kFlagMarker;
  t->markers.clear();
  t->markers_stale = false;
}

void DocImpl::overwrite_marker(Type* t, size_t i, Item* p, uint32_t index) {
  t->markers.items[i]->flags &= ~kFlagMarker;
  set_marker_item(t, i, p);
  t->markers.index[i] = index;
  t->markers.stamp[i] = marker_clock++;
}

Marker DocImpl::mark_position(Type* t, Item* p, uint32_t index) {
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
ptrdiff_t DocImpl::nearest_marker(const Markers& ms, uint32_t index) {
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

std::optional<Marker> DocImpl::find_marker(Type* t, uint32_t index, OffsetKind k) {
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

void DocImpl::update_marker_changes(Type* t, uint32_t index, int64_t len) {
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
void DocImpl::move_stale_markers(Type* t) {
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

}  // namespace tarv::yjs
