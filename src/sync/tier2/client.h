// The pulling side: fetching a kept-whole file's missing chunks from the peer that
// announced it, and the pull task that then lands the file.
//
// Pulls of one path in one space run one at a time, in the order their announcements
// arrived, and the newest announcement wins: a pull whose announcement has been followed
// by a newer one for the same path stops before it fetches or lands anything, so an older
// version never lands over a newer one.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/quic/endpoint.h"
#include "sync/tier2/opaque.h"
#include "sync/tier2/storage.h"
#include "watcher/anti_loop.h"
#include "workspace/event_sink.h"

namespace tarv::sync::tier2::client {

struct FetchCounters {
  std::atomic<std::uint64_t> chunks_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
};

// Asks for one chunk on a new stream of `connection`, checks it against `hash`, stores it
// and emits "tier2-chunk-progress". Gives the hash, or the error text of the failed step
// ("NOT_FOUND" when the peer has no such chunk).
asio::awaitable<Result<Hash>> fetch_chunk(quic::Connection connection, Hash hash, ChunkStore store,
                                          std::shared_ptr<FetchCounters> counters, std::uint64_t total,
                                          std::string relative_path, std::shared_ptr<workspace::EventSink> events);

// Fetches the chunks of `manifest` that the store lacks, at most CHUNK_FETCH_CONCURRENCY
// at once over one connection to `peer`. Gives how many missing chunks did not arrive
// (0: every chunk is in the store now), or "Tier 2 connect failed: <error>". Makes no
// connection when nothing is missing.
asio::awaitable<Result<std::uint64_t>> pull_chunks(quic::Endpoint endpoint, quic::EndpointId peer,
                                                   std::string relative_path, ChunkManifest manifest,
                                                   ChunkStore store, std::shared_ptr<workspace::EventSink> events);

struct PathQueue;

// One announcement of a new version of a kept-whole file, as the live session hands it on.
struct OpaqueAnnouncement {
  quic::Endpoint endpoint;
  quic::EndpointId peer;
  ChunkStore store;
  std::shared_ptr<workspace::EventSink> events;
  std::filesystem::path space_root;
  std::string space_id;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  std::string relative_path;
  ChunkManifest manifest;
  // Called on the blocking pool when the pull or the landing failed, with the least number
  // of bytes the file takes; none: nobody is told.
  std::function<void(std::uint64_t)> landing_failed;
  // Called once the announced version is put in place here (Created or Replaced), so that
  // the peers hear that this device holds it.
  std::function<void(const ChunkManifest&)> landed;
};

// Its place among the announcements of its path, taken when it arrives. One that does not
// supersede (a peer's answer to this device's own offer) leaves the pulls before it to run:
// they carry the peer's own versions, each still to be weighed against this device's copy.
struct PullTicket {
  std::shared_ptr<PathQueue> queue;
  std::uint64_t sequence = 0;
};
PullTicket take_ticket(const std::filesystem::path& space_root, const std::string& relative_path,
                       bool supersedes = true);

struct PullOutcome {
  enum class Kind { Landed, Superseded, PullFailed, PiecesMissing };
  Kind kind = Kind::PullFailed;
  std::optional<LandingOutcome> landing;  // with Landed
};

// The whole pull task: waits for earlier pulls of the path, pulls, lands, reports.
asio::awaitable<PullOutcome> pull_and_land(PullTicket ticket, OpaqueAnnouncement announcement);

// What the live session calls for each SyncOpaqueUpdate: takes the announcement's ticket
// now, then runs pull_and_land as a detached task on `executor`, which nothing waits for.
void pull_opaque_file(asio::any_io_executor executor, OpaqueAnnouncement announcement);

}  // namespace tarv::sync::tier2::client
