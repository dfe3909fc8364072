// Decoding and encoding of version-1 updates at the struct level, and the operations that
// need no document: merging updates, diffing one against a state vector, state vectors.
#include <algorithm>

#include "platform/yjs/internal.h"

namespace tarv::yjs {

namespace {
// Updates are read from bytes into one list of RawStructs per client plus a delete set, reshaped
// there and written back through encode_raw. A struct's clock range counts units, which for text
// are UTF-16 units although the text is stored as UTF-8, so cutting text needs offset conversion.
// Content::splice and Content::merge cut and join the payload, while RawStruct adds the id, origin
// and length rules on top. merge_updates and diff_update both decode first, trim overlaps with
// slice_front and encode last. Decoding is charged against a weight limit, so declared counts are
// paid for before they are used.
constexpr const char* kFffd = "\xEF\xBF\xBD";

std::unexpected<Error> error(std::string m, ErrorKind kind = ErrorKind::Malformed) {
  return std::unexpected(Error{kind, std::move(m)});
}
std::unexpected<Error> error(Error e) { return std::unexpected(std::move(e)); }
// Turns the decoder's failed state into an error, keeping input that went over its weight limit
// apart from input that is malformed.
std::unexpected<Error> failure(const wire::Decoder& d) {
  return error(d.error(), d.over_bound() ? ErrorKind::TooLarge : ErrorKind::Malformed);
}

// Writes the UTF-8 text of `s` from UTF-16 offset `units` (of `length` units in all); a cut
// through a surrogate pair leaves U+FFFD in place of the lost half, as the reference
// implementation's encoder does. Written in place: the tail of a long run is never copied.
void write_utf16_tail(wire::Encoder& e, std::string_view s, uint32_t length, uint32_t units) {
  // The sizes match only for pure ASCII: "é" takes two bytes for one unit and an emoji four bytes
  // for two, so other text always has more bytes than units.
  if (s.size() == length) {  // ASCII: units are bytes
    e.var_string(s.substr(units));
    return;
  }
  bool split = false;
  const size_t at = wire::byte_offset_of_utf16(s, units, &split);
  if (!split) {
    e.var_string(s.substr(at));
    return;
  }
  // The length prefix comes first, so it is worked out from the parts. For "😀b" from unit 1, `at`
  // is 0, the rest is "b", and the prefix is 3 + 1 = 4.
  const std::string_view rest = s.substr(at + 4);
  e.var_uint(3 + rest.size());
  e.bytes({reinterpret_cast<const uint8_t*>(kFffd), 3});
  e.bytes({reinterpret_cast<const uint8_t*>(rest.data()), rest.size()});
}
}  // namespace

Content Content::clone() const {
  Content c;
  c.ref = ref;
  c.str = str;
  // The body is a separate allocation that some kinds lack, so it is copied deeply when present.
  if (body) c.body = std::make_unique<ContentBody>(*body);
  return c;
}

// Keeps the first `offset` units here and returns the others. `length` is the unit count before
// the cut and serves just to recognise ASCII text. The caller must adjust ids and lengths.
Content Content::splice(uint32_t offset, uint32_t length) {
  Content right;
  right.ref = ref;
  switch (ref) {
    case kString: {
      bool split = false;
      const size_t at = str.size() == length ? offset : wire::byte_offset_of_utf16(str, offset, &split);
      if (split) {
        // Each side gets a U+FFFD of one unit for its lost half, so the unit counts still add up.
        // Cutting "a😀b", four units, at 2 leaves two units on either side.
        right.str = kFffd + str.substr(at + 4);
        str.resize(at);
        str += kFffd;
      } else if (at < str.size() - at) {
        // Splitting near the start of a long run (edits early in a large text): the right
        // side keeps the buffer and only the short head is copied, so no large allocation.
        std::string head(str, 0, at);
        right.str = std::move(str);
        right.str.erase(0, at);
        str = std::move(head);
      } else {
        right.str = str.substr(at);
        str.resize(at);
      }
      break;
    }
    case kJson: {
      auto& j = b().json;
      right.b().json.assign(std::make_move_iterator(j.begin() + offset), std::make_move_iterator(j.end()));
      // The tail's elements have been moved out by now; the resize drops their empty shells.
      j.resize(offset);
      break;
    }
    case kAny: {
      auto& a = b().any;
      right.b().any.assign(std::make_move_iterator(a.begin() + offset), std::make_move_iterator(a.end()));
      a.resize(offset);
      break;
    }
    // Other kinds have nothing to divide here. A deleted run, for one, is just a length held by
    // the struct that owns this content.
    default:
      (void)length;
      break;
  }
  return right;
}

// Appends `right` and moves its list elements out. A false result leaves both sides untouched, so
// a caller may still use them separately.
bool Content::merge(Content& right) {
  if (ref != right.ref) return false;
  switch (ref) {
    case kString:
      str += right.str;
      return true;
    case kDeleted:
    case kGc:
    case kSkip:
      // These kinds carry no payload; the owning struct adds up the lengths.
      return true;
    case kJson: {
      auto& j = b().json;
      auto& r = right.b().json;
      j.insert(j.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
      return true;
    }
    case kAny: {
      auto& a = b().any;
      auto& r = right.b().any;
      a.insert(a.end(), std::make_move_iterator(r.begin()), std::make_move_iterator(r.end()));
      return true;
    }
    default:
      return false;
  }
}

// The value a map key shows for this content. When one item holds several values, the last one
// counts; kinds without a plain value give Undefined.
Any Content::last_value() const {
  switch (ref) {
    case kAny:
      return body && !body->any.empty() ? body->any.back() : Any(Any::Undefined{});
    case kBinary:
      return body ? Any(body->binary) : Any(Bytes{});
    case kString:
      return Any(str);
    default:
      return Any(Any::Undefined{});
  }
}

RawStruct RawStruct::clone() const {
  RawStruct r;
  r.ref = ref;
  r.id = id;
  r.length = length;
  r.has_origin = has_origin;
  r.has_right_origin = has_right_origin;
  r.origin = origin;
  r.right_origin = right_origin;
  r.parent = parent;
  r.parent_name = parent_name;
  r.parent_id = parent_id;
  r.has_parent_sub = has_parent_sub;
  r.parent_sub = parent_sub;
  r.content = content.clone();
  return r;
}

// Drops the first `diff` units, which must be fewer than the length. A struct at clock 10 with
// length 5 cut by 2 becomes clock 12, length 3, with 11 as its origin.
void RawStruct::slice_front(uint32_t diff) {
  if (diff == 0) return;
  if (ref != kGc && ref != kSkip) {
    Content rest = content.splice(diff, length);
    content = std::move(rest);
    has_origin = true;
    // Uses the old clock, so it has to come before id.clock is advanced below.
    origin = {id.client, id.clock + diff - 1};
    // With an origin the parent is the origin's, and the wire form carries no other: a
    // parent kept here would make this slice wait for, or land in, what its encoding
    // does not name.
    parent = Parent::None;
    parent_name.clear();
  }
  id.clock += diff;
  length -= diff;
}

// Takes in `r` if it continues this struct exactly. A struct at clock 5 with length 3 accepts one
// at clock 8 whose origin is 7 and whose right origin is the same.
bool RawStruct::merge(RawStruct& r) {
  if (ref != r.ref || id.client != r.id.client || id.clock + length != r.id.clock) return false;
  if (ref == kGc || ref == kSkip) {
    length += r.length;
    return true;
  }
  if (!r.has_origin || !(r.origin == Id{id.client, id.clock + length - 1})) return false;
  if (has_right_origin != r.has_right_origin || (has_right_origin && !(right_origin == r.right_origin))) return false;
  // Comes after the other tests because it changes the content.
  if (!content.merge(r.content)) return false;
  length += r.length;
  return true;
}

// Leaves each client's ranges sorted, with touching or overlapping ones joined. Written as clock
// and length, (0,3), (3,2), (4,4), (10,1) becomes (0,8), (10,1).
void sort_and_merge(DeleteSet& ds) {
  for (auto& [client, dels] : ds) {
    const auto by_clock = [](const DeleteRange& a, const DeleteRange& b) { return a.clock < b.clock; };
    // A loaded update's deletions arrive in clock order; sorting those again costs n log n.
    if (!std::is_sorted(dels.begin(), dels.end(), by_clock)) std::sort(dels.begin(), dels.end(), by_clock);
    // j counts the finished ranges at the front of the vector; the one at j - 1 can still grow.
    size_t j = 1;
    for (size_t i = 1; i < dels.size(); ++i) {
      DeleteRange& left = dels[j - 1];
      const DeleteRange right = dels[i];
      if (uint64_t{left.clock} + left.len >= right.clock) {
        // Taking the larger end matters when the right range lies wholly inside the left one.
        const uint64_t end = std::max<uint64_t>(uint64_t{left.clock} + left.len, uint64_t{right.clock} + right.len);
        left.len = static_cast<uint32_t>(end - left.clock);
      } else {
        dels[j++] = right;
      }
    }
    // j starts at 1, so an empty list must be skipped or the resize would give it a range of
    // length zero.
    if (!dels.empty()) dels.resize(j);
  }
}

// Needs ranges that sort_and_merge has put in order. With (0,3) and (10,2), clock 11 steps back to
// the second range and is inside, as 11 < 12; clock 5 steps back to the first and is not, as 5 is
// past 3.
bool ds_contains(const DeleteSet& ds, Id id) {
  auto it = ds.find(id.client);
  if (it == ds.end()) return false;
  const auto& v = it->second;
  auto p = std::upper_bound(v.begin(), v.end(), id.clock, [](Clock c, const DeleteRange& r) { return c < r.clock; });
  if (p == v.begin()) return false;
  --p;
  return id.clock < uint64_t{p->clock} + p->len;
}

namespace {

// Reads the payload for `ref` and sets the struct's length. The length stays 1 for kinds that hold
// a single unit.
bool read_content(wire::Decoder& d, uint8_t ref, RawStruct& s) {
  Content& c = s.content;
  c.ref = ref;
  uint64_t len = 1;
  switch (ref) {
    case kDeleted:
      len = d.var_u32("length");
      break;
    case kJson: {
      len = d.var_count();
      // The count is paid for before reserve(), so a large declared number is refused before it
      // can allocate memory.
      if (!d.spend(len)) return false;
      auto& j = c.b().json;
      j.reserve(len);
      for (uint64_t i = 0; i < len && d.ok(); ++i) j.push_back(d.var_string());
      break;
    }
    case kBinary: {
      auto bytes = d.var_bytes();
      c.b().binary.assign(bytes.begin(), bytes.end());
      break;
    }
    case kString:
      c.str = d.var_string();
      // Length is in UTF-16 units, not bytes. An empty string gives 0 and is refused below.
      len = wire::utf16_length(c.str);
      break;
    case kEmbed:
      c.b().text = d.var_string();
      break;
    case kFormat:
      c.b().key = d.var_string();
      c.b().text = d.var_string();
      break;
    case kType: {
      const uint64_t tr = d.var_uint();
      if (tr > kYXmlText) {
        d.fail("unknown type kind " + std::to_string(tr));
        return false;
      }
      if (!d.spend(kTypeWeight)) return false;
      c.b().type_ref = static_cast<uint32_t>(tr);
      // Of the type kinds, just these two carry a name on the wire; write_content has to make the
      // same distinction.
      if (tr == kYXmlElement || tr == kYXmlHook) c.b().key = d.var_string();
      break;
    }
    case kAny: {
      len = d.var_count();
      if (!d.spend(len)) return false;
      auto& a = c.b().any;
      a.reserve(len);
      for (uint64_t i = 0; i < len && d.ok(); ++i) a.push_back(d.any());
      break;
    }
    case kDoc:
      c.b().text = d.var_string();
      c.b().any.push_back(d.any());
      break;
    default:
      d.fail("unknown content kind " + std::to_string(ref));
      return false;
  }
  if (!d.ok()) return false;
  // A struct of length zero would take no clock, and the next struct would then get the same id.
  if (len == 0 || len > 0xffffffffu) {
    d.fail("struct of length zero");
    return false;
  }
  s.length = static_cast<uint32_t>(len);
  return true;
}

Id read_id(wire::Decoder& d) {
  Id id;
  id.client = d.var_uint();
  id.clock = d.var_u32("clock");
  return id;
}

void write_id(wire::Encoder& e, Id id) {
  e.var_uint(id.client);
  e.var_uint(id.clock);
}

void write_raw(wire::Encoder& e, const RawStruct& s) {
  if (s.ref == kGc || s.ref == kSkip) {
    e.u8(s.ref);
    e.var_uint(s.length);
    return;
  }
  // The low five bits hold the kind; the three high bits announce the origin, the right origin and
  // a map key. decode_update takes the byte apart with the same masks.
  const uint8_t info = s.ref | (s.has_origin ? 0x80 : 0) | (s.has_right_origin ? 0x40 : 0) |
                       (s.has_parent_sub ? 0x20 : 0);
  e.u8(info);
  if (s.has_origin) write_id(e, s.origin);
  if (s.has_right_origin) write_id(e, s.right_origin);
  // The parent and the key are written only if no origin is present. With an origin, the key bit
  // is still set but no key string follows, which is what decode_update expects.
  if (!s.has_origin && !s.has_right_origin) {
    if (s.parent == RawStruct::Parent::Root) {
      e.var_uint(1);
      e.var_string(s.parent_name);
    } else {
      e.var_uint(0);
      write_id(e, s.parent_id);
    }
    if (s.has_parent_sub) e.var_string(s.parent_sub);
  }
  write_content(e, s.content, s.length, 0);
}

Result<DeleteSet> read_delete_set(wire::Decoder& d) {
  DeleteSet ds;
  // Each client and each range is held, so each weighs against the bound like a struct.
  const uint64_t n = d.var_count();
  if (!d.spend(n)) return failure(d);
  for (uint64_t i = 0; i < n && d.ok(); ++i) {
    const ClientId client = d.var_uint();
    const uint64_t dels = d.var_count();
    if (!d.spend(dels)) break;
    for (uint64_t k = 0; k < dels && d.ok(); ++k) {
      const Clock clock = d.var_u32("clock");
      const uint32_t len = d.var_u32("length");
      if (uint64_t{clock} + len > 0xffffffffu) d.fail("clock out of range");
      // Empty ranges are dropped, and a client gets its entry only with its first real range.
      if (d.ok() && len > 0) ds[client].push_back({clock, len});
    }
  }
  if (!d.ok()) return failure(d);
  return ds;
}

}  // namespace

// Writes the content from unit `offset` on, so a struct can be sent in part. Kinds of a single
// unit ignore the offset. `length` is the full unit count before the offset is taken off.
void write_content(wire::Encoder& e, const Content& c, uint32_t length, uint32_t offset) {
  switch (c.ref) {
    case kDeleted:
      e.var_uint(length - offset);
      break;
    case kJson:
      e.var_uint(c.body->json.size() - offset);
      for (size_t i = offset; i < c.body->json.size(); ++i) e.var_string(c.body->json[i]);
      break;
    case kBinary:
      e.var_bytes(c.body->binary);
      break;
    case kString:
      if (offset == 0) {
        e.var_string(c.str);
      } else {
        write_utf16_tail(e, c.str, length, offset);
      }
      break;
    case kEmbed:
      e.var_string(c.body->text);
      break;
    case kFormat:
      e.var_string(c.body->key);
      e.var_string(c.body->text);
      break;
    case kType:
      e.var_uint(c.body->type_ref);
      if (c.body->type_ref == kYXmlElement || c.body->type_ref == kYXmlHook) e.var_string(c.body->key);
      break;
    case kAny:
      e.var_uint(c.body->any.size() - offset);
      for (size_t i = offset; i < c.body->any.size(); ++i) e.any(c.body->any[i]);
      break;
    case kDoc:
      e.var_string(c.body->text);
      e.any(c.body->any.empty() ? Any(Any::Object{}) : c.body->any[0]);
      break;
    default:
      break;
  }
}

void write_delete_set(wire::Encoder& e, const DeleteSet& ds) {
  size_t n = 0;
  // Counted ahead because the client count comes first on the wire. Clients with no ranges are
  // left out: begin() clears the lists of a transaction's set but keeps their keys.
  for (const auto& [c, v] : ds) n += v.empty() ? 0 : 1;
  e.var_uint(n);
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
    if (it->second.empty()) continue;
    e.var_uint(it->first);
    e.var_uint(it->second.size());
    for (const auto& r : it->second) {
      e.var_uint(r.clock);
      e.var_uint(r.len);
    }
  }
}

// Reads each client's structs and then the delete set. Nothing is returned from a partly read
// update: the first failure ends the loops and is reported.
Result<std::unique_ptr<DecodedUpdate>> decode_update(std::span<const uint8_t> bytes, uint64_t max_weight) {
  wire::Decoder d(bytes);
  d.set_budget(max_weight);
  auto u = std::make_unique<DecodedUpdate>();
  // A client entry is held even when it has no structs: it weighs like one.
  const uint64_t clients = d.var_count();
  d.spend(clients);
  std::unordered_set<ClientId> seen;
  for (uint64_t ci = 0; ci < clients && d.ok(); ++ci) {
    const uint64_t n = d.var_count();
    const ClientId client = d.var_uint();
    // Kept in 64 bits so that a sum beyond the 32-bit clock range is noticed below instead of
    // wrapping round.
    uint64_t clock = d.var_u32("clock");
    if (!d.ok()) break;
    // Later steps treat a client's list as a single run of rising clocks, which a second block
    // could break.
    if (!seen.insert(client).second) return error("client " + std::to_string(client) + " appears twice in one update");
    if (!d.spend(n)) break;
    std::vector<RawStruct> structs;
    // Every struct takes two bytes at least: room for no more than the rest can hold.
    structs.reserve(std::min<uint64_t>(n, d.remaining() / 2));
    for (uint64_t i = 0; i < n && d.ok(); ++i) {
      RawStruct s;
      // Ids are not on the wire; they follow from the start clock and the lengths. From a start of
      // 7, lengths 3 and 2 give ids 7 and 10, and the next clock is 12.
      s.id = {client, static_cast<Clock>(clock)};
      const uint8_t info = d.u8();
      const uint8_t ref = info & 0x1f;
      if (ref == kGc || ref == kSkip) {
        s.ref = ref;
        const uint64_t len = d.var_uint();
        if (len == 0 || len > 0xffffffffu) d.fail("struct of length zero");
        s.length = static_cast<uint32_t>(len);
      } else {
        s.ref = ref;
        if (info & 0x80) {
          s.has_origin = true;
          s.origin = read_id(d);
        }
        if (info & 0x40) {
          s.has_right_origin = true;
          s.right_origin = read_id(d);
        }
        s.has_parent_sub = (info & 0x20) != 0;
        // Mirrors write_raw: the parent, and the key after it, are present only when neither
        // origin is.
        if ((info & 0xc0) == 0) {
          if (d.var_uint() == 1) {
            s.parent = RawStruct::Parent::Root;
            s.parent_name = d.var_string();
          } else {
            s.parent = RawStruct::Parent::ItemId;
            s.parent_id = read_id(d);
          }
          if (s.has_parent_sub) s.parent_sub = d.var_string();
        }
        if (!read_content(d, ref, s)) break;
        // Within one client a struct may refer only to smaller clocks; otherwise it would depend
        // on itself or on something that comes after it.
        if ((s.has_origin && s.origin.client == client && s.origin.clock >= clock) ||
            (s.has_right_origin && s.right_origin.client == client && s.right_origin.clock >= clock) ||
            (s.parent == RawStruct::Parent::ItemId && s.parent_id.client == client && s.parent_id.clock >= clock)) {
          d.fail("struct refers to a later struct of its own client");
          break;
        }
      }
      if (!d.ok()) break;
      clock += s.length;
      if (clock > 0xffffffffu) {
        d.fail("clock out of range");
        break;
      }
      structs.push_back(std::move(s));
    }
    u->clients.emplace_back(client, std::move(structs));
  }
  if (!d.ok()) return failure(d);
  auto ds = read_delete_set(d);
  if (!ds) return error(ds.error());
  u->ds = std::move(*ds);
  return u;
}

// Only the first clock of each client is written, so the structs must follow one another without
// gaps. A hole has to be filled with a kSkip struct beforehand, as merge_updates does.
Bytes encode_raw(const std::vector<std::pair<ClientId, std::vector<RawStruct>>>& clients, const DeleteSet& ds) {
  wire::Encoder e;
  size_t n = 0;
  for (const auto& [c, v] : clients) n += v.empty() ? 0 : 1;
  e.var_uint(n);
  for (const auto& [client, structs] : clients) {
    if (structs.empty()) continue;
    e.var_uint(structs.size());
    e.var_uint(client);
    e.var_uint(structs.front().id.clock);
    for (const auto& s : structs) write_raw(e, s);
  }
  write_delete_set(e, ds);
  return e.take();
}

Bytes encode_state_vector(const StateVector& sv) {
  wire::Encoder e;
  e.var_uint(sv.size());
  for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
    e.var_uint(it->first);
    e.var_uint(it->second);
  }
  return e.take();
}

