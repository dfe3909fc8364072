/*
 * Writes and reads the manifest payload: a counted list of file entries, then up to three tagged
 * sections in a fixed order. The reader moves one cursor through the bytes and may stop after the
 * entries or after any section, so the end of the payload is what says that no more sections
 * follow. For that to work the writer also emits the earlier sections, even with nothing in them,
 * whenever a later one is needed. File ids carry no count and are matched to entries by position,
 * so the entries must be read first.
 */
#include "protocol/manifest_codec.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace tarv::protocol {
namespace {

using Section = std::array<std::uint8_t, 4>;
// Section tags go out as four raw bytes with no length in front. Writer and reader share these
// constants, and changing one makes manifests from existing peers unreadable.
constexpr Section kDeletionsTag = {'T', 'R', 'D', 'L'};
constexpr Section kFileIdsTag = {'T', 'R', 'I', 'D'};
constexpr Section kRenamesTag = {'T', 'R', 'R', 'N'};

// Smallest encodings, used to bound declared counts by the bytes left.
constexpr std::size_t kMinEntryBytes = 4 + 32 + 32 + 8;
// An empty path is a 4-byte length, then come the flag byte and the timestamp, 13 bytes in all.
// The hash is left out of the sum because a deletion may lack one; counting it would refuse valid
// lists.
constexpr std::size_t kMinDeletionBytes = 4 + 1 + 8;
// Three empty strings of 4 bytes each and the sequence number, 20 bytes.
constexpr std::size_t kMinRenameBytes = 4 + 4 + 4 + 8;

bool at_end(std::span<const std::uint8_t> payload, std::size_t cursor) {
  return cursor >= payload.size();
}

// Consumes the section tag when the next 4 bytes are exactly `tag`.
bool take_section_tag(std::span<const std::uint8_t> payload, std::size_t& cursor,
                      const Section& tag) {
  // Too few bytes and a different tag both give false with the cursor unmoved; the caller turns
  // either into an error. The subtraction relies on the cursor never passing the end of the
  // payload.
  if (payload.size() - cursor < tag.size()) return false;
  if (!std::equal(tag.begin(), tag.end(), payload.begin() + cursor)) return false;
  cursor += tag.size();
  return true;
}

Status read_entries(std::span<const std::uint8_t> payload, std::size_t& cursor,
                    std::vector<FileManifestEntry>& entries) {
  // An entry takes at least 76 bytes, so with 152 bytes left after the count at most 2 entries can
  // be declared. The reserve below depends on this bound.
  auto count = read_entry_count(payload, cursor, kMinEntryBytes, "SpaceManifest");
  if (!count) return std::unexpected(count.error());
  entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    FileManifestEntry entry;
    auto path = read_wire_path(payload, cursor);
    if (!path) return std::unexpected(path.error());
    auto content = read_wire_hash(payload, cursor, "Truncated manifest entry hash");
    if (!content) return std::unexpected(content.error());
    auto history = read_wire_hash(payload, cursor, "Truncated manifest entry history hash");
    if (!history) return std::unexpected(history.error());
    auto size = read_wire_u64(payload, cursor, "Truncated manifest entry size");
    if (!size) return std::unexpected(size.error());
    // The entry is filled only after all four reads have succeeded, so the list never holds a
    // partly read one. Entries from before a failure stay in the list, but `read_manifest_payload`
    // then returns the error and drops the whole manifest.
    entry.relative_path = std::move(*path);
    entry.content_hash = *content;
    entry.history_hash = *history;
    entry.size = *size;
    entries.push_back(std::move(entry));
  }
  return {};
}

Status read_deletions(std::span<const std::uint8_t> payload, std::size_t& cursor,
                      std::vector<DeletionEntry>& deletions) {
  auto count = read_entry_count(payload, cursor, kMinDeletionBytes, "deletions");
  if (!count) return std::unexpected(count.error());
  deletions.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    DeletionEntry deletion;
    auto path = read_wire_path(payload, cursor);
    if (!path) return std::unexpected(path.error());
    auto flag = read_wire_u8(payload, cursor, "Truncated deletion hash flag");
    if (!flag) return std::unexpected(flag.error());
    // Any non-zero flag announces a hash. With 0 there are no hash bytes at all: the timestamp
    // follows directly and `content_hash` stays unset.
    if (*flag != 0) {
      auto hash = read_wire_hash(payload, cursor, "Truncated deletion hash");
      if (!hash) return std::unexpected(hash.error());
      deletion.content_hash = *hash;
    }
    auto deleted_at = read_wire_u64(payload, cursor, "Truncated deletion timestamp");
    if (!deleted_at) return std::unexpected(deleted_at.error());
    deletion.relative_path = std::move(*path);
    deletion.deleted_at = *deleted_at;
    deletions.push_back(std::move(deletion));
  }
  return {};
}

Status read_file_ids(std::span<const std::uint8_t> payload, std::size_t& cursor,
                     std::vector<FileManifestEntry>& entries) {
  // The entries already read set how many ids are expected: three entries mean exactly three
  // strings, in the same order.
  for (FileManifestEntry& entry : entries) {
    auto id = read_wire_file_id(payload, cursor);
    if (!id) return std::unexpected(id.error());
    // An empty string is the writer's mark for an entry without an id, so the field stays unset.
    if (!id->empty()) entry.file_id = std::move(*id);
  }
  return {};
}

