// The key of one item of a space's local-change broadcast: what kind of change it carries
// and the path it is about. The keys are plain strings in the replay ring and in the logs,
// so their text stays as it is: a path alone for a CRDT edit of that file, a marker followed
// directly by the path ("__file_created__a.md") for a change whose payload is a complete
// encoded message, and "__relay__" before either for a message passed on from another peer.
// A path that itself begins with a marker (or "__relay__") reads as that marker's change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarv::watcher {

struct DeltaKey {
  enum class Kind : std::uint8_t {
    Edit,  // a CRDT update of the file; no marker
    FileCreated,
    FileUpdate,
    FileDeleted,
    FileRenamed,
    FolderCreated,
    FolderRenamed,
    FolderDeleted,
    Awareness,
    // A new version of a file kept whole; with an empty payload, each session's writer puts
    // this device's copy into the chunk store and announces its chunk hashes. With a
    // payload, the encoded announcement of a version this device has just put in place,
    // sent as it is, so that the peer that offered it records it as shared.
    OpaqueUpdate,
    Unknown,  // a relayed message of none of the kinds above
  };

  Kind kind = Kind::Edit;
  std::string path;
  bool relayed = false;

  // The key's text. Only a relayed key is of kind Unknown, and only a relayed edit has no
  // path.
  std::string text() const;

  // The key a text names; none for an empty key, a relay of a relay and an Unknown that was
  // not relayed.
  static std::optional<DeltaKey> parse(std::string_view key);

  // A creation, deletion or rename of a file or folder, relayed or not.
  bool structural_kind() const;

  bool operator==(const DeltaKey&) const = default;
};

}  // namespace tarv::watcher
