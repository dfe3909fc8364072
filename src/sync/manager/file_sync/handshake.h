// The file handshake on the session's stream, after the manifest exchange: each side's
// send turn (send_turn.h: adopt the peer's deletions and renames where our copy allows,
// send what the peer lacks, end with the end marker), its receive turn (receive_turn.h:
// create, merge and write what the peer sends until its end marker), then the deletion
// retention pass (retention.h). The host sends first; the guest receives first.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/plan.h"
#include "sync/manager/file_sync/receive_turn.h"
#include "sync/manager/file_sync/retention.h"
#include "sync/manager/file_sync/send_turn.h"

namespace tarv::sync::manager::file_sync::handshake {

asio::awaitable<Status> run_file_handshake_as_host(const FileSyncContext& ctx, quic::SendStream* send,
                                                   io::FrameReader* recv, HandshakeInputs in);
asio::awaitable<Status> run_file_handshake_as_guest(const FileSyncContext& ctx, quic::SendStream* send,
                                                    io::FrameReader* recv, HandshakeInputs in);

}  // namespace tarv::sync::manager::file_sync::handshake
