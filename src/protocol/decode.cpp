// Decoding of one plain body. Every read is bounded by the declared payload, never by the rest
// of the body, and every count is checked against the bytes left before anything is reserved.
#include <cstring>

#include "protocol/manifest_codec.h"
#include "protocol/message.h"
#include "protocol/wire.h"

namespace tarv::protocol {
namespace {

using M = SyncMessage;
using Payload = std::span<const std::uint8_t>;

// Assigns the value of a read to `target`, or returns its error from the enclosing function.
#define TARV_READ_INTO(target, expr)                             \
  do {                                                           \
    auto tarv_read_ = (expr);                                    \
    if (!tarv_read_) return std::unexpected(tarv_read_.error()); \
    (target) = std::move(*tarv_read_);                           \
  } while (0)

// The trailing file id of `Delta` and `FileRenamed`: read when any byte is left; empty is none.
Status read_optional_file_id(Payload p, std::size_t& at, std::optional<std::string>& file_id) {
  // No bytes left means the sender wrote no id, which is success and leaves `file_id` unset. A
  // payload that ends partway through the id is still an error, passed on from the read below.
  if (at >= p.size()) return {};
  std::string id;
  TARV_READ_INTO(id, read_wire_file_id(p, at));
  // The encoder writes an empty string to hold this place when a `FileCreated` has a history but
  // no id, so empty must not become a present id.
  if (!id.empty()) file_id = std::move(id);
  return {};
}

// The size check has to come before the copy, because memcpy takes its 32 bytes unconditionally.
// Bytes after the hash are ignored.
Result<M> read_pin_challenge(Payload p) {
  if (p.size() < 32) return fail("PinChallenge payload too short");
  M::PinChallenge m;
  std::memcpy(m.pin_hash.data(), p.data(), 32);
  return m;
}

Result<M> read_pin_response(Payload p) {
  if (p.empty()) return fail("PinResponse payload too short");
  M::PinResponse m;
  // The encoder writes 1 or 0, but any non-zero byte is read as accepted.
  m.accepted = p[0] != 0;
  return m;
}

Result<M> read_space_hello(Payload p) {
  M::SpaceHello m;
  std::size_t at = 0;
  TARV_READ_INTO(m.space_id, read_wire_string(p, at));
  TARV_READ_INTO(m.space_name, read_wire_string(p, at));
  TARV_READ_INTO(m.file_count, read_wire_u32(p, at));
  TARV_READ_INTO(m.total_size, read_wire_u64(p, at, "SpaceHello truncated before total_size"));
  // The two keys travel together or not at all, and 64 is two 32-byte hashes. With fewer bytes
  // left, say 32, neither key is read and the message still decodes with both unset.
  if (p.size() - at >= 64) {
    TARV_READ_INTO(m.verifying_key, read_wire_hash(p, at, ""));
    TARV_READ_INTO(m.space_key, read_wire_hash(p, at, ""));
  }
  return m;
}

Result<M> read_space_hello_reply(Payload p) {
  if (p.empty()) return fail("SpaceHelloReply payload too short");
  M::SpaceHelloReply m;
  m.accepted = p[0] != 0;
  // 33 is the flag byte plus a 32-byte key. A payload of 1 to 32 bytes is a reply without a key,
  // not an error.
  if (p.size() >= 33) {
    Hash key{};
    std::memcpy(key.data(), p.data() + 1, key.size());
    m.verifying_key = key;
  }
  return m;
}

Result<M> read_file_state_vector(Payload p) {
  M::FileStateVector m;
  std::size_t at = 0;
  // Fields carry no names on the wire, so the order of the reads here and in the readers below
  // must match the order of writes in the `write_payload` overload for the same kind.
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.state_vector, read_wire_bytes(p, at));
  return m;
}

Result<M> read_file_update(Payload p) {
  M::FileUpdate m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.update, read_wire_bytes(p, at));
  return m;
}

Result<M> read_file_created(Payload p) {
  M::FileCreated m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.content, read_wire_bytes(p, at));
  // The id must be read before the history: both are length-prefixed, so only their position tells
  // them apart.
  if (auto ok = read_optional_file_id(p, at, m.file_id); !ok) return std::unexpected(ok.error());
  // Any byte left after the id means a history follows. One of zero length still has its prefix,
  // so it is read as present but empty, unlike the id.
  if (at < p.size()) TARV_READ_INTO(m.history, read_wire_bytes(p, at));
  return m;
}

Result<M> read_file_deleted(Payload p) {
  M::FileDeleted m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  // A hash that cannot be read is taken as unknown; the deletion itself still stands.
  if (auto hash = read_wire_bytes(p, at)) m.deleted_content_hash = std::move(*hash);
  return m;
}

Result<M> read_delta(Payload p) {
  M::Delta m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.update, read_wire_bytes(p, at));
  if (auto ok = read_optional_file_id(p, at, m.file_id); !ok) return std::unexpected(ok.error());
  return m;
}

