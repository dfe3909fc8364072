/*
 * Turns DNS messages into wire-format octets and back, and gives domain names their text form,
 * comparison and limits. On the way out one writer holds the growing buffer and the offsets of
 * name suffixes already written, so a repeated suffix can shrink to a pointer; this works only if
 * the same writer produces the message from its first octet. On the way in one reader walks the
 * octets with a single cursor, and names may look back at earlier offsets without losing their
 * place. Both directions take header, questions, answers, authorities and additionals in that
 * fixed order. Failures come back as error strings, and the first one ends the whole message.
 */
#include "platform/dns/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace tarv::dns {
namespace {

// Folds ASCII letters only and does not depend on the locale; other octets, UTF-8 ones included,
// stay as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool label_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Measures the name as it would be on the wire: one length octet per label plus the closing zero
// octet, so "www", "local" gives 1 + 4 + 6 = 11. A list without labels is the root and passes with
// a total of 1. An empty label has to be refused because its length octet would be the zero that
// ends a name.
std::expected<void, std::string> check_name(const std::vector<std::string>& labels) {
  std::size_t total = 1;
  for (const auto& l : labels) {
    if (l.empty()) return std::unexpected("empty label");
    if (l.size() > kMaxLabel) return std::unexpected(fmt::format("label of {} octets is over 63", l.size()));
    total += l.size() + 1;
  }
  if (total > kMaxName) return std::unexpected(fmt::format("name of {} octets is over 255", total));
  return {};
}

// ---- encoding ----

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void raw(std::span<const std::uint8_t> s) { out_.insert(out_.end(), s.begin(), s.end()); }
  std::size_t size() const { return out_.size(); }
  // Overwrites two octets that are already in the buffer; `at + 1` must lie below size().
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }

  // Tries suffixes from the longest to the shortest, so the first hit saves the most octets and a
  // pointer ends the name without a closing zero. Example: with "a.local" written at offset 12,
  // "local" is remembered at 14, and "b.local" becomes the label "b" followed by 0xC00E. Suffixes
  // are matched octet by octet, so a different letter case gets no pointer, although operator==
  // would call the names equal.
  std::expected<void, std::string> name(const Name& n, bool compress) {
    if (auto ok = check_name(n.labels()); !ok) return ok;
    const auto& labels = n.labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::vector<std::string> suffix(labels.begin() + static_cast<std::ptrdiff_t>(i), labels.end());
      if (compress) {
        if (auto it = offsets_.find(suffix); it != offsets_.end()) {
          u16(static_cast<std::uint16_t>(0xC000 | it->second));
          return {};
        }
      }
      // A pointer has 14 bits for its offset, so suffixes that start further on are written but
      // not remembered. This also runs when `compress` is false: later names may point into a name
      // that was itself written in full. For a suffix already known, emplace keeps the earlier
      // offset.
      if (size() < 0x3FFF) offsets_.emplace(std::move(suffix), static_cast<std::uint16_t>(size()));
      u8(static_cast<std::uint8_t>(labels[i].size()));
      raw(labels[i]);
    }
    u8(0);
    return {};
  }

  // Must be the last call, as the remembered offsets refer to the buffer that is moved out here.
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
  std::map<std::vector<std::string>, std::uint16_t> offsets_;
};

// The data length is not known beforehand, since compression can shorten a name, so a zero
// placeholder is written and patched at the end. On failure the partial record stays in `w`, which
// the caller must then discard.
std::expected<void, std::string> write_record(Writer& w, const Record& r) {
  if (auto ok = w.name(r.name, true); !ok) return ok;
  w.u16(type_of(r.data));
  w.u16(r.klass);
  w.u32(r.ttl);
  const std::size_t len_at = w.size();
  w.u16(0);
  // Taken after the placeholder, because the length field does not count its own two octets.
  const std::size_t start = w.size();
  std::expected<void, std::string> ok;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, A> || std::is_same_v<T, Aaaa>) {
          w.raw(std::span<const std::uint8_t>(d.addr));
        } else if constexpr (std::is_same_v<T, Ptr>) {
          ok = w.name(d.target, true);
        } else if constexpr (std::is_same_v<T, Srv>) {
          w.u16(d.priority);
          w.u16(d.weight);
          w.u16(d.port);
          // The SRV standard (RFC 2782) rules out name compression for the target.
          ok = w.name(d.target, false);
        } else if constexpr (std::is_same_v<T, Txt>) {
          for (const auto& s : d.strings) {
            if (s.size() > 255) {
              ok = std::unexpected(fmt::format("TXT string of {} octets is over 255", s.size()));
              return;
            }
            w.u8(static_cast<std::uint8_t>(s.size()));
            w.raw(s);
          }
          // An empty TXT record still holds one empty string.
          if (d.strings.empty()) w.u8(0);
        } else {
          w.raw(std::span<const std::uint8_t>(d.data));
        }
      },
      r.data);
  // A `return` inside the visitor leaves only the lambda, so its errors are carried out in `ok`
  // and must be checked before the length is patched.
  if (!ok) return ok;
  const std::size_t len = w.size() - start;
  if (len > 0xFFFF) return std::unexpected("record data over 65535 octets");
  w.patch_u16(len_at, static_cast<std::uint16_t>(len));
  return {};
}

