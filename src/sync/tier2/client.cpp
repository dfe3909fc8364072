#include "sync/tier2/client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "platform/async/channel.h"
#include "platform/async/task_group.h"
#include "platform/async/mutex.h"
#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "sync/tier2/protocol.h"

namespace tarv::sync::tier2::client {

namespace {

// The wire part of fetch_chunk's steps: the stream it asked on, and the payload of a found
// chunk, read into a buffer from `buffers` when given.
struct Fetched {
  quic::BiStream stream;
  Bytes payload;
};

asio::awaitable<Result<Fetched>> fetch_payload(quic::Connection connection, Hash hash, std::string relative_path,
                                               std::shared_ptr<BufferPool> buffers) {
  auto open = connection.open_bi();
  auto stream = co_await std::move(open);
  if (!stream) co_return fail("open_bi failed: " + stream.error());
  const Bytes request = protocol::encode_chunk_request(hash);
  {
    auto w = stream->send.write_all(std::span(request).first(4));
    if (auto r = co_await std::move(w); !r) co_return fail("write req len: " + r.error());
  }
  {
    auto w = stream->send.write_all(std::span(request).subspan(4));
    if (auto r = co_await std::move(w); !r) co_return fail("write req hash: " + r.error());
  }
  auto read_status = stream->recv.read_exact(1);
  auto status = co_await std::move(read_status);
  if (!status) co_return fail("read status: " + status.error());
  auto read_len = stream->recv.read_exact(4);
  auto len = co_await std::move(read_len);
  if (!len) co_return fail("read length: " + len.error());
  std::array<std::uint8_t, framing::kResponseHeaderBytes> head{(*status)[0]};
  std::copy_n(len->begin(), 4, head.begin() + 1);
  const auto header = framing::decode_response_header(head);
  if (!header) {
    log::warn("[Tier2] Protocol violation: ChunkResponse length=" + std::to_string(framing::get_u32(*len)) +
                  ", max=16MB",
              {{"op", "tier2_protocol_violation"}, {"path", relative_path}});
    stream->recv.stop(kProtocolViolationCode);
    co_return fail("Protocol violation: " + header.error());
  }
  if (!header->found()) co_return fail("NOT_FOUND");
  const std::uint32_t length = header->length;
  Bytes payload;
  if (length > 0) {
    auto read_payload = stream->recv.read_exact_into(buffers ? buffers->take(length) : Bytes{}, length);
    auto got = co_await std::move(read_payload);
    if (!got) co_return fail("read payload: " + got.error());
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
  if (!fetched) co_return fail(fetched.error());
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
  std::vector<std::optional<Result<Hash>>> results;   // none: the fetch ended abnormally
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
      f->results[i] = Result<Hash>(fail(stored.error()));
    } else {
      if (assembly) {
        std::optional<Bytes> bytes;
        if (assembly->take_allowance(stored->size())) bytes = std::move(*stored);
        assembly->available(f->pieces[i], std::move(bytes));
      }
      if (buffers) buffers->give(std::move(*stored));  // unless handed over
      f->results[i] = Result<Hash>(hash);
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
      std::optional<Result<Bytes>> payload;
      try {
        auto asking = fetch_payload(connection, f->missing[i], path, buffers);
        auto fetched = co_await std::move(asking);
        if (fetched)
          payload.emplace(std::move(fetched->payload));  // the stream is let go here
        else
          payload.emplace(fail(fetched.error()));
      } catch (...) {  // this piece counts as ended abnormally; the lane goes on
      }
      auto previous = wait_checked();
      co_await std::move(previous);
      if (!payload) continue;
      if (!*payload) {
        f->results[i] = Result<Hash>(fail(payload->error()));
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

// pull_chunks, telling `assembly` (when given) of each piece as it is in the store: the
// cached ones at once, the fetched ones as they arrive.
// `manifest` is the caller's, alive until the pull ends: a manifest may be 64 MiB.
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
  auto fetches = std::make_shared<Fetches>();
  std::vector<Hash>& missing = fetches->missing;
  // The assembly is told of each chunk once, at its first piece: it takes the later pieces of
  // a chunk from the store by itself.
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
  first_need.clear();
  cached.clear();
  const std::size_t total = manifest.size();
  if (missing.empty()) {
    log::info("[Tier2] All " + std::to_string(total) + " chunks for " + relative_path + " are cached locally.",
              {{"op", "tier2_all_cached"}, {"path", relative_path}});
    co_return std::uint64_t{0};
  }
  log::info("[Tier2] Pulling " + std::to_string(missing.size()) + " missing chunks for " + relative_path +
                " (out of " + std::to_string(total) + " total)",
            {{"op", "tier2_pulling"}, {"path", relative_path}});
  auto dial = endpoint.connect(peer, std::string(TIER2_ALPN));
  auto connection = co_await std::move(dial);
  if (!connection) co_return fail("Tier 2 connect failed: " + connection.error());

  auto executor = co_await asio::this_coro::executor;
  auto counters = std::make_shared<FetchCounters>();
  fetches->results.resize(missing.size());
  // At most CHUNK_FETCH_CONCURRENCY fetches at once, started in the manifest's order.
  async::TaskGroup lanes;
  for (std::size_t l = 0; l < std::min<std::size_t>(CHUNK_FETCH_CONCURRENCY, missing.size()); ++l)
    asio::co_spawn(executor,
                   fetch_lane(fetches, *connection, store, counters, total, relative_path, events, assembly, buffers,
                              lanes.join()),
                   asio::detached);
  auto all = lanes.wait();
  co_await std::move(all);
  const auto& results = fetches->results;

  std::uint64_t received = 0, pieces_received = 0, not_found = 0, not_asked = 0;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const std::string hex = hash_hex(missing[i]);
    if (!results[i] && fetches->stopped.load()) {
      ++not_asked;  // the landing had failed: nothing more was asked for
    } else if (!results[i]) {
      log::warn("[Tier2] Chunk fetch task panicked for " + relative_path,
                {{"op", "tier2_fetch_panicked"}, {"path", relative_path}});
    } else if (!*results[i]) {
      log::warn("[Tier2] Failed to fetch chunk " + hex + " for " + relative_path + ": " + results[i]->error(),
                {{"op", "tier2_fetch_failed"}, {"path", relative_path}});
      if (results[i]->error() == "NOT_FOUND") ++not_found;
    } else {
      ++received;
      pieces_received += 1 + fetches->repeats[i];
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
  co_return static_cast<std::uint64_t>(pieces.size()) - pieces_received;
}

}  // namespace

asio::awaitable<Result<std::uint64_t>> pull_chunks(quic::Endpoint endpoint, quic::EndpointId peer,
                                                   std::string relative_path, ChunkManifest manifest,
                                                   ChunkStore store, std::shared_ptr<workspace::EventSink> events) {
  auto op = pull_into(std::move(endpoint), std::move(peer), std::move(relative_path), manifest,
                      std::move(store), std::move(events), nullptr, std::make_shared<BufferPool>());
  co_return co_await std::move(op);
}

// ---- one path's announcements, in order ----

struct PathQueue {
  async::AsyncMutex turn;                     // held by the pull that runs
  std::atomic<std::uint64_t> newest{0};       // the latest ticket given out
};

namespace {

std::mutex queues_mu;
std::map<std::string, std::weak_ptr<PathQueue>> queues;

}  // namespace

PullTicket take_ticket(const std::filesystem::path& space_root, const std::string& relative_path, bool supersedes) {
  std::lock_guard lock(queues_mu);
  const std::string key = (space_root / relative_path).lexically_normal().string();
  auto queue = queues[key].lock();
  if (!queue) {
    std::erase_if(queues, [](const auto& e) { return e.second.expired(); });
    queue = std::make_shared<PathQueue>();
    queues[key] = queue;
  }
  const std::uint64_t sequence = supersedes ? queue->newest.fetch_add(1) + 1 : queue->newest.load();
  return {std::move(queue), sequence};
}

namespace {

// The least a file of `manifest` takes: every distinct chunk but the last is at least the
// smallest chunk any file is cut into. Distinct, as a manifest may repeat one chunk.
std::uint64_t least_size(const ChunkManifest& manifest) {
  std::vector<Hash> distinct(manifest);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) return 0;
  return (distinct.size() - 1) * storage::chunk_sizes_for(0).min + 1;
}

asio::awaitable<void> tell_landing_failed(const OpaqueAnnouncement& a, const ChunkManifest& manifest) {
  if (!a.landing_failed) co_return;
  auto told = async::run_blocking([told = a.landing_failed, bytes = least_size(manifest)] { told(bytes); });
  co_await std::move(told);
}

}  // namespace

asio::awaitable<PullOutcome> pull_and_land(PullTicket ticket, OpaqueAnnouncement a) {
  auto lock = ticket.queue->turn.lock();
  auto turn = co_await std::move(lock);
  auto superseded = [&] {
    if (ticket.queue->newest.load() == ticket.sequence) return false;
    log::info("[Tier2] " + a.relative_path + ": a newer version was announced, so this one is not put in place",
              {{"op", "tier2_superseded"}, {"path", a.relative_path}});
    return true;
  };
  if (superseded()) co_return PullOutcome{PullOutcome::Kind::Superseded, std::nullopt};

  // The announcement's manifest moves into the context: it may be 64 MiB.
  LandingContext ctx{a.space_root, a.space_id, a.relative_path, std::move(a.manifest), a.store, a.anti_loop, a.events};
  // The landing's checks come first and write nothing; when the file is to be written, it
  // is assembled while its pieces arrive. Nothing is reported before the pull has ended.
  auto checking = opaque::check_landing(ctx);
  const opaque::LandingCheck check = co_await std::move(checking);
  auto buffers = std::make_shared<BufferPool>();
  std::shared_ptr<opaque::Assembly> assembly;
  if (!check.ends) {
    auto starting = opaque::Assembly::start(ctx, check.target, buffers);
    assembly = co_await std::move(starting);
  }
  auto pull = pull_into(a.endpoint, a.peer, a.relative_path, ctx.manifest, a.store, a.events, assembly, buffers);
  auto missing = co_await std::move(pull);
  Status written;
  if (assembly) {
    auto writing = assembly->written();
    written = co_await std::move(writing);
  }
  auto abandon = [&] { assembly.reset(); };  // removes the temporary file
  if (!missing) {
    abandon();
    opaque::report_landing_failed(ctx, "could not fetch it from the peer: " + missing.error());
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
    co_return PullOutcome{PullOutcome::Kind::PullFailed, std::nullopt};
  }
  if (*missing > 0 && assembly && assembly->stopped() && !written) {
    // The pull stopped because the landing had failed: that is what is reported.
    abandon();
    opaque::report_landing_failed(ctx, written.error());
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
    co_return PullOutcome{PullOutcome::Kind::Landed, LandingOutcome::Failed};
  }
  if (*missing > 0) {
    abandon();
    opaque::report_landing_failed(ctx, std::to_string(*missing) + " of its " + std::to_string(ctx.manifest.size()) +
                                           " pieces did not arrive from the peer");
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
    co_return PullOutcome{PullOutcome::Kind::PiecesMissing, std::nullopt};
  }
  if (superseded()) {
    abandon();
    co_return PullOutcome{PullOutcome::Kind::Superseded, std::nullopt};
  }
  LandingOutcome outcome = LandingOutcome::Failed;
  if (check.ends) {
    outcome = opaque::end_at_check(ctx, check);
  } else if (!written) {
    abandon();
    opaque::report_landing_failed(ctx, written.error());
  } else {
    auto placing = assembly->put_in_place(check);
    outcome = co_await std::move(placing);
    abandon();
  }
  log::info("[Tier2] " + a.relative_path + ": " + std::string(outcome_name(outcome)),
            {{"op", "tier2_landed"}, {"path", a.relative_path}});
  if (outcome == LandingOutcome::Failed) {
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
  }
  if (a.landed && (outcome == LandingOutcome::Created || outcome == LandingOutcome::Replaced)) a.landed(ctx.manifest);
  co_return PullOutcome{PullOutcome::Kind::Landed, outcome};
}

namespace {

asio::awaitable<void> detached_pull(PullTicket ticket, OpaqueAnnouncement announcement) {
  try {
    auto op = pull_and_land(std::move(ticket), std::move(announcement));
    co_await std::move(op);
  } catch (const std::exception& e) {
    log::error(std::string("[Tier2] a pull ended abnormally: ") + e.what(), {{"op", "tier2_pull_aborted"}});
  }
}

}  // namespace

void pull_opaque_file(asio::any_io_executor executor, OpaqueAnnouncement announcement) {
  const bool answer = opaque::is_offered(announcement.space_root, announcement.relative_path, announcement.manifest);
  auto ticket = take_ticket(announcement.space_root, announcement.relative_path, !answer);
  asio::co_spawn(executor, detached_pull(std::move(ticket), std::move(announcement)), asio::detached);
}

}  // namespace tarv::sync::tier2::client
