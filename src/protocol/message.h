// The vocabulary of the sync stream: the 17 message kinds with their one-byte tags, and the
// one encoder and one decoder every sender and receiver uses.
//
// Contract: `SyncMessage::encode` never fails and yields one complete body (tag, u32 BE
// payload length, payload), wrapped in the 0xFF space envelope when a space id is given.
// `SyncMessage::decode` reads one plain body; every malformed or truncated input is an
// error text, and no read or allocation goes past the declared payload. Pure functions over
// byte buffers: no I/O, no state, no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/util/result.h"

namespace tarv::protocol {

using Bytes = std::vector<std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;

// The first byte of a body: the kind of message it holds, or a space envelope around one.
enum class Tag : std::uint8_t {
  PinChallenge = 5,
  PinResponse = 6,
  SpaceHello = 10,
  SpaceHelloReply = 11,
  FileStateVector = 12,
  FileUpdate = 13,
  FileCreated = 14,
  FileDeleted = 15,
  Delta = 16,
  GuestHello = 17,
  Awareness = 18,
  FileRenamed = 19,
  FolderRenamed = 20,
  FolderDeleted = 21,
  FolderCreated = 22,
  SyncOpaqueUpdate = 25,
  SpaceManifest = 26,
  SpaceEnvelope = 0xFF,  // no message kind has this value
};

// The message kind a first byte names; none for the envelope's byte and for a byte no kind has.
std::optional<Tag> message_tag_of(std::uint8_t byte);

// The most deletions a sender puts into one space manifest (it keeps the newest). The decoder
// does not enforce it: the count check against the payload already bounds what it reserves.
inline constexpr std::size_t MAX_WIRE_DELETIONS = 10'000;

// One file or folder the sender offers. A folder's path ends in "/", with size 0 and zero
// hashes. The file id travels in the manifest's file-id section, not in the entry itself.
struct FileManifestEntry {
  std::string relative_path;
  Hash content_hash{};
  std::uint64_t size = 0;
  Hash history_hash{};
  std::optional<std::string> file_id;

  bool operator==(const FileManifestEntry&) const = default;
};

// One deletion record the sender passes on.
struct DeletionEntry {
  std::string relative_path;
  std::optional<Hash> content_hash;
  std::uint64_t deleted_at = 0;  // whole seconds since the Unix epoch

  bool operator==(const DeletionEntry&) const = default;
};

// One rename record.
struct RenameEntry {
  std::string file_id;
  std::string from;
  std::string to;
  std::uint64_t seq = 0;

