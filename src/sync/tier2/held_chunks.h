// Which chunks a space holds, for the chunk server: trust is device-wide and a chunk store
// may be shared by several spaces (an absolute LOCAL_BLOB_PATH, one S3 bucket), so a member
// of one space could otherwise ask that space's server for another space's chunks by hash.
// A space holds the chunks its stored chunk manifests name (`.tarv/states/**.manifest`)
// and those of every version this process offered from it (an offer of a file on record
// keeps the older record, so the offered hashes are kept in memory beside it). The records
// are read again only once one of them was written, moved or removed since
// (chunk_manifest::generation). Threads: any; one lock per space.
#pragma once

#include <filesystem>
#include <span>

#include "sync/tier2/storage.h"

namespace tarv::sync::tier2::held_chunks {

// This process offered `hashes` as a version of a file of the space at `space_root`.
void offered(const std::filesystem::path& space_root, std::span<const Hash> hashes);

// Whether the space at `space_root` holds the chunk `hash`. Blocking: reads the records
// when they changed since they were last read.
bool holds(const std::filesystem::path& space_root, const Hash& hash);

}  // namespace tarv::sync::tier2::held_chunks