Result<M> read_awareness(Payload p) {
  M::Awareness m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.update, read_wire_bytes(p, at));
  return m;
}

Result<M> read_file_renamed(Payload p) {
  M::FileRenamed m;
  std::size_t at = 0;
  TARV_READ_INTO(m.old_relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.new_relative_path, read_wire_path(p, at));
  if (auto ok = read_optional_file_id(p, at, m.file_id); !ok) return std::unexpected(ok.error());
  return m;
}

Result<M> read_folder_renamed(Payload p) {
  M::FolderRenamed m;
  std::size_t at = 0;
  TARV_READ_INTO(m.old_relative_path, read_wire_path(p, at));
  TARV_READ_INTO(m.new_relative_path, read_wire_path(p, at));
  return m;
}

Result<M> read_folder_deleted(Payload p) {
  M::FolderDeleted m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  return m;
}

Result<M> read_folder_created(Payload p) {
  M::FolderCreated m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  return m;
}

Result<M> read_sync_opaque_update(Payload p) {
  M::SyncOpaqueUpdate m;
  std::size_t at = 0;
  TARV_READ_INTO(m.relative_path, read_wire_path(p, at));
  std::uint32_t count = 0;
  // Each hash takes 32 bytes, so the count is held to what the payload can contain. With 64 bytes
  // left after the count, at most 2 hashes can be declared, and the reserve below stays in
  // proportion to the input.
  TARV_READ_INTO(count, read_entry_count(p, at, 32, "SyncOpaqueUpdate"));
  m.manifest.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Hash hash{};
    TARV_READ_INTO(hash, read_wire_hash(p, at, "Truncated opaque manifest hash"));
    m.manifest.push_back(hash);
  }
  return m;
}

Result<M> read_space_manifest(Payload p) {
  auto manifest = read_manifest_payload(p);
  // The codec returns a result of another type, so its error has to be wrapped again for this one.
  if (!manifest) return std::unexpected(manifest.error());
  return M(std::move(*manifest));
}

// Picks the reader for a tag. A `SpaceEnvelope` tag has no case and ends in the default error,
// because envelopes are taken off by `decode_envelope` before a body gets here. A new kind needs a
// case added by hand: the default hides a forgotten one from the compiler.
Result<M> read_payload(std::uint8_t tag, Payload p) {
  switch (static_cast<Tag>(tag)) {
    case Tag::PinChallenge: return read_pin_challenge(p);
    case Tag::PinResponse: return read_pin_response(p);
    case Tag::SpaceHello: return read_space_hello(p);
    case Tag::SpaceHelloReply: return read_space_hello_reply(p);
    case Tag::FileStateVector: return read_file_state_vector(p);
    case Tag::FileUpdate: return read_file_update(p);
    case Tag::FileCreated: return read_file_created(p);
    case Tag::FileDeleted: return read_file_deleted(p);
    case Tag::Delta: return read_delta(p);
    case Tag::GuestHello: return M::GuestHello{};  // a payload, if any, is ignored
    case Tag::Awareness: return read_awareness(p);
    case Tag::FileRenamed: return read_file_renamed(p);
    case Tag::FolderRenamed: return read_folder_renamed(p);
    case Tag::FolderDeleted: return read_folder_deleted(p);
    case Tag::FolderCreated: return read_folder_created(p);
    case Tag::SyncOpaqueUpdate: return read_sync_opaque_update(p);
    case Tag::SpaceManifest: return read_space_manifest(p);
    default: return fail("Unknown message tag: " + std::to_string(tag));
  }
}

#undef TARV_READ_INTO

}  // namespace

// Decodes a plain body made of a tag byte, a u32 payload length and the payload. The size returned
// with the message counts header and payload only, so a caller can tell whether bytes follow; they
// are not an error here.
Result<DecodedMessage> SyncMessage::decode(std::span<const std::uint8_t> body) {
  if (body.size() < 5) return fail("Incomplete header");
  const std::uint8_t tag = body[0];
  std::size_t at = 1;
  // Dereferenced without a check because the 5 bytes required above leave the 4 that this read
  // needs.
  const std::uint32_t length = *read_wire_u32(body, at);
  // The sum is made in 64 bits. In 32 bits a declared length of 4294967295 plus 5 would wrap to 4
  // and pass the size check below.
  const std::uint64_t needed = 5 + static_cast<std::uint64_t>(length);
  if (body.size() < needed) {
    return fail("Incomplete message: need " + std::to_string(needed) + " bytes, have " +
                std::to_string(body.size()));
  }
  // The readers get exactly the declared payload, so their tests for optional trailing fields look
  // at its end and not at whatever follows in the body.
  auto message = read_payload(tag, body.subspan(5, length));
  if (!message) return std::unexpected(message.error());
  return DecodedMessage{std::move(*message), static_cast<std::size_t>(needed)};
}

}  // namespace tarv::protocol
