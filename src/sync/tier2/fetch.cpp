#include "sync/tier2/fetch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <set>

#include "platform/async/channel.h"
#include "platform/async/task_group.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "sync/tier2/client.h"
#include "sync/tier2/protocol.h"

namespace tarv::sync::tier2::client {

namespace {

// Why one chunk did not arrive: the peer's answer that it has no such chunk is told apart from
// a step that failed by its kind; `text` is what the log and fetch_chunk's callers are given.
struct FetchError {
  enum class Kind : std::uint8_t { NotFound, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

template <class T>
using Fetch = std::expected<T, FetchError>;

std::unexpected<FetchError> failed(std::string text) {
  return std::unexpected(FetchError{FetchError::Kind::Failed, std::move(text)});
}

// The wire part of fetch_chunk's steps: the stream it asked on, and the payload of a found
// chunk, read into a buffer from `buffers` when given.
struct Fetched {
  quic::BiStream stream;
  Bytes payload;
};

asio::awaitable<Fetch<Fetched>> fetch_payload(quic::Connection connection, Hash hash, std::string relative_path,
                                              std::shared_ptr<BufferPool> buffers) {
  auto open = connection.open_bi();
  auto stream = co_await std::move(open);
  if (!stream) co_return failed("open_bi failed: " + stream.error());
  const Bytes request = protocol::encode_chunk_request(hash);
  {
    auto w = stream->send.write_all(std::span(request).first(4));
    if (auto r = co_await std::move(w); !r) co_return failed("write req len: " + r.error());
  }
  {
    auto w = stream->send.write_all(std::span(request).subspan(4));
    if (auto r = co_await std::move(w); !r) co_return failed("write req hash: " + r.error());
  }
  auto read_status = stream->recv.read_exact(1);
  auto status = co_await std::move(read_status);
  if (!status) co_return failed("read status: " + status.error());
  auto read_len = stream->recv.read_exact(4);
  auto len = co_await std::move(read_len);
  if (!len) co_return failed("read length: " + len.error());
  std::array<std::uint8_t, framing::kResponseHeaderBytes> head{(*status)[0]};
  std::copy_n(len->begin(), 4, head.begin() + 1);
  const auto header = framing::decode_response_header(head);
  if (!header) {
    log::warn("[Tier2] Protocol violation: ChunkResponse length=" + std::to_string(framing::get_u32(*len)) +
                  ", max=16MB",
              {{"op", "tier2_protocol_violation"}, {"path", relative_path}});
    stream->recv.stop(kProtocolViolationCode);
    co_return failed("Protocol violation: " + header.error());
  }
  if (!header->found()) co_return std::unexpected(FetchError{FetchError::Kind::NotFound, "NOT_FOUND"});
  const std::uint32_t length = header->length;
  Bytes payload;
  if (length > 0) {
    auto read_payload = stream->recv.read_exact_into(buffers ? buffers->take(length) : Bytes{}, length);
    auto got = co_await std::move(read_payload);
    if (!got) co_return failed("read payload: " + got.error());
    payload = std::move(*got);
  }
  co_return Fetched{std::move(*stream), std::move(payload)};
}

// The rest of fetch_chunk's steps, giving the bytes that were checked and stored. A refused
// payload goes back to `buffers`.
asio::awaitable<Result<Bytes>> check_and_store(Hash hash, Bytes payload, ChunkStore store,
                                               std::shared_ptr<FetchCounters> counters, std::uint64_t total,
                                               std::string relative_path, std::shared_ptr<workspace::EventSink> events,
                                               std::shared_ptr<BufferPool> buffers) {
  auto refuse = [&](std::string text) {
    if (buffers) buffers->give(std::move(payload));
    return fail(std::move(text));
  };
  const auto length = payload.size();
  const Hash computed = hash::blake3(payload);
  if (computed != hash)
    co_return refuse("Hash mismatch: expected " + hash_hex(hash) + ", got " + hash_hex(computed));
  auto write = store.write_from(hash, payload);
  if (auto w = co_await std::move(write); !w) co_return refuse("chunk store write failed: " + w.error());
  log::debug("[Tier2] Received + verified chunk " + hash_hex(hash) + " (" + std::to_string(length) + " bytes)",
             {{"op", "tier2_chunk_received"}, {"path", relative_path}});
  const std::uint64_t chunks = counters->chunks_received.fetch_add(1) + 1;
  const std::uint64_t bytes = counters->bytes_received.fetch_add(length) + length;
  if (events) {
    json::Json p = json::Json::object();
    p["relative_path"] = relative_path;
    p["chunks_received"] = chunks;
    p["chunks_total"] = total;
    p["bytes_received"] = bytes;
    try {
      events->emit("tier2-chunk-progress", p);
    } catch (...) {
    }
  }
  co_return payload;
}

}  // namespace

asio::awaitable<Result<Hash>> fetch_chunk(quic::Connection connection, Hash hash, ChunkStore store,
                                          std::shared_ptr<FetchCounters> counters, std::uint64_t total,
                                          std::string relative_path, std::shared_ptr<workspace::EventSink> events) {
  auto asking = fetch_payload(std::move(connection), hash, relative_path, nullptr);
  auto fetched = co_await std::move(asking);
  if (!fetched) co_return fail(fetched.error().text);
  auto checking = check_and_store(hash, std::move(fetched->payload), std::move(store), std::move(counters), total,
                                  std::move(relative_path), std::move(events), nullptr);
  auto stored = co_await std::move(checking);
  if (!stored) co_return fail(stored.error());
  co_return hash;
}

namespace {

// What the fetches of one pull share. Each missing chunk is fetched once, however often the
// manifest names it: a peer's manifest may repeat one hash two million times.
struct Fetches {
  std::vector<Hash> missing;                          // distinct, in the order of first need
  std::vector<std::size_t> pieces;                    // the first manifest index of each
  std::vector<std::size_t> repeats;                   // how often the manifest names it again
  std::vector<std::optional<Fetch<Hash>>> results;    // none: the fetch ended abnormally
  std::atomic<std::size_t> next{0};                   // the next missing hash to fetch
  std::atomic<bool> stopped{false};                   // the landing failed: nothing more is fetched
};

// The check and store of one fetched piece; its bytes go on to the assembly, when there is
// one, as soon as they are stored. Its result goes to `f->results`, and `done` is told.
asio::awaitable<void> check_one(std::size_t i, std::shared_ptr<Fetches> f, Bytes payload, ChunkStore store,
                                std::shared_ptr<FetchCounters> counters, std::uint64_t total, std::string path,
                                std::shared_ptr<workspace::EventSink> events, std::shared_ptr<opaque::Assembly> assembly,
                                std::shared_ptr<BufferPool> buffers, async::OneShotSender<bool> done) {
  try {
    const Hash hash = f->missing[i];
    auto checking = check_and_store(hash, std::move(payload), std::move(store), std::move(counters), total,
                                    std::move(path), std::move(events), buffers);
    auto stored = co_await std::move(checking);
    if (!stored) {
      f->results[i] = Fetch<Hash>(failed(stored.error()));
    } else {
      if (assembly) {
        std::optional<Bytes> bytes;
        if (assembly->take_allowance(stored->size())) bytes = std::move(*stored);
        assembly->available(f->pieces[i], std::move(bytes));
      }
      if (buffers) buffers->give(std::move(*stored));  // unless handed over
      f->results[i] = Fetch<Hash>(hash);
    }
  } catch (...) {  // what it held counts as ended abnormally
  }
  // Its share of the assembly goes before the lane hears of it: the last share to go removes
  // a failed landing's temporary file and folders, which the pull's end expects gone.
  assembly.reset();
  done.send(true);
}

// One of the pull's CHUNK_FETCH_CONCURRENCY lanes: it takes the missing hashes in order, one
// request at a time, so the next fetch starts where one ended, without a trip through the
// pull and a new task for it. A piece's check and store run while the lane's next request
// is on the wire (at most one piece of each lane waits for them), so a lane keeps the
// connection busy: the lanes' streams stay at most CHUNK_FETCH_CONCURRENCY at once, each
// let go once its payload is read.
asio::awaitable<void> fetch_lane(std::shared_ptr<Fetches> f, quic::Connection connection, ChunkStore store,
                                 std::shared_ptr<FetchCounters> counters, std::uint64_t total, std::string path,
                                 std::shared_ptr<workspace::EventSink> events, std::shared_ptr<opaque::Assembly> assembly,
                                 std::shared_ptr<BufferPool> buffers, async::TaskGroup::Member) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<async::OneShotReceiver<bool>> checking;  // the lane's previous piece
  auto wait_checked = [&]() -> asio::awaitable<void> {
    if (!checking) co_return;
    auto w = checking->recv();
    co_await std::move(w);
    checking.reset();
  };
  try {
    for (std::size_t i = f->next.fetch_add(1); i < f->missing.size(); i = f->next.fetch_add(1)) {
      if (assembly && assembly->stopped()) {
        f->stopped.store(true);
        break;
      }
      std::optional<Fetch<Bytes>> payload;
      try {
        auto asking = fetch_payload(connection, f->missing[i], path, buffers);
        auto fetched = co_await std::move(asking);
        if (fetched)
          payload.emplace(std::move(fetched->payload));  // the stream is let go here
        else
          payload.emplace(std::unexpected(std::move(fetched.error())));
      } catch (...) {  // this piece counts as ended abnormally; the lane goes on
      }
      auto previous = wait_checked();
      co_await std::move(previous);
      if (!payload) continue;
      if (!*payload) {
        f->results[i] = Fetch<Hash>(std::unexpected(std::move(payload->error())));
        continue;
      }
      auto [tx, rx] = async::oneshot<bool>();
      checking.emplace(std::move(rx));
      asio::co_spawn(executor,
                     check_one(i, f, std::move(**payload), store, counters, total, path, events, assembly, buffers,
                               std::move(tx)),
                     asio::detached);
    }
  } catch (...) {  // the other lanes take the rest; what this one held counts as ended abnormally
  }
  if (checking) {  // its result is written before the pull reads the results
    auto last = checking->recv();
    co_await std::move(last);
  }
  // Let go of the assembly before the pull hears of it: the pull's end may drop its own
  // and expect the temporary file and the folders made for it to go with it.
  assembly.reset();
}

// Store look-ups that may run at once, for stores that answer one at a time: a large file
// has hundreds of chunks to look for before anything is fetched.
constexpr std::size_t kLookupConcurrency = 16;

// The manifest indexes of the chunks the store lacks (or cannot tell it has), in order.
// Each distinct hash is asked once: a manifest may repeat one hash millions of times.
asio::awaitable<std::vector<std::size_t>> find_missing(const ChunkManifest& manifest, ChunkStore store) {
  std::set<Hash> seen;
  std::vector<Hash> distinct;  // in the order of first need
  for (const Hash& h : manifest)
    if (seen.insert(h).second) distinct.push_back(h);
  auto ask = store.exists_each(distinct, kLookupConcurrency);
  const std::vector<Result<bool>> answers = co_await std::move(ask);
  std::set<Hash> here;
  for (std::size_t i = 0; i < answers.size() && i < distinct.size(); ++i)
    if (answers[i] && *answers[i]) here.insert(distinct[i]);
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < manifest.size(); ++i)
    if (!here.contains(manifest[i])) missing.push_back(i);
  co_return missing;
}

// The fetches of one pull: each distinct missing hash once, at its first piece, with how
// often the manifest names it again. `assembly`, when given, is told now of each chunk the
// store has, once, at its first piece: it takes the later pieces of a chunk from the store
// by itself.
std::shared_ptr<Fetches> plan_fetches(const ChunkManifest& manifest, const std::vector<std::size_t>& pieces,
                                      const std::shared_ptr<opaque::Assembly>& assembly) {
  auto fetches = std::make_shared<Fetches>();
  std::vector<Hash>& missing = fetches->missing;
  std::map<Hash, std::size_t> first_need;  // a missing hash's place in `missing`
  std::set<Hash> cached;
  for (std::size_t i = 0, m = 0; i < manifest.size(); ++i) {
    if (m < pieces.size() && pieces[m] == i) {
      ++m;
      auto [at, fresh] = first_need.try_emplace(manifest[i], missing.size());
      if (fresh) {
        missing.push_back(manifest[i]);
        fetches->pieces.push_back(i);
        fetches->repeats.push_back(0);
      } else {
        ++fetches->repeats[at->second];
      }
    } else if (assembly && cached.insert(manifest[i]).second) {
      assembly->available(i, std::nullopt);
    }
  }
  return fetches;
}

// Runs the lanes over `connection` until each of them has taken its last missing hash.
asio::awaitable<void> run_lanes(std::shared_ptr<Fetches> fetches, quic::Connection connection, ChunkStore store,
                                std::uint64_t total, std::string relative_path,
                                std::shared_ptr<workspace::EventSink> events, std::shared_ptr<opaque::Assembly> assembly,
                                std::shared_ptr<BufferPool> buffers) {
  auto executor = co_await asio::this_coro::executor;
  auto counters = std::make_shared<FetchCounters>();
  fetches->results.resize(fetches->missing.size());
  // At most CHUNK_FETCH_CONCURRENCY fetches at once, started in the manifest's order.
  async::TaskGroup lanes;
  for (std::size_t l = 0; l < std::min<std::size_t>(CHUNK_FETCH_CONCURRENCY, fetches->missing.size()); ++l)
    asio::co_spawn(executor,
                   fetch_lane(fetches, connection, store, counters, total, relative_path, events, assembly, buffers,
                              lanes.join()),
                   asio::detached);
  auto all = lanes.wait();
  co_await std::move(all);
}

// Logs how each fetch ended and how the pull did; gives how many of the manifest's pieces
// the fetched chunks fill.
std::uint64_t tally_fetches(const Fetches& fetches, const std::string& relative_path) {
  const auto& missing = fetches.missing;
  const auto& results = fetches.results;
  std::uint64_t received = 0, pieces_received = 0, not_found = 0, not_asked = 0;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const std::string hex = hash_hex(missing[i]);
    if (!results[i] && fetches.stopped.load()) {
      ++not_asked;  // the landing had failed: nothing more was asked for
    } else if (!results[i]) {
      log::warn("[Tier2] Chunk fetch task panicked for " + relative_path,
                {{"op", "tier2_fetch_panicked"}, {"path", relative_path}});
    } else if (!*results[i]) {
      log::warn("[Tier2] Failed to fetch chunk " + hex + " for " + relative_path + ": " + results[i]->error().text,
                {{"op", "tier2_fetch_failed"}, {"path", relative_path}});
      if (results[i]->error().kind == FetchError::Kind::NotFound) ++not_found;
    } else {
      ++received;
      pieces_received += 1 + fetches.repeats[i];
      log::debug("[Tier2] Received chunk " + hex + " for " + relative_path,
                 {{"op", "tier2_fetch_done"}, {"path", relative_path}});
    }
  }
  if (not_asked > 0)
    log::warn("[Tier2] the pull of " + relative_path + " stopped: the file could not be put in place, so " +
                  std::to_string(not_asked) + " of its chunks were not asked for",
              {{"op", "tier2_pull_stopped"}, {"path", relative_path}});
  log::info("[Tier2] Pull complete for " + relative_path + ": " + std::to_string(received) + " received, " +
                std::to_string(not_found) + " not found on peer",
            {{"op", "tier2_pull_complete"}, {"path", relative_path}});
  return pieces_received;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> pull_into(quic::Endpoint endpoint, quic::EndpointId peer,
                                                 std::string relative_path, const ChunkManifest& manifest,
                                                 ChunkStore store,
                                                 std::shared_ptr<workspace::EventSink> events,
                                                 std::shared_ptr<opaque::Assembly> assembly,
                                                 std::shared_ptr<BufferPool> buffers) {
  std::vector<std::size_t> pieces;  // the manifest index of each missing hash
  {
    auto looking = find_missing(manifest, store);
    pieces = co_await std::move(looking);
  }
  const std::shared_ptr<Fetches> fetches = plan_fetches(manifest, pieces, assembly);
  const std::size_t total = manifest.size();
  if (fetches->missing.empty()) {
    log::info("[Tier2] All " + std::to_string(total) + " chunks for " + relative_path + " are cached locally.",
              {{"op", "tier2_all_cached"}, {"path", relative_path}});
    co_return std::uint64_t{0};
  }
  log::info("[Tier2] Pulling " + std::to_string(fetches->missing.size()) + " missing chunks for " + relative_path +
                " (out of " + std::to_string(total) + " total)",
            {{"op", "tier2_pulling"}, {"path", relative_path}});
  auto dial = endpoint.connect(peer, std::string(TIER2_ALPN));
  auto connection = co_await std::move(dial);
  if (!connection) co_return fail("Tier 2 connect failed: " + connection.error());
  auto running = run_lanes(fetches, *connection, store, total, relative_path, events, assembly, buffers);
  co_await std::move(running);
  const std::uint64_t pieces_received = tally_fetches(*fetches, relative_path);
  co_return static_cast<std::uint64_t>(pieces.size()) - pieces_received;
}

asio::awaitable<Result<std::uint64_t>> pull_chunks(quic::Endpoint endpoint, quic::EndpointId peer,
                                                   std::string relative_path, ChunkManifest manifest,
                                                   ChunkStore store, std::shared_ptr<workspace::EventSink> events) {
  auto op = pull_into(std::move(endpoint), std::move(peer), std::move(relative_path), manifest,
                      std::move(store), std::move(events), nullptr, std::make_shared<BufferPool>());
  co_return co_await std::move(op);
}

}  // namespace tarv::sync::tier2::client
