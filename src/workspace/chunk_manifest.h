// The stored chunk manifest of a file kept whole: `.tarv/states/<relative path>.manifest`,
// the ordered 32-byte BLAKE3 hashes of the version of the file that this device last
// offered or took from a peer, concatenated, with no header. Zero bytes are the record of
// an empty file (it has no chunks). This unit is the one owner of the path, the reading,
// the writing, the moving and the removal of these records. Blocking.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::workspace::chunk_manifest {

using ChunkHash = std::array<std::uint8_t, 32>;
using Hashes = std::vector<ChunkHash>;

// <space root>/.tarv/states/<relative path>.manifest, by text alone; "rejected peer path
// <path>: <refusal>" when the relative-path guard refuses the path.
Result<std::filesystem::path> path_of(const std::filesystem::path& space_root, std::string_view relative_path);

// The hashes a stored record holds; "the manifest of <path> is <n> bytes, not a whole
// number of 32-byte hashes" for a length that is not a multiple of 32.
Result<Hashes> parse(std::span<const std::uint8_t> bytes, std::string_view relative_path);
std::vector<std::uint8_t> encode(const Hashes& hashes);

// The stored record; fails when it is absent, unreadable or refused by parse. The
// folders of the path are opened beneath the root without following links.
Result<Hashes> read(const std::filesystem::path& space_root, std::string_view relative_path);
// Replaces the stored record atomically, making its missing folders beneath the root.
Status write(const std::filesystem::path& space_root, std::string_view relative_path, const Hashes& hashes);
// Moves the record along with its file; none to move is no error, and failures are ignored.
void move(const std::filesystem::path& space_root, std::string_view from, std::string_view to);
// Deletes the record when there is one; failures are ignored.
void remove(const std::filesystem::path& space_root, std::string_view relative_path);

// A count that changes each time this process writes, moves or removes a record (of any
// space): who keeps what the records name reads them again only when it moved on. Any thread.
std::uint64_t generation();

}  // namespace tarv::workspace::chunk_manifest
