// File ids: the stable identity of a file in a space, stored as its `crdt_id` and used
// as the name of its CRDT sidecar. An id is this machine's 8-hex-digit prefix for the
// space, "-", and a counter zero-padded to 10 digits ("0a1b2c3d-0000000007"); when no
// counter block can be claimed it is a random hyphenated lowercase UUID instead.
//
// Counters are claimed 256 at a time from `.tarv/id-seq.json` under the advisory lock
// `.tarv/id-seq.lock`, so processes on one machine never share a counter; a record last
// written on another host (the folder was copied) gets a new prefix. One process-wide
// cache slot holds the current block. Callers hold the space-manifest lock; the order is
// manifest lock, allocator mutex, id-seq lock.
//
// Ids become file names, and ids also arrive from peers. is_valid_file_id is the one
// check of the id grammar; every place that makes a path from an id uses it (or
// file_id_path) and refuses anything else.
// Threads: any thread; the process-wide block cache is behind the allocator's mutex.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/util/result.h"

namespace tarv::workspace {

// True exactly for "<8 lowercase hex digits>-<10 to 20 decimal digits>" and for a
// hyphenated lowercase UUID (8-4-4-4-12 hex digits).
bool is_valid_file_id(std::string_view id);

// The same check as a result: "file id `<id>` is not an id this system issues; refusing
// to make a file name from it" (the id shown with control characters escaped).
Status check_file_id(std::string_view id);

// folder / (id + suffix), e.g. (states, id, ".crdt"), after check_file_id.
Result<std::filesystem::path> file_id_path(const std::filesystem::path& folder,
                                           std::string_view id, std::string_view suffix);

namespace id_allocator {

// The next id of the space at `space_root`. Never fails: without a claimable block it
// gives a random UUID and logs `id_seq_unavailable`.
std::string next_file_id(const std::filesystem::path& space_root);

// This machine's host name (invalid UTF-8 replaced by U+FFFD), or "unknown-host".
std::string machine_name();

}  // namespace id_allocator
}  // namespace tarv::workspace
