// Pulling a kept-whole file from a peer over loopback QUIC and landing it: progress, chunks
// the peer lacks, the order of announcements of one path, and the S3 store.
#include "sync/tier2/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "platform/log/log.h"
#include "sync/tier2/size_bound.h"
#include "sync/tier2/tier2_peers.h"
#include "test_support/s3_peer.h"

namespace tarv::sync::tier2 {
namespace {

using namespace std::chrono_literals;
using test_peers::Peers;

// An xorshift generator: the same seed gives the same bytes, so a test can rebuild its data. A
// shorter run is also a prefix of a longer one with the same seed, and version_of_chunks depends
// on that.
Bytes pseudo_random(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 7;
  for (auto& b : out) {
    // Each step is reversible, so a non-zero state never becomes zero. A zero state would stay
    // there and give all-zero bytes, which the + 7 avoids for small seeds, 0 among them.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// A file's bytes and its manifest, cut as chunking cuts it.
struct Version {
  Bytes bytes;
  ChunkManifest manifest;
  std::vector<Bytes> pieces;
};

// The chunker walks the bytes, and every cut adds one hash and one piece, so manifest[i] is the
// BLAKE3 hash of pieces[i]. Tests use that pairing to cache or serve a chunk by its index.
Version make_version(std::size_t size, std::uint64_t seed) {
  Version v{pseudo_random(size, seed), {}, {}};
  // The chunk sizes are chosen from the whole file's size, so the same leading bytes may be cut
  // differently in a file of another length.
  cdc::Chunker chunker(v.bytes, storage::chunk_sizes_for(size));
  cdc::Cut cut;
  while (chunker.next(cut)) {
    Bytes piece(v.bytes.begin() + static_cast<std::ptrdiff_t>(cut.offset),
                v.bytes.begin() + static_cast<std::ptrdiff_t>(cut.offset + cut.length));
    v.manifest.push_back(hash::blake3(piece));
    v.pieces.push_back(std::move(piece));
  }
  return v;
}

// A version of exactly `n` chunks: the first n chunks of a longer random file.
Version version_of_chunks(std::size_t n, std::uint64_t seed) {
  // Where the cuts fall depends on the content, so a seed may not give n chunks; up to 20 are
  // tried. With seed * 1000 + attempt, seed 5 tries 5000 to 5019 and seed 6 starts at 6000, so
  // neighbouring seeds share no data.
  for (std::uint64_t attempt = 0; attempt < 20; ++attempt) {
    // For n = 10 this is 3,000,000 bytes. If that still cuts into fewer than 10 chunks, the next
    // attempt is made.
    const auto longer = make_version(n * 300'000, seed * 1000 + attempt);
    if (longer.manifest.size() < n) continue;
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) size += longer.pieces[i].size();
    // The same seed gives the same leading bytes, so this file is exactly the first n pieces
    // joined. It is cut again from the start because its smaller size may choose other chunk
    // sizes, and the count is then checked rather than assumed.
    auto v = make_version(size, seed * 1000 + attempt);
    if (v.manifest.size() == n) return v;
  }
  throw std::runtime_error("no file of that many chunks");
}

// The client side of a pull, on top of the two connected peers. The server's chunks come from
// serve(), the client's from the store handed to pull(), and the difference between the two
// decides what has to travel and what cannot arrive.
struct PullPeers : Peers {
  // The announcement carries the manifest but not the bytes: those must come from the given store
  // or over the connection. It shares the fixture's event sink, so a test reads there what the
  // pull reported.
  client::OpaqueAnnouncement announcement(const std::string& path, const Version& v, ChunkStore store) {
    return {client, server.id(), std::move(store), events, client_root, "space-1", anti_loop, path, v.manifest};
  }
  // Takes a fresh ticket, which makes this the newest pull of the path, and blocks until the pull
  // has ended. Tests that need two pulls at once take their tickets themselves and spawn the
  // pulls.
  client::PullOutcome pull(const std::string& path, const Version& v, ChunkStore store) {
    auto ticket = client::take_ticket(client_root, path);
    return rt.block_on(client::pull_and_land(ticket, announcement(path, v, std::move(store))));
  }
  // Puts the pieces on the peer, leaving out the one at index skip. The default, SIZE_MAX, matches
  // no index, so the whole version is served.
  void serve(const Version& v, std::size_t skip = SIZE_MAX) {
    for (std::size_t i = 0; i < v.pieces.size(); ++i)
      if (i != skip) serve_chunk(v.pieces[i]);
  }
  std::shared_ptr<workspace::RecordingEventSink> events = std::make_shared<workspace::RecordingEventSink>();
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();
};

// Chunks 0, 2, 3, 5, 7 and 9 of 10 are put in the client's store first, which leaves 1, 4, 6 and 8
// to fetch. The progress events, byte count and log lines must all speak of those four.
TEST_F(PullPeers, FetchesOnlyTheMissingChunksAndEndsProgressAtTheirCount) {
  start();
  const auto v = version_of_chunks(10, 1);
  serve(v);
  auto store = client_store();
  for (std::size_t i : {0, 2, 3, 5, 7, 9}) ASSERT_TRUE(rt.block_on(store.write(v.manifest[i], v.pieces[i])).has_value());
  log::Capture capture;
  const auto outcome = pull("big/file.bin", v, store);
  // Kind::Landed says that the pull got as far as the landing, not that the file was written: a
  // landing can still end as Failed or KeptOurs. Both values therefore need checking.
  ASSERT_EQ(outcome.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(outcome.landing, LandingOutcome::Created);
  EXPECT_TRUE(test::read_file(client_root / "big" / "file.bin") == std::string(v.bytes.begin(), v.bytes.end()));

  const auto progress = events->payloads_of("tier2-chunk-progress");
  ASSERT_EQ(progress.size(), 4u);
  // The highest values are compared, not those of the last event, so the check does not rest on
  // the order in which events of parallel fetches are recorded.
  std::uint64_t max_received = 0, max_bytes = 0, missing_bytes = 0;
  for (std::size_t i : {1, 4, 6, 8}) missing_bytes += v.pieces[i].size();
  for (const auto& p : progress) {
    EXPECT_EQ(p["chunks_total"].get<std::uint64_t>(), 10u);
    max_received = std::max(max_received, p["chunks_received"].get<std::uint64_t>());
    max_bytes = std::max(max_bytes, p["bytes_received"].get<std::uint64_t>());
  }
  EXPECT_EQ(max_received, 4u);
  EXPECT_EQ(max_bytes, missing_bytes);
  const auto pulling = capture.with_op("tier2_pulling");
  ASSERT_EQ(pulling.size(), 1u);
  EXPECT_EQ(pulling[0].message, "[Tier2] Pulling 4 missing chunks for big/file.bin (out of 10 total)");
  const auto done = capture.with_op("tier2_pull_complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, "[Tier2] Pull complete for big/file.bin: 4 received, 0 not found on peer");
  const auto landed = capture.with_op("tier2_landed");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].message, "[Tier2] big/file.bin: Created");
}

// A peer that answers every request after a pause, counting the requests it holds: the
// client has no more than that waiting at once, and a fetch that ends frees its place only
// after its answer left, so the count is the number of fetches running.
struct Holding {
  // Guards the fields below, which the stream coroutines change and the test thread reads at the
  // end.
  std::mutex mu;
  std::map<Hash, Bytes> pieces;
  std::vector<Hash> asked;
  int held = 0;
  // The highest value held has reached; it never goes down.
  int most = 0;
};

// Answers one chunk request. The parameters are taken by value because the coroutine is spawned
// detached and outlives the loop turn that started it.
asio::awaitable<void> held_stream(quic::BiStream s, std::shared_ptr<Holding> h, std::shared_ptr<std::atomic<int>> live) {
  test_peers::Live guard(live);
  // A request is 36 bytes: 4 that are skipped here, then the 32 bytes of the chunk's hash.
  auto req = s.recv.read_exact(36);
  auto got = co_await std::move(req);
  if (!got) co_return;
  Hash hash{};
  std::copy(got->begin() + 4, got->end(), hash.begin());
  // The answer's head is 5 bytes: the first stays 0 and the next four take the piece's length. A
  // piece of 300 bytes thus makes an answer of 305.
  Bytes out(5, 0);
  {
    // The lock ends with this block, before the pause. Held across the wait, it would keep other
    // streams from being counted, and the coroutine might resume on a thread that does not own the
    // mutex.
    std::lock_guard lock(h->mu);
    h->asked.push_back(hash);
    h->most = std::max(h->most, ++h->held);
    const Bytes& piece = h->pieces[hash];
    protocol::put_u32(out.data() + 1, static_cast<std::uint32_t>(piece.size()));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // The pause lets the client's other requests arrive while this one is still held. Without it
  // requests could be answered one by one and the peak would say nothing about the limit.
  auto pause = async::sleep_for(100ms);
  co_await std::move(pause);
  {
    std::lock_guard lock(h->mu);
    // Counted down before the answer is sent. Done afterwards, the client could read the answer
    // and send its next request first, and the peak would come out one too high.
    --h->held;
  }
  auto w = s.send.write_all(std::move(out));
  co_await std::move(w);
  auto f = s.send.finish();
  co_await std::move(f);
  // Keeps the stream until the client has ended its own side, reading at most 1 MiB.
  auto rest = s.recv.read_to_end(1 << 20);
  co_await std::move(rest);
}

// Accepts a single connection and then its streams, until accepting fails or 1000 have been taken.
asio::awaitable<void> holding_peer(quic::Endpoint server, std::shared_ptr<Holding> h,
                                   std::shared_ptr<std::atomic<int>> live) {
  test_peers::Live guard(live);
  auto ex = co_await asio::this_coro::executor;
  auto a = server.accept();
  auto conn = co_await std::move(a);
  if (!conn) co_return;
  for (int i = 0; i < 1000; ++i) {
    auto next = conn->accept_bi();
    auto s = co_await std::move(next);
    if (!s) co_return;
    // Each stream gets its own coroutine. Awaiting held_stream here instead would serve one
    // request at a time, and the peak could never pass 1.
    asio::co_spawn(ex, held_stream(std::move(*s), h, live), asio::detached);
  }
}

// Of 24 chunks 3 are cached, so 21 must be fetched, more than may run at once. The holding peer
// takes the place of start(), since it accepts on the server endpoint itself.
TEST_F(PullPeers, EightFetchesRunAtOnceAndEachMissingChunkIsAskedForOnce) {
  const auto v = version_of_chunks(24, 5);
  auto h = std::make_shared<Holding>();
  for (std::size_t i = 0; i < v.pieces.size(); ++i) h->pieces[v.manifest[i]] = v.pieces[i];
  rt.spawn(holding_peer(server, h, live));
  auto store = client_store();
  const std::set<std::size_t> cached = {0, 7, 15};
  for (std::size_t i : cached) ASSERT_TRUE(rt.block_on(store.write(v.manifest[i], v.pieces[i])).has_value());

  const auto outcome = pull("big/held.bin", v, store);
  ASSERT_EQ(outcome.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(outcome.landing, LandingOutcome::Created);
  EXPECT_TRUE(test::read_file(client_root / "big" / "held.bin") == std::string(v.bytes.begin(), v.bytes.end()));
  std::lock_guard lock(h->mu);
  // Equality checks both sides: more would break the limit, and fewer would mean the fetches do
  // not use all the places they have.
  EXPECT_EQ(h->most, static_cast<int>(CHUNK_FETCH_CONCURRENCY));
  // Multisets ignore the order of the requests but keep repeats, so a chunk asked for twice makes
  // the two sides differ.
  std::multiset<Hash> asked(h->asked.begin(), h->asked.end()), missing;
  for (std::size_t i = 0; i < v.manifest.size(); ++i)
    if (!cached.count(i)) missing.insert(v.manifest[i]);
  EXPECT_TRUE(asked == missing) << h->asked.size() << " requests for " << missing.size() << " missing chunks";
}

TEST_F(PullPeers, EverythingCachedMakesNoConnection) {
  // No server runs: a connection would fail.
  const auto v = version_of_chunks(3, 2);
  auto store = client_store();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(rt.block_on(store.write(v.manifest[i], v.pieces[i])).has_value());
  log::Capture capture;
  // With the endpoint closed there is nobody to answer, so a landed file shows that the store
  // alone was enough.
  server.close();
  const auto outcome = pull("cached.bin", v, store);
  EXPECT_EQ(outcome.landing, LandingOutcome::Created);
  ASSERT_EQ(capture.with_op("tier2_all_cached").size(), 1u);
  EXPECT_EQ(capture.with_op("tier2_all_cached")[0].message, "[Tier2] All 3 chunks for cached.bin are cached locally.");
  EXPECT_FALSE(capture.has_op("tier2_pulling"));
  // An empty version needs no chunk either, and creates an empty file.
  const auto empty = pull("empty.bin", Version{}, store);
  EXPECT_EQ(empty.landing, LandingOutcome::Created);
  EXPECT_EQ(std::filesystem::file_size(client_root / "empty.bin"), 0u);
}

// The third of four chunks is kept from the peer. The other three are still fetched and counted,
// but the file is not landed with a hole: the pull ends as PiecesMissing and one error names the
// shortfall.
TEST_F(PullPeers, AChunkThePeerLacksLeavesTheFileUnwritten) {
  start();
  const auto v = version_of_chunks(4, 3);
  serve(v, 2);
  log::Capture capture;
  const auto outcome = pull("lack.bin", v, client_store());
  EXPECT_EQ(outcome.kind, client::PullOutcome::Kind::PiecesMissing);
  EXPECT_FALSE(std::filesystem::exists(client_root / "lack.bin"));
  const auto errors = events->payloads_of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"].get<std::string>(), "1 of its 4 pieces did not arrive from the peer");
  EXPECT_EQ(capture.with_op("tier2_pull_complete")[0].message,
            "[Tier2] Pull complete for lack.bin: 3 received, 1 not found on peer");
  const auto failed = capture.with_op("tier2_fetch_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message, "[Tier2] Failed to fetch chunk " + hash::hex(v.manifest[2]) + " for lack.bin: NOT_FOUND");
  EXPECT_FALSE(capture.has_op("tier2_landed"));
}

TEST_F(PullPeers, AnUnreachablePeerIsReported) {
  const auto v = version_of_chunks(2, 4);
  // Takes away the entry by which the client finds the server, so connecting fails before a chunk
  // is asked for.
  lookup->remove(server.id());
  const auto outcome = pull("far.bin", v, client_store());
  EXPECT_EQ(outcome.kind, client::PullOutcome::Kind::PullFailed);
  const auto errors = events->payloads_of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the message is the connection's own
  // error text, which the test leaves open.
  EXPECT_EQ(errors[0]["error"].get<std::string>().rfind("could not fetch it from the peer: Tier 2 connect failed: ", 0),
            0u)
      << errors[0].dump();
}

// A store whose first look-up waits until it is let go: a pull that is slow to start.
class GatedStore final : public objstore::ObjectStore {
 public:
  explicit GatedStore(std::shared_ptr<objstore::ObjectStore> inner) : inner_(std::move(inner)) {}
  // The pull sets entered and the test waits for it; the test sets open and the pull waits for it.
  // They are atomic because the two sides run on different threads.
  std::atomic<bool> entered{false}, open{false};
  asio::awaitable<Result<bool>> exists(std::string key) override {
    entered = true;
    // Waits at most about 5 seconds (1000 naps of 5 ms), so a test that stops early does not leave
    // the pull hanging. The nap suspends the coroutine without blocking its thread, and once open
    // is set later look-ups pass straight through.
    for (int i = 0; i < 1000 && !open; ++i) {
      auto nap = async::sleep_for(5ms);
      co_await std::move(nap);
    }
    auto op = inner_->exists(std::move(key));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<Bytes>> read(std::string key) override { return inner_->read(std::move(key)); }
  asio::awaitable<Status> write(std::string key, Bytes b) override { return inner_->write(std::move(key), std::move(b)); }
  std::string describe() const override { return inner_->describe(); }

 private:
  std::shared_ptr<objstore::ObjectStore> inner_;
};

// A peer's answer to this device's own offer sets aside no pull that came before it: that
// pull carries the peer's own version, which must still be weighed (and a conflict told).
TEST_F(PullPeers, AnAnswerToOurOfferLeavesTheOlderPullToLand) {
  start();
  const auto theirs = version_of_chunks(3, 7);
  serve(theirs);
  auto gated = std::make_shared<GatedStore>(objstore::folder_store(client_root / ".tarv" / "blobs"));
  const std::string path = "answered.bin";
  auto t1 = client::take_ticket(client_root, path);
  std::promise<client::PullOutcome> first;
  // The lambda captures nothing, and its arguments are copied into the coroutine, so it is fine
  // for the lambda to go before the pull ends. The promise is passed by pointer and must outlive
  // the pull.
  auto run = [](client::PullTicket t, client::OpaqueAnnouncement a,
                std::promise<client::PullOutcome>* out) -> asio::awaitable<void> {
    auto op = client::pull_and_land(std::move(t), std::move(a));
    out->set_value(co_await std::move(op));
  };
  rt.spawn(run(t1, announcement(path, theirs, ChunkStore(gated)), &first));
  // Once the first look-up has begun, the pull is known to be running and is held at the gate.
  // Taking the next ticket earlier would not test a pull already under way.
  for (int i = 0; i < 1000 && !gated->entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(gated->entered) << "the peer's pull is under way";
  // A ticket that does not supersede gets the sequence already in force, so the older pull still
  // counts as the newest when it comes to land. The last check compares the two numbers.
  const auto answer = client::take_ticket(client_root, path, /*supersedes=*/false);
  gated->open = true;
  auto f1 = first.get_future();
  // The wait is bounded, so a pull that never ends fails the test instead of hanging it.
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  const auto o1 = f1.get();
  EXPECT_EQ(o1.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(o1.landing, LandingOutcome::Created);
  EXPECT_EQ(answer.sequence, t1.sequence);
}

// Both versions are fully served, so the older pull has no other reason to stay unlanded than its
// age. It is held at its first look-up, the newer one is announced, and then both run on.
TEST_F(PullPeers, TheNewestAnnouncementOfAPathWinsOverASlowerOlderPull) {
  start();
  const auto v1 = version_of_chunks(3, 5);
  const auto v2 = version_of_chunks(3, 6);
  serve(v1);
  serve(v2);
  auto gated = std::make_shared<GatedStore>(objstore::folder_store(client_root / ".tarv" / "blobs"));
  const std::string path = "race.bin";

  std::promise<client::PullOutcome> first, second;
  auto t1 = client::take_ticket(client_root, path);
  auto run = [](client::PullTicket t, client::OpaqueAnnouncement a,
                std::promise<client::PullOutcome>* out) -> asio::awaitable<void> {
    auto op = client::pull_and_land(std::move(t), std::move(a));
    out->set_value(co_await std::move(op));
  };
  // Only this pull gets the gated store; the newer one uses a plain store and is not slowed.
  rt.spawn(run(t1, announcement(path, v1, ChunkStore(gated)), &first));
  for (int i = 0; i < 1000 && !gated->entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(gated->entered) << "the older pull is under way";
  // The newer version is announced while the older pull still runs.
  auto t2 = client::take_ticket(client_root, path);
  rt.spawn(run(t2, announcement(path, v2, client_store()), &second));
  // Opened after the second ticket is taken. The other way round, the older pull could land before
  // anything superseded it.
  gated->open = true;

  auto f1 = first.get_future(), f2 = second.get_future();
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  const auto o1 = f1.get(), o2 = f2.get();
  EXPECT_EQ(o1.kind, client::PullOutcome::Kind::Superseded);
  EXPECT_EQ(o2.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(o2.landing, LandingOutcome::Created);
  EXPECT_TRUE(test::read_file(client_root / path) == std::string(v2.bytes.begin(), v2.bytes.end()));
  // The recorded manifest must match the file: a record of v1 beside the bytes of v2 would make
  // the file look edited on this device.
  EXPECT_EQ(opaque::read_chunk_manifest(client_root, path), Result<ChunkManifest>(v2.manifest));
  // Being superseded is a normal end, so it is not reported to the user as a file error.
  EXPECT_TRUE(events->payloads_of("sync-file-error").empty());
}

// A store that runs a hook on each chunk written to it: something happening on this
// device while the pull's pieces arrive.
class HookedWrites final : public objstore::ObjectStore {
 public:
  HookedWrites(std::shared_ptr<objstore::ObjectStore> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  asio::awaitable<Result<bool>> exists(std::string key) override { return inner_->exists(std::move(key)); }
  asio::awaitable<Result<Bytes>> read(std::string key) override { return inner_->read(std::move(key)); }
  asio::awaitable<Status> write(std::string key, Bytes b) override {
    // Runs before the piece is stored, while the pull still waits for this write. An empty
    // function is allowed and skipped.
    if (hook_) hook_();
    return inner_->write(std::move(key), std::move(b));
  }
  std::string describe() const override { return inner_->describe(); }

 private:
  std::shared_ptr<objstore::ObjectStore> inner_;
  std::function<void()> hook_;
};

// Called while the landing makes and removes its folders: an entry that vanishes during
// the walk ends it instead of throwing.
bool temp_files_under(const std::filesystem::path& root) {
  // With the error code, a missing root or a vanished entry stops the loop, and the answer is then
  // false. One false therefore does not prove that no temporary file exists during a pull, and the
  // hook below gathers sightings over several calls.
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind(".tarv.tmp.", 0) == 0) return true;
  return false;
}

// The file is written while its pieces arrive; whatever stops the landing, nothing of the
// write stays: no temporary file, no folder made for it, and this device's copy as it was.
TEST_F(PullPeers, AWriteBesideTheFetchLeavesNothingWhenItCannotLand) {
  start();
  struct Case {
    const char* name;
    const char* path;
    bool local_copy;           // a copy here, recorded as the version last received
    bool peer_lacks_piece;     // piece 3 of 4 is not on the peer
    bool damaged_in_store;     // piece 2 of 4 is in this store, with other bytes
    bool edit_while_fetching;  // the copy here grows while the pieces arrive
    client::PullOutcome::Kind kind;
    // Empty when the pull ended before it came to a landing.
    std::optional<LandingOutcome> landing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a piece the peer lacks", "fresh/deep/lacking.bin", false, true, false, false,
       client::PullOutcome::Kind::PiecesMissing, std::nullopt, "1 of its 4 pieces did not arrive from the peer"},
      {"a piece the peer lacks, over a copy here", "kept/lacking.bin", true, true, false, false,
       client::PullOutcome::Kind::PiecesMissing, std::nullopt, "1 of its 4 pieces did not arrive from the peer"},
      {"a damaged piece in the store", "fresh/damaged.bin", false, false, true, false,
       client::PullOutcome::Kind::Landed, LandingOutcome::Failed, "piece 2 of 4 is damaged"},
      {"this device's copy edited while the pieces arrive", "edited.bin", true, false, false, true,
       client::PullOutcome::Kind::Landed, LandingOutcome::KeptOurs, opaque::kChangedWhileArriving},
  };
  // Each case gets its own seed, 41 to 44. The cases share one client folder and one peer, so
  // reused data could already be in the store or on the peer and hide a missing piece.
  std::uint64_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so that exactly one error can be expected below.
    events = std::make_shared<workspace::RecordingEventSink>();
    const auto v = version_of_chunks(4, ++seed);
    serve(v, c.peer_lacks_piece ? 2 : SIZE_MAX);
    const auto target = client_root / c.path;
    const std::string ours = "this device's own copy";
    if (c.local_copy) {
      std::filesystem::create_directories(target.parent_path());
      test::write_file(target, ours);
      auto m = storage::chunk_file(target);
      ASSERT_TRUE(m.has_value());
      // Records the copy's manifest as the version last received. Without the record the copy
      // would be one this device has never synced, which is another case than the one meant here.
      opaque::store_chunk_manifest(LandingContext{client_root, "space-1", c.path, *m, client_store(), anti_loop, events});
    }
    const auto stamp = opaque::modified_time(target);
    bool temp_seen = false, edited = false;
    // Captures by reference, which holds because pull() blocks until the writes that call the hook
    // are done.
    std::function<void()> hook = [&] {
      temp_seen = temp_seen || temp_files_under(client_root);
      // The exchange lets the edit happen on the first stored piece and not again, so the expected
      // text ends in one " and an edit" however many pieces arrive. The stream closes at the end
      // of the block, before the pull goes on.
      if (c.edit_while_fetching && !std::exchange(edited, true)) {
        std::ofstream out(target, std::ios::app);
        out << " and an edit";
      }
    };
    auto store = ChunkStore(std::make_shared<HookedWrites>(objstore::folder_store(client_root / ".tarv" / "blobs"), hook));
    if (c.damaged_in_store) {
      // The right length with the wrong bytes, stored under the true hash. The look-up finds the
      // object, so the piece is not fetched, and the damage comes out when it is read for the
      // file.
      ASSERT_TRUE(rt.block_on(client_store().write(v.manifest[1], Bytes(v.pieces[1].size(), 7))));
    }

    const auto outcome = pull(c.path, v, store);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.landing, c.landing);
    const auto errors = events->payloads_of("sync-file-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["error"].get<std::string>(), c.error);
    EXPECT_TRUE(temp_seen) << "the file is written while its pieces arrive";
    EXPECT_FALSE(temp_files_under(client_root));
    if (c.local_copy) {
      EXPECT_EQ(test::read_file(target), c.edit_while_fetching ? ours + " and an edit" : ours);
      // The hook's own edit changes the time, so the time is compared just in the case where
      // nobody touched the copy.
      if (!c.edit_while_fetching) {
        EXPECT_EQ(opaque::modified_time(target), stamp);
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_FALSE(std::filesystem::exists(client_root / "fresh")) << "the folders made for it are gone";
    }
    // What arrived stays in the store, checked; a damaged object stays as it was.
    for (std::size_t i = 0; i < 4; ++i) {
      // Skips the piece that never came and the one stored damaged; the others must read back
      // whole, so a later pull need not fetch them again.
      if ((c.peer_lacks_piece && i == 2) || (c.damaged_in_store && i == 1)) continue;
      auto stored = rt.block_on(client_store().read(v.manifest[i]));
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(*stored == v.pieces[i]);
    }
  }
}

// The call returns nothing to wait on, so the test polls for the created event, for at most about
// 10 seconds, before it reads the file.
TEST_F(PullPeers, PullOpaqueFileRunsDetached) {
  start();
  const auto v = version_of_chunks(2, 8);
  serve(v);
  client::pull_opaque_file(rt.executor(), announcement("detached.bin", v, client_store()));
  for (int i = 0; i < 2000 && events->payloads_of("sync-file-created").empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(test::read_file(client_root / "detached.bin") == std::string(v.bytes.begin(), v.bytes.end()));
}

// ---- the same pull into an S3 bucket ----

class ScopedEnv {
 public:
  // Environment variables belong to the whole process, so code that reads them must run while this
  // object lives. The names are kept for the destructor, which unsets them.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) : vars_(std::move(vars)) {
    for (const auto& [k, v] : vars_) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : vars_) unsetenv(k.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
};

// A peer that serves one chunk and announces a manifest repeating it: the file it would
// make is refused as soon as that chunk's size is known, before a byte of it is written.
TEST_F(PullPeers, AManifestRepeatingOneServedChunkIsRefusedBeforeAByteIsWritten) {
  ScopedEnv env(std::vector<std::pair<std::string, std::string>>{{kMaxPulledFileVariable, "1048576"}});
  start();
  Version v = version_of_chunks(1, 9);
  serve(v);
  // Only the manifest grows: 2,000 entries name the one chunk that is served. With a chunk of
  // 10,000 bytes the file would take 20,000,000, far over the limit of 1,048,576.
  v.manifest.assign(2'000, v.manifest[0]);
  log::Capture capture;
  const auto outcome = pull("huge.bin", v, client_store());
  ASSERT_EQ(outcome.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(outcome.landing, LandingOutcome::Failed);
  EXPECT_FALSE(std::filesystem::exists(client_root / "huge.bin"));
  for (const auto& e : std::filesystem::directory_iterator(client_root))
    EXPECT_NE(e.path().filename().string().rfind(".tarv.tmp.", 0), 0u) << e.path();
  EXPECT_EQ(events->payloads_of("tier2-chunk-progress").size(), 1u) << "the one chunk is fetched once";
  const auto errors = events->payloads_of("sync-file-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"].get<std::string>(),
            "huge.bin would be at least " + std::to_string(2'000 * v.pieces[0].size()) +
                " bytes, more than the 1048576 bytes a file from a peer may have (TARV_MAX_PULLED_FILE_BYTES)");
}

// What the session is told of a pull that did not land, so that it can fetch the file again
// once the disk has room: only a failure is told, once, and never as more than the file
// takes (a manifest repeating one chunk must not make a disk with room look full).
TEST_F(PullPeers, APullThatDoesNotLandTellsTheLeastTheFileTakesOnce) {
  // The limit is what stops repeating.bin: its only chunk is on the peer, so no piece is missing.
  ScopedEnv env(std::vector<std::pair<std::string, std::string>>{{kMaxPulledFileVariable, "1048576"}});
  start();
  struct Case {
    std::string path;
    std::size_t chunks, skip, repeat;  // repeat: the manifest is its first chunk that many times
    bool told;
  };
  const std::vector<Case> cases{
      {"landed.bin", 4, SIZE_MAX, 0, false},
      {"lacking.bin", 4, 2, 0, true},
      {"repeating.bin", 1, SIZE_MAX, 200, true},
  };
  // Separate seeds keep landed.bin from leaving in the store the chunk that lacking.bin must miss.
  std::uint64_t seed = 40;
  for (const auto& c : cases) {
    Version v = version_of_chunks(c.chunks, ++seed);
    serve(v, c.skip);
    // The size of the distinct chunks. For repeating.bin it is one chunk, not 200, and that is the
    // most the callback may report.
    const std::uint64_t real_size = v.bytes.size();
    if (c.repeat > 0) v.manifest.assign(c.repeat, v.manifest[0]);
    std::vector<std::uint64_t> told;
    std::mutex mu;
    auto a = announcement(c.path, v, client_store());
    // Set on the announcement, which is why this test does not go through pull(). It may be called
    // on a runtime thread, hence the mutex; the captured locals outlive it because block_on waits
    // for the pull.
    a.landing_failed = [&](std::uint64_t bytes) {
      std::lock_guard lock(mu);
      told.push_back(bytes);
    };
    auto ticket = client::take_ticket(client_root, c.path);
    rt.block_on(client::pull_and_land(ticket, std::move(a)));
    EXPECT_EQ(std::filesystem::exists(client_root / c.path), !c.told) << c.path;
    ASSERT_EQ(told.size(), c.told ? 1u : 0u) << c.path;
    if (c.told) {
      EXPECT_GT(told[0], 0u) << c.path;
      EXPECT_LE(told[0], real_size) << c.path;
    }
  }
}

// A file may hold the same bytes many times over (a disk image's empty blocks): each chunk
// the store lacks is fetched once, and the file lands whole with every repeat in its place.
TEST_F(PullPeers, AChunkTheManifestRepeatsIsFetchedOnceAndLandsInEveryPlace) {
  start();
  const Version parts = version_of_chunks(3, 12);
  serve(parts);
  Version v;
  // Seven places from three chunks: chunk 0 four times, chunk 1 twice, chunk 2 once. The bytes are
  // joined in the same order, so a repeat put in the wrong place shows in the comparison.
  for (std::size_t i : {0, 1, 0, 0, 2, 1, 0}) {
    v.manifest.push_back(parts.manifest[i]);
    v.bytes.insert(v.bytes.end(), parts.pieces[i].begin(), parts.pieces[i].end());
  }
  auto store = client_store();
  // Chunk 2 is already here, which leaves chunks 0 and 1. The log line counts 2 distinct missing
  // chunks against all 7 places in the manifest.
  ASSERT_TRUE(rt.block_on(store.write(parts.manifest[2], parts.pieces[2])).has_value());
  log::Capture capture;
  const auto outcome = pull("repeats.bin", v, store);
  ASSERT_EQ(outcome.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(outcome.landing, LandingOutcome::Created);
  EXPECT_TRUE(test::read_file(client_root / "repeats.bin") == std::string(v.bytes.begin(), v.bytes.end()));
  EXPECT_EQ(events->payloads_of("tier2-chunk-progress").size(), 2u);
  const auto pulling = capture.with_op("tier2_pulling");
  ASSERT_EQ(pulling.size(), 1u);
  EXPECT_EQ(pulling[0].message, "[Tier2] Pulling 2 missing chunks for repeats.bin (out of 7 total)");
}

// Given both to the S3 peer and to the client's settings; signatures verify only while the two
// agree.
constexpr const char* kAccess = "tarv-test-access";
constexpr const char* kSecret = "tarv-test-secret-Hq3Xw9";

TEST_F(PullPeers, TheSamePullIntoAnS3BucketWithEverySignatureChecked) {
  tarv::test::S3Peer s3("tarv-chunks", kAccess, kSecret, dir.path() / "s3");
  start();
  const auto v = version_of_chunks(10, 9);
  serve(v);
  // Only this device's store is S3; the peer's server keeps its folder (it builds its own
  // store per connection, after the variables are gone).
  std::optional<ChunkStore> store;
  {
    // The variables are needed just while the store is built, and the optional carries the store
    // out of their scope. The endpoint ends in a slash here and has none in the next test, so both
    // forms are used.
    ScopedEnv env({{"STORAGE_MODE", "s3"},
                   {"S3_ENDPOINT", s3.endpoint() + "/"},
                   {"S3_BUCKET", "tarv-chunks"},
                   {"S3_ACCESS_KEY", kAccess},
                   {"S3_SECRET_KEY", kSecret}});
    auto built = storage::operator_from_env(client_root);
    ASSERT_TRUE(built.has_value()) << built.error();
    store = *built;
  }
  // Six of the ten chunks are put in the bucket beforehand, which leaves 3, 5, 7 and 9 to fetch.
  // These six writes are part of the request count below.
  for (std::size_t i : {0, 1, 2, 4, 6, 8}) ASSERT_TRUE(rt.block_on(store->write(v.manifest[i], v.pieces[i])).has_value());
  const auto outcome = pull("s3/file.bin", v, *store);
  ASSERT_EQ(outcome.kind, client::PullOutcome::Kind::Landed);
  EXPECT_EQ(outcome.landing, LandingOutcome::Created);
  EXPECT_TRUE(test::read_file(client_root / "s3" / "file.bin") == std::string(v.bytes.begin(), v.bytes.end()));
  const auto progress = events->payloads_of("tier2-chunk-progress");
  EXPECT_EQ(progress.size(), 4u);
  EXPECT_FALSE(std::filesystem::exists(client_root / ".tarv" / "blobs")) << "no chunk went to the folder";
  const auto stats = s3.finish();
  // 6 puts, 10 look-ups, 4 fetched puts, and 6 reads while assembling: the fetched
  // pieces are written from the bytes that were checked as they arrived.
  EXPECT_EQ(stats.requests, 26);
  EXPECT_EQ(stats.verified, stats.requests);
  EXPECT_EQ(stats.refused, 0);
}

TEST_F(PullPeers, AWrongS3SecretIsRefusedAndNeverShown) {
  tarv::test::S3Peer s3("tarv-chunks", kAccess, kSecret, dir.path() / "s3");
  start();
  const auto v = version_of_chunks(2, 10);
  serve(v);
  const std::string wrong = "not-the-secret-Lp0Zk4";
  std::optional<ChunkStore> store;
  {
    ScopedEnv env({{"STORAGE_MODE", "s3"},
                   {"S3_ENDPOINT", s3.endpoint()},
                   {"S3_BUCKET", "tarv-chunks"},
                   {"S3_ACCESS_KEY", kAccess},
                   {"S3_SECRET_KEY", wrong}});
    // Building the store succeeds even with the wrong secret; the refusals come with the pull's
    // requests.
    store = *storage::operator_from_env(client_root);
  }
  log::Capture capture;
  const auto outcome = pull("refused.bin", v, *store);
  // The peer has both chunks, but neither can be written to the bucket. A chunk that cannot be
  // stored counts as missing, so no file is made.
  EXPECT_EQ(outcome.kind, client::PullOutcome::Kind::PiecesMissing);
  EXPECT_FALSE(std::filesystem::exists(client_root / "refused.bin"));
  const auto failed = capture.with_op("tier2_fetch_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].message.find(" write failed: "), std::string::npos) << failed[0].message;
  EXPECT_NE(failed[0].message.find("SignatureDoesNotMatch"), std::string::npos) << failed[0].message;
  // The secret is searched for in log messages, log fields and event payloads, since an error text
  // passed along could carry it into any of them.
  for (const auto& r : capture.records()) {
    EXPECT_EQ(r.message.find(wrong), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find(wrong), std::string::npos);
  }
  for (const auto& e : events->events()) EXPECT_EQ(e.payload.dump().find(wrong), std::string::npos) << e.name;
  const auto stats = s3.finish();
  EXPECT_EQ(stats.verified, 0);
  // Every request that reached the bucket was turned away, not just the writes named in the log.
  EXPECT_EQ(stats.refused, stats.requests);
}

}  // namespace
}  // namespace tarv::sync::tier2
