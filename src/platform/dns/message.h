// DNS messages in their RFC 1035 wire form: names as label sequences, the record kinds
// multicast DNS needs (A, AAAA, PTR, SRV, TXT; anything else kept as raw bytes), and an
// encoder that compresses repeated names as pointers. Classes travel as the raw 16-bit
// value: the top bit (mDNS unicast-response or cache-flush) is not given any meaning here.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarv::dns {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kClassIn = 1;

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // octets of the wire form, length bytes and root included
// Compression pointers one name may follow when it is read. A name of at most 255 octets
// has at most 127 labels, and an encoder that points at every suffix it wrote before (as
// this one does) may have to follow one pointer per label; one more stands for a pointer
// to the root.
constexpr std::size_t kMaxNamePointers = 128;

// A domain name: its labels (raw bytes, any case), and whether it ends at the root.
class Name {
 public:
  Name() = default;
  Name(std::vector<std::string> labels, bool fqdn);

  // "a.b.local." is fully qualified, "a.b" is not. Labels of 1 to 63 octets, at most
  // 255 octets in wire form; no escapes.
  static std::expected<Name, std::string> parse(std::string_view text);

  const std::vector<std::string>& labels() const { return labels_; }
  bool is_fqdn() const { return fqdn_; }
  // The labels of `suffix` appended; takes its fully-qualified flag. Fails over 255 octets.
  std::expected<Name, std::string> append(const Name& suffix) const;
  // Without its first label (the empty name when it has none).
  Name base() const;
  std::size_t wire_length() const;
  // Labels joined by ".", with a final "." when fully qualified.
  std::string to_string() const;

  // Same qualification and the same labels in order, ASCII letters compared without case.
  friend bool operator==(const Name& a, const Name& b);

 private:
  std::vector<std::string> labels_;
  bool fqdn_ = false;
};

struct Question {
  Name name;
  std::uint16_t type = kTypePtr;
  std::uint16_t klass = kClassIn;
};

struct A {
  std::array<std::uint8_t, 4> addr{};
  friend bool operator==(const A&, const A&) = default;
};
struct Aaaa {
  std::array<std::uint8_t, 16> addr{};
  friend bool operator==(const Aaaa&, const Aaaa&) = default;
};
struct Ptr {
  Name target;
  friend bool operator==(const Ptr&, const Ptr&) = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const Srv&, const Srv&) = default;
};
struct Txt {
  std::vector<std::string> strings;  // each at most 255 octets
  friend bool operator==(const Txt&, const Txt&) = default;
};
struct Unknown {
  std::uint16_t type = 0;
  Bytes data;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
using RData = std::variant<A, Aaaa, Ptr, Srv, Txt, Unknown>;

std::uint16_t type_of(const RData& data);
// For log lines: "A 10.0.0.1", "SRV 0 0 80 h.local.", "TXT [\"a=1\"]", "TYPE99 (3 bytes)".
std::string to_string(const RData& data);

struct Record {
  Name name;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  RData data;
};

struct Header {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  std::uint8_t rcode = 0;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

// Names that repeat are written as pointers to their first occurrence, except the target
// of an SRV record, which is always written in full. Fails on a name or TXT string over its
// limit, or a section of more than 65535 entries.
std::expected<Bytes, std::string> encode(const Message& message);
// Accepts compressed names anywhere (pointers must point backwards, at most
// kMaxNamePointers per name, so the work is linear in the message's size), refuses trailing
// garbage inside a record, truncated data, and names over 255 octets.
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace tarv::dns
