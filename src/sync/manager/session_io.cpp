/*
 * Turns one protocol message into a length-prefixed frame on a QUIC stream and back, keeping no
 * state between calls, so a failure partway through a frame leaves the stream unusable for the
 * next one.
 */
#include "sync/manager/session_io.h"

#include <string>

namespace tarv::sync::manager::session_io {

asio::awaitable<Status> write_message(quic::SendStream& send, protocol::SyncMessage message) {
  const protocol::Bytes body = message.encode();
  // The size is checked before the first write, so a refused message leaves the stream untouched.
  auto header = protocol::frame_header(body.size());
  if (!header)
    co_return fail("Refusing to send a " + std::to_string(body.size()) + "-byte message; a peer accepts at most " +
                   std::to_string(protocol::MAX_MESSAGE_BYTES));
  auto write_length = send.write_all(*header);
  auto wrote_length = co_await std::move(write_length);
  if (!wrote_length) co_return fail("Failed to write message length: " + wrote_length.error());
  auto write_body = send.write_all(body);
  auto wrote_body = co_await std::move(write_body);
  if (!wrote_body) co_return fail("Failed to write message body: " + wrote_body.error());
  co_return Status{};
}

asio::awaitable<Result<protocol::SyncMessage>> read_message(quic::RecvStream& recv, std::uint32_t limit) {
  auto read_header = recv.read_exact(4);
  auto header = co_await std::move(read_header);
  if (!header) co_return fail("Failed to read message length: " + header.error());
  // Each byte is widened to unsigned before its shift, so a high first byte cannot overflow a
  // signed int; 00 00 01 02 gives 258.
  const std::uint32_t length = (std::uint32_t{(*header)[0]} << 24) | (std::uint32_t{(*header)[1]} << 16) |
                               (std::uint32_t{(*header)[2]} << 8) | std::uint32_t{(*header)[3]};
  // The protocol maximum still holds when a caller passes a larger limit.
  if (length > limit || length > protocol::MAX_MESSAGE_BYTES)
    co_return fail("Message too large: " + std::to_string(length) + " bytes");
  protocol::Bytes body;
  // A zero length skips the read, and the decoder judges the empty body.
  if (length > 0) {
    auto read_body = recv.read_exact(length);
    auto read = co_await std::move(read_body);
    if (!read) co_return fail("Failed to read message body: " + read.error());
    body = std::move(*read);
  }
  auto decoded = protocol::decode_envelope(body);
  if (!decoded) co_return fail(decoded.error());
  co_return std::move(decoded->message);
}

}  // namespace tarv::sync::manager::session_io
