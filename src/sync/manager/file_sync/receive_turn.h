// The receive turn of the file handshake: what the peer sends until its end marker,
// folders made, files gathered into rounds that settle while the next is read
// (receive_round.h, round_in_flight.h), histories merged; then our deletion records of
// what arrived cleared and the peer's ids taken for it.
#pragma once

#include <asio/awaitable.hpp>

#include "platform/util/result.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/plan.h"

namespace tarv::sync::manager::file_sync::handshake {

asio::awaitable<Status> receive_initial_sync(const FileSyncContext& ctx, io::FrameReader* recv,
                                             const HandshakeInputs& in, bool guest);

}  // namespace tarv::sync::manager::file_sync::handshake