Result<StateVector> decode_state_vector(std::span<const uint8_t> bytes) {
  wire::Decoder d(bytes);
  d.set_budget(kMaxUpdateWeight);  // each entry is a node of the map: bounded like structs
  StateVector sv;
  const uint64_t n = d.var_count();
  d.spend(n);
  for (uint64_t i = 0; i < n && d.ok(); ++i) {
    const ClientId c = d.var_uint();
    const Clock k = d.var_u32("clock");
    // If a client is listed twice, its last clock wins.
    if (d.ok()) sv[c] = k;
  }
  if (!d.ok()) return failure(d);
  return sv;
}

Result<Update> Update::decode(std::span<const uint8_t> bytes) {
  auto u = decode_update(bytes);
  if (!u) return error(u.error());
  return Update(std::move(*u));
}

// Differs from decode() just in the weight limit it passes.
Result<Update> Update::decode_saved_state(std::span<const uint8_t> bytes) {
  auto u = decode_update(bytes, kMaxSavedStateWeight);
  if (!u) return error(u.error());
  return Update(std::move(*u));
}
Update::Update(std::unique_ptr<DecodedUpdate> u) : impl_(std::move(u)) {}
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;
Update::~Update() = default;

// Gives one half-open clock range per client, from its first real struct to the end of its last.
// Holes do not show: structs 0 to 3 and 5 to 8 with a skip between give {0, 8}.
std::map<ClientId, std::pair<Clock, Clock>> Update::client_ranges() const {
  std::map<ClientId, std::pair<Clock, Clock>> out;
  for (const auto& [client, structs] : impl_->clients) {
    const RawStruct* first = nullptr;
    const RawStruct* last = nullptr;
    for (const auto& s : structs) {
      if (s.ref == kSkip) continue;
      if (!first) first = &s;
      last = &s;
    }
    if (first) out[client] = {first->id.clock, last->id.clock + last->length};
  }
  return out;
}

