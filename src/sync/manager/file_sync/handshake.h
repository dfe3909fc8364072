// The file handshake on the session's stream, after the manifest exchange: each side's
// send turn (adopt the peer's deletions and renames where our copy allows, send what the
// peer lacks, end with the end marker), its receive turn (create, merge and write what
// the peer sends until its end marker), then the deletion retention pass. The host sends
// first; the guest receives first.
#pragma once

#include <string>
#include <vector>

#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/manifest_exchange.h"

namespace tarv::sync::manager::file_sync::handshake {

struct HandshakeInputs {
  std::vector<protocol::FileManifestEntry> our_entries;
  PeerManifest peer;
};

asio::awaitable<Status> reconcile_and_send(const FileSyncContext& ctx, quic::SendStream* send,
                                           const HandshakeInputs& in, bool guest);
asio::awaitable<Status> receive_initial_sync(const FileSyncContext& ctx, io::FrameReader* recv,
                                             const HandshakeInputs& in, bool guest);
// Notes the peer's confirmations on our deletion records and forgets the records every
// member confirmed at least seven days ago, on the blocking pool. Reports its own failures.
asio::awaitable<void> settle_retention(const FileSyncContext& ctx, std::vector<protocol::FileManifestEntry> peer_entries);

asio::awaitable<Status> run_file_handshake_as_host(const FileSyncContext& ctx, quic::SendStream* send,
                                                   io::FrameReader* recv, HandshakeInputs in);
asio::awaitable<Status> run_file_handshake_as_guest(const FileSyncContext& ctx, quic::SendStream* send,
                                                    io::FrameReader* recv, HandshakeInputs in);

// The end marker: FileDeleted with an empty path and an empty hash.
protocol::Bytes end_marker();

}  // namespace tarv::sync::manager::file_sync::handshake
