/*
 * Both roles run the same coroutine and differ only in one flag, which sets the order of the turns
 * and is passed on to them. A failed turn returns its error at once, skipping whatever was still
 * to come.
 */
#include "sync/manager/file_sync/handshake.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {

// The host sends first and the guest receives first; retention runs once both turns ended.
asio::awaitable<Status> run_turns(const FileSyncContext& ctx, quic::SendStream* send, io::FrameReader* recv,
                                  HandshakeInputs in, bool guest) {
  // For the host the values are true, false; for the guest false, true.
  for (const bool sending : {!guest, guest}) {
    auto turn = sending ? reconcile_and_send(ctx, send, in, guest) : receive_initial_sync(ctx, recv, in, guest);
    if (Status s = co_await std::move(turn); !s) co_return s;
  }
  // The peer's entries can be moved out only now, as both turns work from the same inputs.
  auto retention = settle_retention(ctx, std::move(in.peer.entries));
  co_await std::move(retention);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> run_file_handshake_as_host(const FileSyncContext& ctx, quic::SendStream* send,
                                                   io::FrameReader* recv, HandshakeInputs in) {
  return run_turns(ctx, send, recv, std::move(in), false);
}

asio::awaitable<Status> run_file_handshake_as_guest(const FileSyncContext& ctx, quic::SendStream* send,
                                                    io::FrameReader* recv, HandshakeInputs in) {
  return run_turns(ctx, send, recv, std::move(in), true);
}

}  // namespace tarv::sync::manager::file_sync::handshake
