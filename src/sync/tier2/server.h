// The chunk server: serves one incoming tier-2 connection from a trusted member of the
// space, one request task per stream, each answered from the connection's own chunk store
// for the chunks the space holds.
#pragma once

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/quic/endpoint.h"
#include "sync/tier2/storage.h"

namespace tarv::sync::tier2 {

// What the chunk server asks of the sync manager about a peer, by its endpoint id as text.
// The manager answers from its sets (each behind its read lock, taken one after the other)
// and, for membership, from the served space's own records: trust is device-wide, so a
// device paired for one space is trusted, but only a member of this space may have its
// chunks.
class PeerAccess {
 public:
  virtual ~PeerAccess() = default;
  virtual asio::awaitable<bool> explicitly_disconnected(std::string endpoint_id) = 0;
  virtual asio::awaitable<bool> trusted(std::string endpoint_id) = 0;
  virtual asio::awaitable<bool> member(std::string endpoint_id) = 0;
};

namespace server {

// Checks the peer once, when the connection arrives: one the user disconnected, or one not
// trusted, is refused ("[Tier2] refusing a chunk connection from a peer that is not
// trusted", op tier2_refused_untrusted) and no stream is served; so is a trusted one that
// is not a member of the served space ("[Tier2] refusing a chunk connection from a peer
// that is not a member of this space", op tier2_refused_not_member). Otherwise serves every
// stream the peer opens until the connection ends. The store comes from the environment,
// one per connection; when none can be built the connection is not served.
asio::awaitable<void> serve_peer_connection(std::filesystem::path space_root, quic::Connection connection,
                                            std::shared_ptr<PeerAccess> access);

// Serves one request of `peer` on one stream; logs its errors. A chunk that the space at
// `space_root` does not hold (held_chunks) is answered as absent, though the store may have
// it, and logged ("[Tier2] chunk <hash> is not a chunk of this space, so it is not served",
// op tier2_chunk_not_held).
asio::awaitable<void> handle_chunk_request(quic::BiStream stream, ChunkStore store, std::filesystem::path space_root,
                                           std::string peer);

}  // namespace server
}  // namespace tarv::sync::tier2
