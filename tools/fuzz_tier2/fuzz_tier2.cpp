// libFuzzer entry for the framing of a chunk exchange: any bytes, as a request the server
// reads and as the header of a response the client reads. What is accepted must be what
// the encoders write (trap otherwise), and no response may declare more than a chunk.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sync/tier2/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarv::sync::tier2::framing;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto hash = decode_request(bytes)) {
    const auto again = encode_request(*hash);
    if (size < kRequestBytes || !std::equal(again.begin(), again.end(), bytes.begin())) __builtin_trap();
  }
  if (auto header = decode_response_header(bytes)) {
    const auto again = encode_response_header(*header);
    if (header->length > kMaxChunkBytes || !std::equal(again.begin(), again.end(), bytes.begin())) __builtin_trap();
  }
  return 0;
}
