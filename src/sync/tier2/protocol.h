// The chunk protocol between trusted peers, one exchange per bidirectional stream of a
// connection made with TIER2_ALPN. Integers are unsigned big-endian.
//   request:  u32 length (always 32), then the 32-byte BLAKE3 hash of the wanted chunk
//   response: u8 status (0 found, 1 not found or unreadable), u32 length, the payload;
//             then the server finishes its sending side.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "platform/quic/endpoint.h"
#include "platform/util/result.h"
#include "sync/tier2/framing.h"
#include "sync/tier2/storage.h"

namespace tarv::sync::tier2 {

inline constexpr std::string_view TIER2_ALPN = "tarv/tier2/1";
// The largest payload a client accepts: the largest chunk chunking makes.
inline constexpr std::uint32_t MAX_CHUNK_BYTES = framing::kMaxChunkBytes;
// Chunk fetches of one pull that may run at once.
inline constexpr std::size_t CHUNK_FETCH_CONCURRENCY = 8;
// The application code of a stream stopped for a protocol violation.
inline constexpr std::uint64_t kProtocolViolationCode = 1;

inline constexpr std::uint8_t kStatusFound = 0;
inline constexpr std::uint8_t kStatusNotFound = 1;

namespace protocol {

void put_u32(std::uint8_t* out, std::uint32_t v);
std::uint32_t get_u32(std::span<const std::uint8_t> in);

// The 36 bytes of a request for `hash`.
Bytes encode_chunk_request(const Hash& hash);

// Writes one response and finishes the sending side. Errors: "write resp status: ",
// "write resp len: ", "write resp payload: ", "finish resp: " followed by the cause.
asio::awaitable<Status> write_chunk_response(quic::SendStream& send, std::uint8_t status, Bytes payload);

}  // namespace protocol
}  // namespace tarv::sync::tier2
