// The send turn of the file handshake: the plan made (plan.h) from the facts read about
// our copy, then each step of it on the stream, in plan order (adopt the peer's deletions
// and renames where our copy allows, send what the peer lacks), ended by the end marker.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/quic/endpoint.h"
#include "platform/util/result.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/plan.h"
#include "protocol/message.h"

namespace tarv::sync::manager::file_sync::handshake {

// The facts plan() asks about, read from this device's copy. Blocking.
PlanFacts read_plan_facts(const FileSyncContext& ctx, const HandshakeInputs& in);

asio::awaitable<Status> reconcile_and_send(const FileSyncContext& ctx, quic::SendStream* send,
                                           const HandshakeInputs& in, bool guest);

// The end marker: FileDeleted with an empty path and an empty hash.
protocol::Bytes end_marker();

}  // namespace tarv::sync::manager::file_sync::handshake