Status read_renames(std::span<const std::uint8_t> payload, std::size_t& cursor,
                    std::vector<RenameEntry>& renames) {
  auto count = read_entry_count(payload, cursor, kMinRenameBytes, "renames");
  if (!count) return std::unexpected(count.error());
  renames.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    RenameEntry rename;
    auto file_id = read_wire_file_id(payload, cursor);
    if (!file_id) return std::unexpected(file_id.error());
    // Unlike in the file-id section, an empty id is kept as it is, since a rename has no unset
    // state for it.
    rename.file_id = std::move(*file_id);
    // The two paths are read in the order the writer puts them, `from` before `to`; swapping them
    // would reverse each rename without any error.
    for (std::string* path : {&rename.from, &rename.to}) {
      auto text = read_wire_path(payload, cursor);
      if (!text) return std::unexpected(text.error());
      *path = std::move(*text);
    }
    auto seq = read_wire_u64(payload, cursor, "Truncated rename sequence");
    if (!seq) return std::unexpected(seq.error());
    rename.seq = *seq;
    renames.push_back(std::move(rename));
  }
  return {};
}

}  // namespace

// Writes the payload in the exact order `read_manifest_payload` expects. A manifest with no ids,
// deletions or renames ends right after its entries, with no section tag.
void write_manifest_payload(WireWriter& out, const SyncMessage::SpaceManifest& manifest) {
  out.u32(static_cast<std::uint32_t>(manifest.file_manifest.size()));
  for (const FileManifestEntry& entry : manifest.file_manifest) {
    out.string(entry.relative_path);
    out.hash(entry.content_hash);
    out.hash(entry.history_hash);
    out.u64(entry.size);
  }

  const bool has_ids =
      std::any_of(manifest.file_manifest.begin(), manifest.file_manifest.end(),
                  [](const FileManifestEntry& e) { return e.file_id.has_value(); });
  const bool has_renames = !manifest.renames.empty();

  // The reader accepts the file-id tag only after a deletions section, so ids or renames alone
  // also force this one, with a count of 0 if need be. Two entries without ids and one rename give
  // a deletions section with count 0, two empty ids, then the renames.
  if (has_ids || !manifest.deletions.empty() || has_renames) {
    out.raw(kDeletionsTag);
    out.u32(static_cast<std::uint32_t>(manifest.deletions.size()));
    for (const DeletionEntry& deletion : manifest.deletions) {
      out.string(deletion.relative_path);
      out.u8(deletion.content_hash ? 1 : 0);
      if (deletion.content_hash) out.hash(*deletion.content_hash);
      out.u64(deletion.deleted_at);
    }
  }
  if (has_ids || has_renames) {
    out.raw(kFileIdsTag);
    for (const FileManifestEntry& entry : manifest.file_manifest) {
      // One string for each entry, empty where there is no id. Skipping an entry would shift the
      // later ids onto the wrong files.
      out.string(entry.file_id.value_or(std::string()));
    }
  }
  if (has_renames) {
    out.raw(kRenamesTag);
    out.u32(static_cast<std::uint32_t>(manifest.renames.size()));
    for (const RenameEntry& rename : manifest.renames) {
      out.string(rename.file_id);
      out.string(rename.from);
      out.string(rename.to);
      out.u64(rename.seq);
    }
  }
}

Result<SyncMessage::SpaceManifest> read_manifest_payload(std::span<const std::uint8_t> payload) {
  SyncMessage::SpaceManifest manifest;
  std::size_t cursor = 0;

  if (auto ok = read_entries(payload, cursor, manifest.file_manifest); !ok) {
    return std::unexpected(ok.error());
  }
  // A payload that ends here is complete, and the optional lists stay empty. The same test after
  // each later section makes the section boundaries the only places where a manifest may stop
  // early.
  if (at_end(payload, cursor)) return manifest;
  if (!take_section_tag(payload, cursor, kDeletionsTag)) {
    return fail("Unrecognised trailing data on SpaceManifest");
  }
  if (auto ok = read_deletions(payload, cursor, manifest.deletions); !ok) {
    return std::unexpected(ok.error());
  }
  if (at_end(payload, cursor)) return manifest;
  // The deletions tag cannot be skipped, and neither can this one: renames directly after
  // deletions are refused as unrecognised data.
  if (!take_section_tag(payload, cursor, kFileIdsTag)) {
    return fail("Unrecognised trailing data after deletions on SpaceManifest");
  }
  if (auto ok = read_file_ids(payload, cursor, manifest.file_manifest); !ok) {
    return std::unexpected(ok.error());
  }
  if (at_end(payload, cursor)) return manifest;
  if (!take_section_tag(payload, cursor, kRenamesTag)) {
    return fail("Unrecognised trailing data after file ids on SpaceManifest");
  }
  if (auto ok = read_renames(payload, cursor, manifest.renames); !ok) {
    return std::unexpected(ok.error());
  }
  return manifest;  // bytes after the last rename are not examined
}

}  // namespace tarv::protocol