// A client entry without structs, or one without ranges, still counts as empty.
bool Update::empty() const {
  for (const auto& [c, v] : impl_->clients) {
    if (!v.empty()) return false;
  }
  for (const auto& [c, v] : impl_->ds) {
    if (!v.empty()) return false;
  }
  return true;
}

namespace {
// Counts a value and everything nested in it: an array of two numbers weighs 3.
uint64_t weight_of(const Any& a) {
  uint64_t n = 1;
  if (a.is_array()) {
    for (const Any& v : a.as_array()) n += weight_of(v);
  } else if (a.is_object()) {
    for (const auto& [k, v] : a.as_object()) n += weight_of(v);
  }
  return n;
}
}  // namespace

// One for the struct itself, as decode_update charges, plus the extra weight of a type or the
// number of values it holds.
uint64_t weight_of(const RawStruct& s) {
  uint64_t n = 1;
  if (s.ref == kType) n += kTypeWeight;
  if (s.content.body && (s.ref == kAny || s.ref == kJson)) {
    n += s.content.body->json.size();
    for (const Any& a : s.content.body->any) n += weight_of(a);
  }
  return n;
}

// Charges one per client and one per range, like read_delete_set, but clients with no ranges cost
// nothing.
uint64_t weight_of(const DeleteSet& ds) {
  uint64_t n = 0;
  for (const auto& [client, ranges] : ds) n += ranges.empty() ? 0 : 1 + ranges.size();
  return n;
}

