// The fetching step of a pull, as the pull task drives it: the same fetches as pull_chunks,
// with each piece handed to the landing's assembly as soon as it is in the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/quic/endpoint.h"
#include "sync/tier2/opaque.h"
#include "sync/tier2/storage.h"
#include "workspace/event_sink.h"

namespace tarv::sync::tier2::client {

// pull_chunks, telling `assembly` (when given) of each piece as it is in the store: the
// cached ones at once, the fetched ones as they arrive; the bytes of fetched pieces come
// from and go back to `buffers`.
// `manifest` is the caller's, alive until the pull ends: a manifest may be 64 MiB.
asio::awaitable<Result<std::uint64_t>> pull_into(quic::Endpoint endpoint, quic::EndpointId peer,
                                                 std::string relative_path, const ChunkManifest& manifest,
                                                 ChunkStore store, std::shared_ptr<workspace::EventSink> events,
                                                 std::shared_ptr<opaque::Assembly> assembly,
                                                 std::shared_ptr<BufferPool> buffers);

}  // namespace tarv::sync::tier2::client
