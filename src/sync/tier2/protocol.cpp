/*
 * Writes a chunk response as status, length and payload, and finishes the sending side only after
 * every write succeeded. The other functions pass straight to framing, which keeps the byte layout
 * in one place.
 */
#include "sync/tier2/protocol.h"

namespace tarv::sync::tier2::protocol {

void put_u32(std::uint8_t* out, std::uint32_t v) { framing::put_u32(out, v); }

std::uint32_t get_u32(std::span<const std::uint8_t> in) { return framing::get_u32(in); }

Bytes encode_chunk_request(const Hash& hash) { return framing::encode_request(hash); }

asio::awaitable<Status> write_chunk_response(quic::SendStream& send, std::uint8_t status, Bytes payload) {
  // Status and length leave with the payload's first bytes; each step keeps its own error.
  Bytes head{status};
  {
    auto w = send.write_all(head);
    if (auto r = co_await std::move(w); !r) co_return fail("write resp status: " + r.error());
  }
  Bytes len(4);
  // The payload's size must fit in 32 bits; a client accepts at most MAX_CHUNK_BYTES.
  put_u32(len.data(), static_cast<std::uint32_t>(payload.size()));
  {
    auto w = send.write_all(len);
    if (auto r = co_await std::move(w); !r) co_return fail("write resp len: " + r.error());
  }
  // An empty payload is skipped, so a not-found answer is just the five bytes 1, 0, 0, 0, 0.
  if (!payload.empty()) {
    auto w = send.write_all(std::move(payload));  // handed over, not copied
    if (auto r = co_await std::move(w); !r) co_return fail("write resp payload: " + r.error());
  }
  auto finish = send.finish();
  if (auto f = co_await std::move(finish); !f) co_return fail("finish resp: " + f.error());
  co_return Status{};
}

}  // namespace tarv::sync::tier2::protocol
