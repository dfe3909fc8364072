/*
 * Converts chunk requests and response headers to bytes and back, keeping no state between calls.
 * Both directions go through put_u32 and get_u32, so byte order is settled in one place. The
 * decoders check the size before they index and return an error text for short or out-of-range
 * input.
 */
#include "sync/tier2/framing.h"

#include <algorithm>
#include <string>

namespace tarv::sync::tier2::framing {

// The caller must pass at least 4 bytes, as nothing is checked here. {0, 0, 1, 2} gives 1 * 256 +
// 2 = 258.
std::uint32_t get_u32(std::span<const std::uint8_t> in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> encode_request(const Hash& hash) {
  std::vector<std::uint8_t> out(kRequestBytes);
  put_u32(out.data(), static_cast<std::uint32_t>(hash.size()));
  std::copy(hash.begin(), hash.end(), out.begin() + 4);
  return out;
}

// Needs only the first 4 bytes, so it can refuse a request before its hash has arrived;
// decode_request runs it on the whole request.
Status check_request_length(std::span<const std::uint8_t> length_field) {
  if (length_field.size() < 4) return fail("ChunkRequest truncated");
  const std::uint32_t length = get_u32(length_field);
  if (length != 32) return fail("ChunkRequest length=" + std::to_string(length) + ", expected 32");
  return {};
}

Result<Hash> decode_request(std::span<const std::uint8_t> bytes) {
  if (auto length = check_request_length(bytes); !length) return std::unexpected(length.error());
  if (bytes.size() < kRequestBytes) return fail("ChunkRequest truncated");
  Hash hash{};
  std::copy_n(bytes.begin() + 4, hash.size(), hash.begin());
  return hash;
}

std::array<std::uint8_t, kResponseHeaderBytes> encode_response_header(const ResponseHeader& header) {
  // The braces set byte 0 to the status and zero the other four, which put_u32 then fills.
  std::array<std::uint8_t, kResponseHeaderBytes> out{header.status};
  put_u32(out.data() + 1, header.length);
  return out;
}

Result<ResponseHeader> decode_response_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kResponseHeaderBytes) return fail("ChunkResponse truncated");
  ResponseHeader header{bytes[0], get_u32(bytes.subspan(1))};
  // 16'777'216 itself still passes; 16'777'217 is refused.
  if (header.length > kMaxChunkBytes) return fail("response exceeds 16 MB");
  return header;
}

}  // namespace tarv::sync::tier2::framing
