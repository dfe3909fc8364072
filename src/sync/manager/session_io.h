// One message at a time on a QUIC stream, for PIN pairing and the space handshake: the frame
// of protocol/frame.h (u32 big-endian length, then the body) written and read with the
// endpoint's awaitable stream operations.
//
// read_message takes a limit below the 64 MiB frame limit for peers that are not trusted
// yet: a declared length above it is refused before anything is allocated or read.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "platform/quic/endpoint.h"
#include "platform/util/result.h"
#include "protocol/frame.h"
#include "protocol/message.h"

namespace tarv::sync::manager::session_io {

// What a peer that has not been paired yet may send in one message. The largest pairing
// message is a PIN challenge of 37 bytes; the rest is room for an envelope.
inline constexpr std::uint32_t kUntrustedMessageLimit = 1024;

// Encodes `message` without a space envelope and writes it as one frame.
asio::awaitable<Status> write_message(quic::SendStream& send, protocol::SyncMessage message);

// Reads one frame ("Failed to read message length: ...", "Message too large: N bytes",
// "Failed to read message body: ...") and decodes it, plain or in a space envelope (whose
// space id is dropped).
asio::awaitable<Result<protocol::SyncMessage>> read_message(quic::RecvStream& recv,
                                                            std::uint32_t limit = protocol::MAX_MESSAGE_BYTES);

}  // namespace tarv::sync::manager::session_io
