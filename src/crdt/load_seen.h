// What an actor's load read of a file whose record holds its id alone: the file's size and
// its fast and content hashes, kept per file path in this process until the next
// reconcile pass of the space takes them. A record the claim made holds the id alone; the
// pass compares the file with what the load read, so that a file still holding those
// bytes is known content (the actor's document was made from them) and an edit made after
// the read is reported as one.
// Threads: any; one mutex guards the table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/stamp.h"

namespace tarv::crdt::load_seen {

struct Seen {
  std::uint64_t size = 0;
  std::string fast_hash;     // hash::fast_hash_of_head of the bytes
  // SHA-256 of the bytes with CR LF read as LF, lowercase hex; empty for a large file that
  // is no text, whose load did not read it whole (the pass asks the whole-file hashing).
  std::string content_hash;
  // The file as it was opened for the read, and when the read began (the file clock's
  // nanoseconds): a file that still has this stamp, with times older than the read by more
  // than the clock's step (fs::older_than_reading), holds the bytes read.
  std::optional<fs::FileStamp> stamp;
  std::int64_t read_from_ns = 0;

  // Whether a file whose metadata now gives `now` surely holds the bytes read.
  bool stands_for(const fs::FileStamp& now) const {
    return stamp && *stamp == now && fs::older_than_reading(*stamp, read_from_ns);
  }
};

Seen of_bytes(std::string_view bytes);

// Keyed by the file's absolute path, lexically normalised; a later note replaces an earlier one.
void note(const std::filesystem::path& file, Seen seen);
// The note for the file, removed from the table; none when there is none.
std::optional<Seen> take(const std::filesystem::path& file);
// Whether the table holds no note at all (a pass then need not ask for each file's).
bool none_noted();

}  // namespace tarv::crdt::load_seen