// ---- decoding ----

class Reader {
 public:
  // Keeps a view, not a copy: the octets must outlive the reader and the spans that take() hands
  // out. The cursor never passes the end, which is what lets left() subtract without wrapping.
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return b_.size() - pos_; }

  std::expected<std::uint8_t, std::string> u8() {
    if (left() < 1) return std::unexpected(truncated());
    return b_[pos_++];
  }
  std::expected<std::uint16_t, std::string> u16() {
    if (left() < 2) return std::unexpected(truncated());
    std::uint16_t v = static_cast<std::uint16_t>((b_[pos_] << 8) | b_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  std::expected<std::uint32_t, std::string> u32() {
    auto hi = u16();
    if (!hi) return std::unexpected(hi.error());
    auto lo = u16();
    if (!lo) return std::unexpected(lo.error());
    return (static_cast<std::uint32_t>(*hi) << 16) | *lo;
  }
  std::expected<std::span<const std::uint8_t>, std::string> take(std::size_t n) {
    if (left() < n) return std::unexpected(truncated());
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // Reads a name that may continue elsewhere through pointers. `at` roams over the message while
  // pos_ ends just behind the part stored in place. Example: label "b" at offset 20 and a pointer
  // to 14 at offset 22 leave pos_ at 24, though the remaining labels are read from 14 on. The
  // result is marked fully qualified, since wire names end at the root.
  std::expected<Name, std::string> name() {
    std::vector<std::string> labels;
    std::size_t at = pos_;
    bool jumped = false;
    std::size_t total = 1;
    // Every pointer must go strictly backwards, so following them ends and no offset is
    // read twice for one name; and one name follows at most kMaxNamePointers of them, so
    // a chain of pointers, which every name of a packet could enter at its far end, costs
    // each name a fixed amount and a packet no more than its size times that.
    std::size_t limit = at;
    std::size_t pointers = 0;
    for (;;) {
      if (at >= b_.size()) return std::unexpected(fmt::format("name runs past the end at offset {}", at));
      const std::uint8_t len = b_[at];
      // The top two bits tell the kinds apart: 11 is a pointer, 00 a label, and 01 and 10 are
      // refused below. A label length is therefore at most 63 without a further test.
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return std::unexpected("truncated name pointer");
        const std::size_t target = static_cast<std::size_t>(((len & 0x3F) << 8) | b_[at + 1]);
        // `limit` is where the current run of labels began, not where the pointer stands, so a
        // pointer into the labels just read is refused too.
        if (target >= limit) return std::unexpected(fmt::format("name pointer at offset {} does not point backwards", at));
        if (++pointers > kMaxNamePointers)
          return std::unexpected(fmt::format("name at offset {} follows more than {} pointers", pos_, kMaxNamePointers));
        // Only the first pointer belongs to the place being read; later ones lie in earlier parts
        // of the message and must not move the cursor.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::unexpected(fmt::format("unknown label kind 0x{:02x}", len));
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      if (at + 1 + len > b_.size()) return std::unexpected("label runs past the end");
      // Counts the expanded name as check_name does; pointers add nothing themselves, but the
      // labels reached through them do.
      total += len + 1u;
      if (total > kMaxName) return std::unexpected("name over 255 octets");
      labels.emplace_back(reinterpret_cast<const char*>(b_.data() + at + 1), len);
      at += 1 + len;
    }
    return Name(std::move(labels), true);
  }

 private:
  std::string truncated() const { return fmt::format("message truncated at offset {}", pos_); }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Declares `var` with the value of `expr`, or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced block and cannot be the body of a bare `if`.
#define DNS_TRY(var, expr)                                 \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error());   \
  auto var = std::move(*var##_r)

// Decodes exactly `len` octets of record data. Names are bounded by the message rather than by the
// record, so the comparison with `end` after the switch is what catches data that is too long or
// too short for its type.
std::expected<RData, std::string> read_rdata(Reader& r, std::uint16_t type, std::uint16_t len) {
  const std::size_t end = r.pos() + len;
  if (r.left() < len) return std::unexpected("record data runs past the end");
  RData out;
  switch (type) {
    case kTypeA: {
      if (len != 4) return std::unexpected(fmt::format("A record of {} octets", len));
      DNS_TRY(b, r.take(4));
      A a;
      std::copy(b.begin(), b.end(), a.addr.begin());
      out = a;
      break;
    }
    case kTypeAaaa: {
      if (len != 16) return std::unexpected(fmt::format("AAAA record of {} octets", len));
      DNS_TRY(b, r.take(16));
      Aaaa a;
      std::copy(b.begin(), b.end(), a.addr.begin());
      out = a;
      break;
    }
    case kTypePtr: {
      DNS_TRY(n, r.name());
      out = Ptr{std::move(n)};
      break;
    }
    case kTypeSrv: {
      DNS_TRY(prio, r.u16());
      DNS_TRY(weight, r.u16());
      DNS_TRY(port, r.u16());
      DNS_TRY(n, r.name());
      out = Srv{prio, weight, port, std::move(n)};
      break;
    }
    case kTypeTxt: {
      Txt t;
      while (r.pos() < end) {
        DNS_TRY(l, r.u8());
        // Checked against the record's end, since take() would only stop at the end of the message
        // and could swallow the next record.
        if (r.pos() + l > end) return std::unexpected("TXT string runs past its record");
        DNS_TRY(s, r.take(l));
        t.strings.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      out = std::move(t);
      break;
    }
    default: {
      DNS_TRY(b, r.take(len));
      out = Unknown{type, Bytes(b.begin(), b.end())};
    }
  }
  // The sum gives the octets used: with `len` 4 and a name that took 6, the cursor is at end + 2
  // and the message says 6.
  if (r.pos() != end) return std::unexpected(fmt::format("record data of type {} has {} octets, used {}", type, len, r.pos() + len - end));
  return out;
}

// `count` comes from the header, so no space is reserved by it; if it promises more records than
// there are octets, the next read fails and the whole section with it.
std::expected<std::vector<Record>, std::string> read_records(Reader& r, std::uint16_t count) {
  std::vector<Record> out;
  for (std::uint16_t i = 0; i < count; ++i) {
    DNS_TRY(n, r.name());
    DNS_TRY(type, r.u16());
    DNS_TRY(klass, r.u16());
    DNS_TRY(ttl, r.u32());
    DNS_TRY(len, r.u16());
    DNS_TRY(data, read_rdata(r, type, len));
    out.push_back(Record{std::move(n), klass, ttl, std::move(data)});
  }
  return out;
}

}  // namespace

// Checks nothing itself: parse() and append() validate their labels first, and the encoder checks
// each name again.
Name::Name(std::vector<std::string> labels, bool fqdn) : labels_(std::move(labels)), fqdn_(fqdn) {}

std::expected<Name, std::string> Name::parse(std::string_view text) {
  if (text == ".") return Name({}, true);
  if (text.empty()) return std::unexpected("empty name");
  bool fqdn = text.back() == '.';
  if (fqdn) text.remove_suffix(1);
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    labels.emplace_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (auto ok = check_name(labels); !ok) return std::unexpected(ok.error());
  return Name(std::move(labels), fqdn);
}

// Whether the result is fully qualified depends on the suffix alone. Two valid names can still be
// too long together, hence the new check.
std::expected<Name, std::string> Name::append(const Name& suffix) const {
  std::vector<std::string> labels = labels_;
  labels.insert(labels.end(), suffix.labels_.begin(), suffix.labels_.end());
  if (auto ok = check_name(labels); !ok) return std::unexpected(ok.error());
  return Name(std::move(labels), suffix.fqdn_);
}

// Drops the first label: "a.b.local" becomes "b.local". A name without labels returns itself, so a
// loop climbing upwards must test for that to end.
Name Name::base() const {
  if (labels_.empty()) return *this;
  return Name(std::vector<std::string>(labels_.begin() + 1, labels_.end()), fqdn_);
}

// The length without compression, closing zero octet included; an encoded name may take less.
std::size_t Name::wire_length() const {
  std::size_t n = 1;
  for (const auto& l : labels_) n += l.size() + 1;
  return n;
}

// The root has no labels, so its text is just the final dot.
std::string Name::to_string() const {
  std::string out;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (i) out += '.';
    out += labels_[i];
  }
  if (fqdn_) out += '.';
  return out;
}

// Letter case is ignored, but "local" and "local." differ because the fully qualified mark must
// match.
bool operator==(const Name& a, const Name& b) {
  if (a.fqdn_ != b.fqdn_ || a.labels_.size() != b.labels_.size()) return false;
  for (std::size_t i = 0; i < a.labels_.size(); ++i)
    if (!label_equal(a.labels_[i], b.labels_[i])) return false;
  return true;
}

// Unknown data carries its own type number, so it is written back under the type it was read with.
// A new alternative of RData needs its own line here, as no final `else` returns a value.
std::uint16_t type_of(const RData& data) {
  return std::visit(
      [](const auto& d) -> std::uint16_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, A>) return kTypeA;
        if constexpr (std::is_same_v<T, Aaaa>) return kTypeAaaa;
        if constexpr (std::is_same_v<T, Ptr>) return kTypePtr;
        if constexpr (std::is_same_v<T, Srv>) return kTypeSrv;
        if constexpr (std::is_same_v<T, Txt>) return kTypeTxt;
        if constexpr (std::is_same_v<T, Unknown>) return d.type;
      },
      data);
}

std::string to_string(const RData& data) {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, A>) {
          return fmt::format("A {}.{}.{}.{}", d.addr[0], d.addr[1], d.addr[2], d.addr[3]);
        } else if constexpr (std::is_same_v<T, Aaaa>) {
          std::string s = "AAAA ";
          // Prints all eight groups without leading zeros and without folding zero runs into "::".
          for (std::size_t i = 0; i < 16; i += 2) {
            if (i) s += ':';
            s += fmt::format("{:x}", (d.addr[i] << 8) | d.addr[i + 1]);
          }
          return s;
        } else if constexpr (std::is_same_v<T, Ptr>) {
          return "PTR " + d.target.to_string();
        } else if constexpr (std::is_same_v<T, Srv>) {
          return fmt::format("SRV {} {} {} {}", d.priority, d.weight, d.port, d.target.to_string());
        } else if constexpr (std::is_same_v<T, Txt>) {
          std::string s = "TXT [";
          // `{:?}` quotes and escapes the string, so control characters stay visible.
          for (std::size_t i = 0; i < d.strings.size(); ++i) s += fmt::format("{}{:?}", i ? ", " : "", d.strings[i]);
          return s + "]";
        } else {
          return fmt::format("TYPE{} ({} bytes)", d.type, d.data.size());
        }
      },
      data);
}

