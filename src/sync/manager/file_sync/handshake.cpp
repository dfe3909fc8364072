#include "sync/manager/file_sync/handshake.h"

namespace tarv::sync::manager::file_sync::handshake {

asio::awaitable<Status> run_file_handshake_as_host(const FileSyncContext& ctx, quic::SendStream* send,
                                                   io::FrameReader* recv, HandshakeInputs in) {
  auto sending = reconcile_and_send(ctx, send, in, false);
  if (Status s = co_await std::move(sending); !s) co_return s;
  auto receiving = receive_initial_sync(ctx, recv, in, false);
  if (Status r = co_await std::move(receiving); !r) co_return r;
  auto retention = settle_retention(ctx, std::move(in.peer.entries));
  co_await std::move(retention);
  co_return Status{};
}

asio::awaitable<Status> run_file_handshake_as_guest(const FileSyncContext& ctx, quic::SendStream* send,
                                                    io::FrameReader* recv, HandshakeInputs in) {
  auto receiving = receive_initial_sync(ctx, recv, in, true);
  if (Status r = co_await std::move(receiving); !r) co_return r;
  auto sending = reconcile_and_send(ctx, send, in, true);
  if (Status s = co_await std::move(sending); !s) co_return s;
  auto retention = settle_retention(ctx, std::move(in.peer.entries));
  co_await std::move(retention);
  co_return Status{};
}

}  // namespace tarv::sync::manager::file_sync::handshake
