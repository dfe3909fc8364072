// Encoding of every message kind, the kinds' tags and names, and the diagnostic form.
#include "protocol/message.h"

#include <limits>

#include "protocol/manifest_codec.h"
#include "protocol/wire.h"

namespace tarv::protocol {
namespace {

using M = SyncMessage;

// The name is a view of a string literal, so the one that `kind_name` returns stays valid after
// the message is gone.
struct KindInfo {
  Tag tag;
  std::string_view name;
};

// One overload for each kind ties its C++ type to its wire tag and printed name. A new kind needs
// an overload here, one of `write_payload` and one of `describe`, or the visits below do not
// compile. Its case in `read_payload` is not enforced that way.
constexpr KindInfo info(const M::PinChallenge&) { return {Tag::PinChallenge, "PinChallenge"}; }
constexpr KindInfo info(const M::PinResponse&) { return {Tag::PinResponse, "PinResponse"}; }
constexpr KindInfo info(const M::SpaceHello&) { return {Tag::SpaceHello, "SpaceHello"}; }
constexpr KindInfo info(const M::SpaceHelloReply&) { return {Tag::SpaceHelloReply, "SpaceHelloReply"}; }
constexpr KindInfo info(const M::FileStateVector&) { return {Tag::FileStateVector, "FileStateVector"}; }
constexpr KindInfo info(const M::FileUpdate&) { return {Tag::FileUpdate, "FileUpdate"}; }
constexpr KindInfo info(const M::FileCreated&) { return {Tag::FileCreated, "FileCreated"}; }
constexpr KindInfo info(const M::FileDeleted&) { return {Tag::FileDeleted, "FileDeleted"}; }
constexpr KindInfo info(const M::Delta&) { return {Tag::Delta, "Delta"}; }
constexpr KindInfo info(const M::GuestHello&) { return {Tag::GuestHello, "GuestHello"}; }
constexpr KindInfo info(const M::Awareness&) { return {Tag::Awareness, "Awareness"}; }
constexpr KindInfo info(const M::FileRenamed&) { return {Tag::FileRenamed, "FileRenamed"}; }
constexpr KindInfo info(const M::FolderRenamed&) { return {Tag::FolderRenamed, "FolderRenamed"}; }
constexpr KindInfo info(const M::FolderDeleted&) { return {Tag::FolderDeleted, "FolderDeleted"}; }
constexpr KindInfo info(const M::FolderCreated&) { return {Tag::FolderCreated, "FolderCreated"}; }
constexpr KindInfo info(const M::SyncOpaqueUpdate&) { return {Tag::SyncOpaqueUpdate, "SyncOpaqueUpdate"}; }
constexpr KindInfo info(const M::SpaceManifest&) { return {Tag::SpaceManifest, "SpaceManifest"}; }

KindInfo info_of(const M::Variant& variant) {
  return std::visit([](const auto& kind) { return info(kind); }, variant);
}

// The `write_payload` overloads write only what follows the 5-byte header, which `encode` adds.
// Their field order is the wire format, and the readers in decode.cpp depend on it.
void write_payload(WireWriter& out, const M::PinChallenge& m) { out.hash(m.pin_hash); }

void write_payload(WireWriter& out, const M::PinResponse& m) { out.u8(m.accepted ? 1 : 0); }

void write_payload(WireWriter& out, const M::SpaceHello& m) {
  out.string(m.space_id);
  out.string(m.space_name);
  out.u32(m.file_count);
  out.u64(m.total_size);
  // The reader takes keys only when at least 64 bytes are left, so a lone 32-byte key would be
  // passed over and could not be told from its partner.
  if (m.verifying_key && m.space_key) {  // one key alone is not written
    out.hash(*m.verifying_key);
    out.hash(*m.space_key);
  }
}

void write_payload(WireWriter& out, const M::SpaceHelloReply& m) {
  out.u8(m.accepted ? 1 : 0);
  // The payload length alone shows whether a key is present: 1 byte without, 33 with.
  if (m.verifying_key) out.hash(*m.verifying_key);
}

void write_payload(WireWriter& out, const M::FileStateVector& m) {
  out.string(m.relative_path);
  out.bytes(m.state_vector);
}

// `FileUpdate`, `Awareness` and a `Delta` without an id have the same layout, so only the tag
// tells them apart.
void write_payload(WireWriter& out, const M::FileUpdate& m) {
  out.string(m.relative_path);
  out.bytes(m.update);
}

void write_payload(WireWriter& out, const M::FileCreated& m) {
  out.string(m.relative_path);
  out.bytes(m.content);
  // Four cases arise: with neither field nothing is added; with an id alone only the id; with both
  // the id, then the history; with a history alone an empty placeholder, then the history. Without
  // the placeholder the reader would take the history for the id.
  if (m.file_id) {
    out.string(*m.file_id);
  } else if (m.history) {
    out.write_empty_bytes();  // keeps the history in its place
  }
  if (m.history) out.bytes(*m.history);
}

void write_payload(WireWriter& out, const M::FileDeleted& m) {
  out.string(m.relative_path);
  // Written even when empty, as a zero length.
  out.bytes(m.deleted_content_hash);
}

void write_payload(WireWriter& out, const M::Delta& m) {
  out.string(m.relative_path);
  out.bytes(m.update);
  // Being last, a missing id just makes the payload shorter, and no placeholder is needed.
  if (m.file_id) out.string(*m.file_id);
}

// With no payload, the encoded body is 5 bytes: the tag and a zero length.
void write_payload(WireWriter&, const M::GuestHello&) {}

void write_payload(WireWriter& out, const M::Awareness& m) {
  out.string(m.relative_path);
  out.bytes(m.update);
}

void write_payload(WireWriter& out, const M::FileRenamed& m) {
  out.string(m.old_relative_path);
  out.string(m.new_relative_path);
  if (m.file_id) out.string(*m.file_id);
}

void write_payload(WireWriter& out, const M::FolderRenamed& m) {
  out.string(m.old_relative_path);
  out.string(m.new_relative_path);
}

void write_payload(WireWriter& out, const M::FolderDeleted& m) { out.string(m.relative_path); }

void write_payload(WireWriter& out, const M::FolderCreated& m) { out.string(m.relative_path); }

void write_payload(WireWriter& out, const M::SyncOpaqueUpdate& m) {
  out.string(m.relative_path);
  // The hashes follow the count with no length of their own, as each is 32 bytes.
  out.u32(static_cast<std::uint32_t>(m.manifest.size()));
  for (const Hash& hash : m.manifest) out.hash(hash);
}

void write_payload(WireWriter& out, const M::SpaceManifest& m) { write_manifest_payload(out, m); }

// A plain cast would wrap, turning 4294967301 into a believable 5. The clamp keeps an impossible
// size huge, far above the limit that `frame_header` enforces.
std::uint32_t clamped_u32(std::size_t size) {
  return size > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(size);
}

// --- diagnostic form ---

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string show(const std::string& text) { return quoted(text); }
// Only the size is shown, which keeps file contents and updates out of diagnostic output.
std::string show(const Bytes& bytes) { return "<" + std::to_string(bytes.size()) + " bytes>"; }
std::string show(const Hash& hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : hash) {
    // The high half of the byte comes first, so 167 is shown as "a7" and a whole hash takes 64
    // characters.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
std::string show(bool value) { return value ? "true" : "false"; }
std::string show(std::uint32_t value) { return std::to_string(value); }
std::string show(std::uint64_t value) { return std::to_string(value); }
std::string show(const FileManifestEntry& e) {
  // The size is shown before the history hash, although on the wire it comes after it. This form
  // is for reading and says nothing about the layout.
  return "FileManifestEntry { relative_path: " + show(e.relative_path) +
         ", content_hash: " + show(e.content_hash) + ", size: " + show(e.size) +
         ", history_hash: " + show(e.history_hash) +
         ", file_id: " + (e.file_id ? "Some(" + show(*e.file_id) + ")" : std::string("None")) +
         " }";
}
std::string show(const DeletionEntry& e) {
  return "DeletionEntry { relative_path: " + show(e.relative_path) + ", content_hash: " +
         (e.content_hash ? "Some(" + show(*e.content_hash) + ")" : std::string("None")) +
         ", deleted_at: " + show(e.deleted_at) + " }";
}
std::string show(const RenameEntry& e) {
  return "RenameEntry { file_id: " + show(e.file_id) + ", from: " + show(e.from) +
         ", to: " + show(e.to) + ", seq: " + show(e.seq) + " }";
}
// The overloads for strings and built-in types must stay above the templates. Argument-dependent
// lookup does not search this namespace for them, so one declared later would not be found from
// inside a template.
template <class T>
std::string show(const std::optional<T>& value) {
  return value ? "Some(" + show(*value) + ")" : "None";
}
// Long lists are cut short: a diagnostic line must stay a line.
template <class T>
std::string show(const std::vector<T>& items) {
  constexpr std::size_t kShown = 8;
  std::string out = "[";
  for (std::size_t i = 0; i < items.size() && i < kShown; ++i) {
    out += (i ? ", " : "") + show(items[i]);
  }
  // Ten items print as the first eight and then ", ... 2 more".
  if (items.size() > kShown) out += ", ... " + std::to_string(items.size() - kShown) + " more";
  return out + "]";
}

// Builds the text "Name { field: value, field: value }" from chained calls. `add` returns the
// object itself so that calls can be strung together, and `done` ends the chain with the finished
// string.
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  template <class T>
  Fields& add(std::string_view field, const T& value) {
    // The opening brace is written by the first field, not by the constructor, so a kind without
    // fields, such as `GuestHello`, prints as its bare name. `done` uses the same count to decide
    // whether a brace has to be closed.
    out_ += (count_++ == 0 ? " { " : ", ");
    out_ += field;
    out_ += ": ";
    out_ += show(value);
    return *this;
  }
  std::string done() { return count_ == 0 ? out_ : out_ + " }"; }

 private:
  std::string out_;
  int count_ = 0;
};

// The PIN's hash and the space key are secrets (six digits are found from their hash at
// once), so the diagnostic form says only whether they are there.
struct Redacted {};
std::string show(Redacted) { return "<redacted>"; }
// Keeps presence visible while dropping the value: a key that is set shows as "Some(<redacted>)",
// a missing one as "None".
std::optional<Redacted> redacted(const std::optional<Hash>& key) {
  return key ? std::optional<Redacted>(Redacted{}) : std::nullopt;
}

// Each `describe` overload lists its fields by hand, so a field added to a kind stays out of the
// output until it is added here too. A secret field must go through `Redacted`, since `add` prints
// a plain hash in full.
std::string describe(const M::PinChallenge&) {
  return Fields("PinChallenge").add("pin_hash", Redacted{}).done();
}
std::string describe(const M::PinResponse& m) {
  return Fields("PinResponse").add("accepted", m.accepted).done();
}
// The verifying key is printed in full; only the space key is hidden.
std::string describe(const M::SpaceHello& m) {
  return Fields("SpaceHello")
      .add("space_id", m.space_id)
      .add("space_name", m.space_name)
      .add("file_count", m.file_count)
      .add("total_size", m.total_size)
      .add("verifying_key", m.verifying_key)
      .add("space_key", redacted(m.space_key))
      .done();
}
std::string describe(const M::SpaceHelloReply& m) {
  return Fields("SpaceHelloReply")
      .add("accepted", m.accepted)
      .add("verifying_key", m.verifying_key)
      .done();
}
std::string describe(const M::FileStateVector& m) {
  return Fields("FileStateVector")
      .add("relative_path", m.relative_path)
      .add("state_vector", m.state_vector)
      .done();
}
std::string describe(const M::FileUpdate& m) {
  return Fields("FileUpdate").add("relative_path", m.relative_path).add("update", m.update).done();
}
std::string describe(const M::FileCreated& m) {
  return Fields("FileCreated")
      .add("relative_path", m.relative_path)
      .add("content", m.content)
      .add("file_id", m.file_id)
      .add("history", m.history)
      .done();
}
std::string describe(const M::FileDeleted& m) {
  return Fields("FileDeleted")
      .add("relative_path", m.relative_path)
      .add("deleted_content_hash", m.deleted_content_hash)
      .done();
}
std::string describe(const M::Delta& m) {
  return Fields("Delta")
      .add("relative_path", m.relative_path)
      .add("update", m.update)
      .add("file_id", m.file_id)
      .done();
}
std::string describe(const M::GuestHello&) { return Fields("GuestHello").done(); }
std::string describe(const M::Awareness& m) {
  return Fields("Awareness").add("relative_path", m.relative_path).add("update", m.update).done();
}
std::string describe(const M::FileRenamed& m) {
  return Fields("FileRenamed")
      .add("old_relative_path", m.old_relative_path)
      .add("new_relative_path", m.new_relative_path)
      .add("file_id", m.file_id)
      .done();
}
std::string describe(const M::FolderRenamed& m) {
  return Fields("FolderRenamed")
      .add("old_relative_path", m.old_relative_path)
      .add("new_relative_path", m.new_relative_path)
      .done();
}
std::string describe(const M::FolderDeleted& m) {
  return Fields("FolderDeleted").add("relative_path", m.relative_path).done();
}
std::string describe(const M::FolderCreated& m) {
  return Fields("FolderCreated").add("relative_path", m.relative_path).done();
}
std::string describe(const M::SyncOpaqueUpdate& m) {
  return Fields("SyncOpaqueUpdate")
      .add("relative_path", m.relative_path)
      .add("manifest", m.manifest)
      .done();
}
std::string describe(const M::SpaceManifest& m) {
  return Fields("SpaceManifest")
      .add("file_manifest", m.file_manifest)
      .add("deletions", m.deletions)
      .add("renames", m.renames)
      .done();
}

}  // namespace

// Finds the kind by comparing the byte with the tag of every alternative in the variant, so a new
// kind is covered without a change here. The null pointer only lets the lambda deduce the list of
// types and is never dereferenced. Each kind is default-constructed to reach its `info` overload.
// A byte that matches none, including the `SpaceEnvelope` tag, gives no value.
std::optional<Tag> message_tag_of(std::uint8_t byte) {
  return []<class... Kinds>(std::variant<Kinds...>*, std::uint8_t b) {
    std::optional<Tag> found;
    ((static_cast<std::uint8_t>(info(Kinds{}).tag) == b ? (void)(found = info(Kinds{}).tag) : void()), ...);
    return found;
  }(static_cast<M::Variant*>(nullptr), byte);
}

// The tag is derived from the alternative held and not stored beside it, so the two cannot
// disagree.
Tag SyncMessage::kind_tag() const { return info_of(variant_).tag; }

std::string_view SyncMessage::kind_name() const { return info_of(variant_).name; }

// Builds the body from the inside out, because each layer starts with the length of what it holds:
// first the payload, then the tagged frame, then the envelope if a space id is given. No size
// limit is applied here; that happens when the body is framed for sending.
Bytes SyncMessage::encode(std::optional<std::string_view> space_id) const {
  WireWriter payload;
  std::visit([&](const auto& kind) { write_payload(payload, kind); }, variant_);

  WireWriter frame;
  frame.buffer().reserve(5 + payload.buffer().size());
  frame.u8(tag());
  // `bytes` puts the u32 length in front of the data, and that prefix is the length field of the
  // header that `decode` reads.
  frame.bytes(payload.buffer());
  if (!space_id) return frame.take();

  WireWriter envelope;
  // Counts the two 4-byte length prefixes, the id and the frame. For a `GuestHello` with the space
  // id "ab" that is 4 + 2 + 4 + 5 = 15, and the whole envelope is 20 bytes. It must match what the
  // two writes below add, since it is also sent as the envelope's length.
  const std::size_t inner = 4 + space_id->size() + 4 + frame.buffer().size();
  envelope.buffer().reserve(5 + inner);
  envelope.u8(static_cast<std::uint8_t>(Tag::SpaceEnvelope));
  envelope.u32(clamped_u32(inner));
  envelope.string(*space_id);
  envelope.bytes(frame.buffer());
  return envelope.take();
}

// Meant for people to read; nothing here parses it back, and long lists, byte contents and secrets
// are left out.
std::string debug_form(const SyncMessage& message) {
  return std::visit([](const auto& kind) { return describe(kind); }, message.variant());
}

}  // namespace tarv::protocol