  bool operator==(const RenameEntry&) const = default;
};

struct DecodedMessage;

class SyncMessage {
 public:
  struct PinChallenge {
    Hash pin_hash{};
    bool operator==(const PinChallenge&) const = default;
  };
  struct PinResponse {
    bool accepted = false;
    bool operator==(const PinResponse&) const = default;
  };
  // The keys go on the wire only when both are present.
  struct SpaceHello {
    std::string space_id;
    std::string space_name;
    std::uint32_t file_count = 0;
    std::uint64_t total_size = 0;
    std::optional<Hash> verifying_key;
    std::optional<Hash> space_key;
    bool operator==(const SpaceHello&) const = default;
  };
  struct SpaceHelloReply {
    bool accepted = false;
    std::optional<Hash> verifying_key;
    bool operator==(const SpaceHelloReply&) const = default;
  };
  struct FileStateVector {
    std::string relative_path;
    Bytes state_vector;
    bool operator==(const FileStateVector&) const = default;
  };
  struct FileUpdate {
    std::string relative_path;
    Bytes update;
    bool operator==(const FileUpdate&) const = default;
  };
  struct FileCreated {
    std::string relative_path;
    Bytes content;
    std::optional<std::string> file_id;
    std::optional<Bytes> history;
    bool operator==(const FileCreated&) const = default;
  };
  // An empty path with an empty hash is the end marker of a handshake turn.
  struct FileDeleted {
    std::string relative_path;
    Bytes deleted_content_hash;
    bool operator==(const FileDeleted&) const = default;
  };
  struct Delta {
    std::string relative_path;
    Bytes update;
    std::optional<std::string> file_id;
    bool operator==(const Delta&) const = default;
  };
  struct GuestHello {
    bool operator==(const GuestHello&) const = default;
  };
  struct Awareness {
    std::string relative_path;
    Bytes update;
    bool operator==(const Awareness&) const = default;
  };
  struct FileRenamed {
    std::string old_relative_path;
    std::string new_relative_path;
    std::optional<std::string> file_id;
    bool operator==(const FileRenamed&) const = default;
  };
  struct FolderRenamed {
    std::string old_relative_path;
    std::string new_relative_path;
    bool operator==(const FolderRenamed&) const = default;
  };
  struct FolderDeleted {
    std::string relative_path;
    bool operator==(const FolderDeleted&) const = default;
  };
  struct FolderCreated {
    std::string relative_path;
    bool operator==(const FolderCreated&) const = default;
  };
  // The ordered chunk hashes of a file kept whole.
  struct SyncOpaqueUpdate {
    std::string relative_path;
    std::vector<Hash> manifest;
    bool operator==(const SyncOpaqueUpdate&) const = default;
  };
  struct SpaceManifest {
    std::vector<FileManifestEntry> file_manifest;
    std::vector<DeletionEntry> deletions;
    std::vector<RenameEntry> renames;
    bool operator==(const SpaceManifest&) const = default;
  };

  using Variant =
      std::variant<PinChallenge, PinResponse, SpaceHello, SpaceHelloReply, FileStateVector,
                   FileUpdate, FileCreated, FileDeleted, Delta, GuestHello, Awareness, FileRenamed,
                   FolderRenamed, FolderDeleted, FolderCreated, SyncOpaqueUpdate, SpaceManifest>;

  template <class Kind>
  static constexpr bool is_kind = []<class... Kinds>(std::variant<Kinds...>*) {
    return (std::is_same_v<Kind, Kinds> || ...);
  }(static_cast<Variant*>(nullptr));

  // Any one kind converts to a message: `SyncMessage m = SyncMessage::GuestHello{};`.
  template <class Kind>
    requires is_kind<std::remove_cvref_t<Kind>>
  SyncMessage(Kind&& kind) : variant_(std::forward<Kind>(kind)) {}  // NOLINT: implicit

  const Variant& variant() const { return variant_; }
  Variant& variant() { return variant_; }
  template <class Kind>
  bool is() const {
    return std::holds_alternative<Kind>(variant_);
  }
  template <class Kind>
  const Kind* get_if() const {
    return std::get_if<Kind>(&variant_);
  }
  template <class Kind>
  Kind* get_if() {
    return std::get_if<Kind>(&variant_);
  }

  // The one-byte wire tag of this kind.
  Tag kind_tag() const;
  std::uint8_t tag() const { return static_cast<std::uint8_t>(kind_tag()); }
  // The kind's name, e.g. "FileCreated".
  std::string_view kind_name() const;

  // One complete body; with a space id, the space envelope around the plain body.
  Bytes encode(std::optional<std::string_view> space_id = std::nullopt) const;

  // Reads one plain body (no envelope). Bytes after the payload are not examined.
  static Result<DecodedMessage> decode(std::span<const std::uint8_t> body);

  bool operator==(const SyncMessage&) const = default;

 private:
  Variant variant_;
};

struct DecodedMessage {
  SyncMessage message;
  std::size_t consumed = 0;  // 5 + payload length
};

// The printed diagnostic form: the kind's name, then its fields by name. Byte fields print as
// their length, so a 64 MiB file does not end up in a log line.
std::string debug_form(const SyncMessage& message);

}  // namespace tarv::protocol
