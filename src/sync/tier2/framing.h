// The bytes of one chunk exchange, apart from the stream that carries them: pure functions,
// so that the server, the client and a fuzzer read them the same way. Integers are unsigned
// big-endian.
//   request:  u32 length (always 32), then the 32-byte BLAKE3 hash of the wanted chunk
//   response: u8 status (0 found, 1 not found or unreadable), u32 length, the payload
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/util/result.h"

namespace tarv::sync::tier2::framing {

using Hash = std::array<std::uint8_t, 32>;

// The largest payload a client accepts: the largest chunk chunking makes.
inline constexpr std::uint32_t kMaxChunkBytes = 16'777'216;
inline constexpr std::size_t kRequestBytes = 36;
inline constexpr std::size_t kResponseHeaderBytes = 5;

std::uint32_t get_u32(std::span<const std::uint8_t> in);  // the first 4 bytes
void put_u32(std::uint8_t* out, std::uint32_t v);

std::vector<std::uint8_t> encode_request(const Hash& hash);
// The length field of a request, its first 4 bytes: "ChunkRequest length=<n>, expected 32"
// unless it is 32. "ChunkRequest truncated" for fewer than 4 bytes.
Status check_request_length(std::span<const std::uint8_t> length_field);
// A whole request: its length checked, then its hash; "ChunkRequest truncated" when fewer
// than 36 bytes are given (bytes after them are not looked at).
Result<Hash> decode_request(std::span<const std::uint8_t> bytes);

struct ResponseHeader {
  std::uint8_t status = 0;
  std::uint32_t length = 0;
  bool found() const { return status != 1; }  // any status but "not found" reads as found
};
std::array<std::uint8_t, kResponseHeaderBytes> encode_response_header(const ResponseHeader& header);
// "ChunkResponse truncated" for fewer than 5 bytes; "response exceeds 16 MB" for a length
// over kMaxChunkBytes, whatever the status.
Result<ResponseHeader> decode_response_header(std::span<const std::uint8_t> bytes);

}  // namespace tarv::sync::tier2::framing
