// The deletion retention pass after the file handshake: the peer's confirmations noted on
// our deletion records, and the records every member confirmed at least seven days ago
// forgotten.
#pragma once

#include <vector>

#include <asio/awaitable.hpp>

#include "sync/manager/file_sync/context.h"
#include "protocol/message.h"

namespace tarv::sync::manager::file_sync::handshake {

// The pass on the blocking pool; it reports its own failures. A record the peer's entries
// do not list is confirmed by the peer; one they list again loses the peer's confirmation.
asio::awaitable<void> settle_retention(const FileSyncContext& ctx, std::vector<protocol::FileManifestEntry> peer_entries);

}  // namespace tarv::sync::manager::file_sync::handshake
