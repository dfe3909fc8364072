// Putting this device's kept-whole files into a chunk store: each file is read once, cut
// into chunks as it is read, and its chunks hashed and written a few at a time, so that a
// publish holds a bounded amount of memory whatever the file's size. A reading done ahead
// of a session stands in for the session's own while the file stays as it was read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "protocol/message.h"
#include "sync/tier2/storage.h"

namespace tarv::sync::tier2 {


// Puts this device's copy of `relative_path` into `store`, chunk by chunk (chunks already
// there are not written again), and notes the hashes as offered (opaque::note_offered).
// With `record`, a file with no stored chunk manifest yet gets them as its record, which
// marks it as kept whole; a file on record keeps the version last shared until a peer
// announces the new one back. The file is opened beneath the root without following a link and must be a
// regular file; one that changes while it is read is refused. A reading of the same file
// that still stands for it (see publish_early) is taken instead of reading it again.
// Files are read on a small pool of their own, never on the blocking pool, which the
// hashing and the store writes use.
asio::awaitable<Result<ChunkManifest>> publish_file(ChunkStore store, std::filesystem::path space_root,
                                                    std::string relative_path, bool record = true);

// Begins publish_file's reading of `relative_path` now, as a task on `executor`: the chunks
// go into `store` while the caller goes on. A later publish_file of the file into the same
// store waits for this reading and takes its hashes instead of reading the file again, as
// long as the file keeps the inode, size and times it was read under (times older than the
// reading, so that a write in the same clock step shows) and every chunk is still in the
// store; otherwise it reads the file itself. Records nothing for the file: only
// publish_file records which version was offered. A file that is not a regular file
// beneath the root is left alone, as is one whose reading is under way or done for it as
// it is. Readings run one or two at a time, wherever they were begun.
void publish_early(asio::any_io_executor executor, ChunkStore store, std::filesystem::path space_root,
                   std::string relative_path);
// publish_early, into the store the environment gives for the space, for every file of a
// walk of it that is too large for one message (and so goes as chunks).
void publish_kept_whole_early(asio::any_io_executor executor, const std::filesystem::path& space_root,
                              const std::vector<protocol::FileManifestEntry>& entries);

}  // namespace tarv::sync::tier2