Result<Bytes> merge_updates(std::span<const Bytes> updates) { return merge_updates(updates, kMaxUpdateWeight); }

// Puts the structs of the updates into one gapless list per client. The weight limit applies to
// each update separately, not to their sum.
Result<Bytes> merge_updates(std::span<const Bytes> updates, uint64_t max_weight) {
  std::vector<std::unique_ptr<DecodedUpdate>> decoded;
  for (const auto& u : updates) {
    auto d = decode_update(u, max_weight);
    if (!d) return error(d.error());
    decoded.push_back(std::move(*d));
  }
  // A single update comes back byte for byte, but only after decoding has shown that it is well
  // formed.
  if (updates.size() == 1) return updates[0];
  // Holds pointers into `decoded`, which therefore has to outlive the merge loop. The order is
  // from the highest client id down.
  std::map<ClientId, std::vector<RawStruct*>, std::greater<>> by_client;
  DeleteSet ds;
  for (auto& u : decoded) {
    for (auto& [client, structs] : u->clients) {
      auto& v = by_client[client];
      for (auto& s : structs) {
        // Old skips are dropped, since another update may fill the hole; those still needed are
        // made anew below.
        if (s.ref != kSkip) v.push_back(&s);
      }
    }
    for (auto& [client, dels] : u->ds) {
      auto& v = ds[client];
      v.insert(v.end(), dels.begin(), dels.end());
    }
  }
  sort_and_merge(ds);
  std::vector<std::pair<ClientId, std::vector<RawStruct>>> out;
  for (auto& [client, v] : by_client) {
    // Being stable, the sort lets the earlier update win when two structs start at the same clock.
    std::stable_sort(v.begin(), v.end(), [](const RawStruct* a, const RawStruct* b) { return a->id.clock < b->id.clock; });
    std::vector<RawStruct> run;
    uint64_t end = 0;
    for (RawStruct* s : v) {
      if (!run.empty()) {
        const uint64_t s_end = uint64_t{s->id.clock} + s->length;
        // The run already covers this struct completely.
        if (s_end <= end) continue;
        if (s->id.clock < end) {
          // With the run ending at 5, a struct over 3 to 8 loses its first two units and continues
          // at 5. One that starts at 7 instead gets a skip of length 2 before it.
          s->slice_front(static_cast<uint32_t>(end - s->id.clock));
        } else if (s->id.clock > end) {
          RawStruct skip;
          skip.ref = kSkip;
          skip.id = {client, static_cast<Clock>(end)};
          skip.length = static_cast<uint32_t>(s->id.clock - end);
          run.push_back(std::move(skip));
        }
      }
      end = uint64_t{s->id.clock} + s->length;
      // A successful merge has already moved the content of `s` into the run, so it must not be
      // pushed as well.
      if (!run.empty() && run.back().ref != kSkip && run.back().merge(*s)) continue;
      run.push_back(std::move(*s));
    }
    if (!run.empty()) out.emplace_back(client, std::move(run));
  }
  return encode_raw(out, ds);
}