// The section sizes are checked first because the header stores them in 16 bits and the casts
// below would wrap.
std::expected<Bytes, std::string> encode(const Message& m) {
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return std::unexpected("section of more than 65535 entries");
  Writer w;
  const auto& h = m.header;
  w.u16(h.id);
  // A response that is also authoritative gives 0x8000 | 0x0400 = 0x8400. Opcode and rcode are cut
  // to four bits each, and the bits 0x0070 have no field here, so they go out as zero.
  std::uint16_t flags = 0;
  if (h.response) flags |= 0x8000;
  flags |= static_cast<std::uint16_t>((h.opcode & 0x0F) << 11);
  if (h.authoritative) flags |= 0x0400;
  if (h.truncated) flags |= 0x0200;
  if (h.recursion_desired) flags |= 0x0100;
  if (h.recursion_available) flags |= 0x0080;
  flags |= h.rcode & 0x0F;
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name, true); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section)
      if (auto ok = write_record(w, r); !ok) return std::unexpected(ok.error());
  return w.take();
}

// Returns a whole message or an error, never a partial one. Octets after the last counted record
// are not looked at.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Message m;
  DNS_TRY(id, r.u16());
  DNS_TRY(flags, r.u16());
  m.header.id = id;
  m.header.response = flags & 0x8000;
  m.header.opcode = static_cast<std::uint8_t>((flags >> 11) & 0x0F);
  m.header.authoritative = flags & 0x0400;
  m.header.truncated = flags & 0x0200;
  m.header.recursion_desired = flags & 0x0100;
  m.header.recursion_available = flags & 0x0080;
  m.header.rcode = static_cast<std::uint8_t>(flags & 0x0F);
  DNS_TRY(qd, r.u16());
  DNS_TRY(an, r.u16());
  DNS_TRY(ns, r.u16());
  DNS_TRY(ar, r.u16());
  for (std::uint16_t i = 0; i < qd; ++i) {
    DNS_TRY(n, r.name());
    DNS_TRY(type, r.u16());
    DNS_TRY(klass, r.u16());
    m.questions.push_back(Question{std::move(n), type, klass});
  }
  // The sections follow one another without markers, so these reads must keep the order of the
  // counts in the header.
  DNS_TRY(answers, read_records(r, an));
  DNS_TRY(authorities, read_records(r, ns));
  DNS_TRY(additionals, read_records(r, ar));
  m.answers = std::move(answers);
  m.authorities = std::move(authorities);
  m.additionals = std::move(additionals);
  return m;
}

}  // namespace tarv::dns
