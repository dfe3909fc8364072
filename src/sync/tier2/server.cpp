/*
 * Answers a peer's chunk requests over a QUIC connection. One coroutine per connection builds the
 * store, puts its questions about the peer to the access object one after another, then loops
 * accepting streams and starts a detached coroutine for each. That coroutine reads a 4-byte length
 * and a 32-byte hash, asks whether the space holds the chunk before touching the store, and
 * answers on the same stream.
 */
#include "sync/tier2/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/tier2/held_chunks.h"
#include "sync/tier2/protocol.h"

namespace tarv::sync::tier2::server {

asio::awaitable<void> serve_peer_connection(std::filesystem::path space_root, quic::Connection connection,
                                            std::shared_ptr<PeerAccess> access) {
  const std::string peer = connection.remote_id().to_string();
  // Fails, for example, when STORAGE_MODE is s3 and S3_BUCKET is unset; no question about the peer
  // is asked then.
  auto store = storage::operator_from_env(space_root);
  if (!store) {
    log::warn("[Tier2] no chunk store could be built, so the chunk connection is not served: " + store.error(),
              {{"op", "tier2_store_unavailable"}, {"peer", peer}});
    co_return;
  }
  auto disconnected = access->explicitly_disconnected(peer);
  bool refused = co_await std::move(disconnected);
  // Trust is asked about only if the peer was not explicitly disconnected, so a disconnect wins
  // over trust.
  if (!refused) {
    auto trusted = access->trusted(peer);
    refused = !(co_await std::move(trusted));
  }
  if (refused) {
    log::warn("[Tier2] refusing a chunk connection from a peer that is not trusted",
              {{"op", "tier2_refused_untrusted"}, {"peer", peer}});
    co_return;
  }
  auto membership = access->member(peer);
  if (!(co_await std::move(membership))) {
    log::warn("[Tier2] refusing a chunk connection from a peer that is not a member of this space",
              {{"op", "tier2_refused_not_member"}, {"peer", peer}});
    co_return;
  }
  log::info("[Tier2] chunk server started for peer " + peer, {{"op", "tier2_server_started"}, {"peer", peer}});
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accept = connection.accept_bi();
    auto stream = co_await std::move(accept);
    // A failed accept is the loop's ordinary way out; request tasks already started are not waited
    // for.
    if (!stream) {
      log::debug("[Tier2] accept_bi finished: " + stream.error(), {{"op", "tier2_accept_finished"}, {"peer", peer}});
      co_return;
    }
    // The store, root and peer go in by value because the task can outlive this coroutine's frame.
    asio::co_spawn(executor, handle_chunk_request(std::move(*stream), *store, space_root, peer), asio::detached);
  }
}

asio::awaitable<void> handle_chunk_request(quic::BiStream stream, ChunkStore store, std::filesystem::path space_root,
                                           std::string peer) {
  auto report = [](const std::string& error) {
    log::warn("[Tier2] chunk request error: " + error, {{"op", "tier2_request_error"}});
  };
  auto read_len = stream.recv.read_exact(4);
  auto len = co_await std::move(read_len);
  if (!len) co_return report("read length header: " + len.error());
  // Checked before the hash is read, so a bad length stops the stream with an error code and gets
  // no response.
  if (auto length = framing::check_request_length(*len); !length) {
    log::warn("[Tier2] Protocol violation: " + length.error(), {{"op", "tier2_protocol_violation"}});
    stream.recv.stop(kProtocolViolationCode);
    co_return;
  }
  auto read_hash = stream.recv.read_exact(32);
  auto hash_bytes = co_await std::move(read_hash);
  if (!hash_bytes) co_return report("read hash: " + hash_bytes.error());
  Hash hash{};
  std::copy(hash_bytes->begin(), hash_bytes->end(), hash.begin());
  // A store may be shared by several spaces: only this space's chunks are served from it.
  auto held = async::run_blocking([root = std::move(space_root), hash] { return held_chunks::holds(root, hash); });
  if (!co_await std::move(held)) {
    log::warn("[Tier2] chunk " + hash_hex(hash) + " is not a chunk of this space, so it is not served",
              {{"op", "tier2_chunk_not_held"}, {"peer", peer}});
    // The peer sees the same status as for a chunk missing from the store; only the log tells the
    // cases apart.
    auto w = protocol::write_chunk_response(stream.send, kStatusNotFound, {});
    if (Status written = co_await std::move(w); !written) report(written.error());
    co_return;
  }
  auto read = store.read(hash);
  auto chunk = co_await std::move(read);
  Status written;
  if (chunk) {
    auto w = protocol::write_chunk_response(stream.send, kStatusFound, std::move(*chunk));
    written = co_await std::move(w);
  } else {
    // Any read error ends here, not just absence: the peer is told not found and the reason stays
    // in the debug log.
    log::debug("[Tier2] chunk " + hash_hex(hash) + " is not served: " + chunk.error(), {{"op", "tier2_chunk_absent"}});
    auto w = protocol::write_chunk_response(stream.send, kStatusNotFound, {});
    written = co_await std::move(w);
  }
  if (!written) report(written.error());
}

}  // namespace tarv::sync::tier2::server