Result<Bytes> diff_update(std::span<const uint8_t> update, std::span<const uint8_t> state_vector) {
  return diff_update(update, state_vector, kMaxUpdateWeight);
}

// Returns what a peer with the given state vector lacks: structs it knows are dropped, and one it
// knows in part is cut.
Result<Bytes> diff_update(std::span<const uint8_t> update, std::span<const uint8_t> state_vector,
                          uint64_t max_weight) {
  auto sv = decode_state_vector(state_vector);
  if (!sv) return error(sv.error());
  auto u = decode_update(update, max_weight);
  if (!u) return error(u.error());
  std::vector<std::pair<ClientId, std::vector<RawStruct>>> out;
  for (auto& [client, structs] : (*u)->clients) {
    auto it = sv->find(client);
    const Clock known = it == sv->end() ? 0 : it->second;
    std::vector<RawStruct> kept;
    for (auto& s : structs) {
      // Only the front needs trimming. Clocks rise through the list, so once one struct is kept,
      // the later ones are new too. With 5 known, a struct over 3 to 8 is cut by 2 and starts at
      // 5.
      if (kept.empty()) {
        if (s.ref == kSkip || uint64_t{s.id.clock} + s.length <= known) continue;
        if (s.id.clock < known) s.slice_front(known - s.id.clock);
      }
      kept.push_back(std::move(s));
    }
    while (!kept.empty() && kept.back().ref == kSkip) kept.pop_back();
    if (!kept.empty()) out.emplace_back(client, std::move(kept));
  }
  // The delete set goes out whole, because a state vector says nothing about which deletions are
  // known.
  return encode_raw(out, (*u)->ds);
}

Result<StateVector> state_vector_of_update(std::span<const uint8_t> update) {
  auto u = decode_update(update);
  if (!u) return error(u.error());
  StateVector sv;
  for (const auto& [client, structs] : (*u)->clients) {
    // A state vector entry claims every clock below it, so a client whose structs start later than
    // 0 gets none.
    if (structs.empty() || structs.front().id.clock != 0) continue;
    Clock end = 0;
    for (const auto& s : structs) {
      // The claim ends at the first hole. Structs over 0 to 4, a skip and more structs give 4; a
      // list that opens with a skip gives 0.
      if (s.ref == kSkip) break;
      end = s.id.clock + s.length;
    }
    sv[client] = end;
  }
  return sv;
}

}  // namespace tarv::yjs
