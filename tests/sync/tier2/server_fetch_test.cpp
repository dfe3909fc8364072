// The chunk server and the chunk fetch over loopback QUIC, byte for byte.
#include "sync/tier2/client.h"
#include "sync/tier2/server.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "sync/tier2/held_chunks.h"
#include "workspace/chunk_manifest.h"
#include "sync/tier2/tier2_peers.h"

namespace tarv::sync::tier2 {
namespace {

using namespace std::chrono_literals;
using test_peers::Peers;

// Runs the chunk server and the chunk client against each other over loopback QUIC and compares
// bytes, error texts and log entries exactly. The server tests talk through exchange(), which
// opens one raw stream per request; the client tests go through fetch(), which dials a new
// connection and runs client::fetch_chunk. Both need start() first, since that is what accepts
// connections. The last test starts a responder that writes prepared bytes in place of the real
// server. Server-side log entries may arrive after the client has its answer, so some tests poll
// for them for a bounded time.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One raw exchange: writes `request`, then reads everything the server sends.
asio::awaitable<Result<Bytes>> exchange(quic::Connection conn, Bytes request) {
  auto open = conn.open_bi();
  auto s = co_await std::move(open);
  if (!s) co_return fail(s.error());
  auto w = s->send.write_all(request);
  if (auto r = co_await std::move(w); !r) co_return fail(r.error());
  auto f = s->send.finish();
  co_await std::move(f);
  // The read is capped at 1 MiB, so this helper suits small chunks only. The timeout wraps the
  // read's own result: an empty outer value means 10 s passed, while a failed read comes back
  // inside it and is returned as it is.
  auto read = async::with_timeout(s->recv.read_to_end(1 << 20), 10s);
  auto got = co_await std::move(read);
  if (!got) co_return fail("no answer within 10 s");
  co_return std::move(*got);
}

// The announced length and the bytes that follow are independent, so a request can contradict
// itself: (32, 10) gives 14 bytes that announce 32 and carry 10. The filler 0xab is overwritten in
// the first four bytes only.
Bytes request_with_length(std::uint32_t length, std::size_t body) {
  Bytes out(4 + body, 0xab);
  protocol::put_u32(out.data(), length);
  return out;
}

using ServerPeers = Peers;

TEST_F(ServerPeers, AnswersFoundAndMissingChunksExactly) {
  start();
  const Bytes chunk = bytes_of("the bytes of one chunk");
  const Hash h = serve_chunk(chunk);
  auto conn = dial();
  auto found = rt.block_on(exchange(conn, protocol::encode_chunk_request(h)));
  ASSERT_TRUE(found.has_value()) << found.error();
  // An answer is a status byte, a four-byte length with the highest byte first, then the payload.
  // The chunk has 22 bytes, so the header is 0, 0, 0, 0, 22; writing the length as a single byte
  // works only for chunks under 256 bytes.
  Bytes expected = {0, 0, 0, 0, static_cast<std::uint8_t>(chunk.size())};
  expected.insert(expected.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(*found, expected);

  // Asked on the same connection but on a new stream. A hash that was never stored still gets a
  // full five-byte header, status 1 and length 0, so a client can tell "missing" from a stream
  // that ended without an answer.
  auto missing = rt.block_on(exchange(conn, protocol::encode_chunk_request(hash::blake3(bytes_of("absent")))));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  EXPECT_EQ(*missing, (Bytes{1, 0, 0, 0, 0}));
}

TEST_F(ServerPeers, AWrongRequestLengthStopsOnlyItsStream) {
  start();
  log::Capture capture;
  const Bytes chunk = bytes_of("still served");
  const Hash h = serve_chunk(chunk);
  auto conn = dial();
  // The two lengths next to the valid 32, so that both a "too short" and a "too long" check are
  // needed to pass.
  for (std::uint32_t length : {31u, 33u}) {
    SCOPED_TRACE(length);
    // The coroutine takes its values as parameters, which are copied into its frame; captures
    // would stay in the closure object and not be kept alive by the coroutine.
    rt.block_on([](quic::Connection c, std::uint32_t len, Hash good) -> asio::awaitable<void> {
      auto open_bad = c.open_bi();
      auto bad = co_await std::move(open_bad);
      // EXPECT with an explicit co_return, because the ASSERT macros use a plain return, which a
      // coroutine may not contain.
      EXPECT_TRUE(bad.has_value());
      if (!bad) co_return;
      // Only the four length bytes are sent and the stream stays open, so the server has to refuse
      // on the length alone, without waiting for a hash.
      auto w = bad->send.write_all(request_with_length(len, 0));
      EXPECT_TRUE(co_await std::move(w));
      // The server answers nothing on it: the stream ends before any byte.
      auto read = async::with_timeout(bad->recv.read_to_end(100), 10s);
      auto got = co_await std::move(read);
      EXPECT_TRUE(got.has_value());
      if (got) {
        EXPECT_EQ(*got, Result<Bytes>(Bytes{}));
      }
      // ... and it told this side to stop sending, with code 1 (bounded wait).
      std::string why;
      // A write can still succeed until the server's stop signal arrives, so small writes are
      // repeated, up to 300 times with 10 ms between them, until one fails with an error that
      // mentions a code.
      for (int i = 0; i < 300 && why.find("code") == std::string::npos; ++i) {
        auto more = bad->send.write_all(Bytes(32, 0));
        if (auto r = co_await std::move(more); !r) why = r.error();
        auto nap = async::sleep_for(10ms);
        co_await std::move(nap);
      }
      EXPECT_EQ(why, "peer stopped reading the stream (code 1)");
      // Another stream of the same connection is served as ever.
      auto ok = exchange(c, protocol::encode_chunk_request(good));
      auto answer = co_await std::move(ok);
      // Five header bytes plus the 12 bytes of "still served", with status 0.
      EXPECT_TRUE(answer.has_value() && answer->size() == 5 + 12 && (*answer)[0] == 0);
    }(conn, length, h));
  }
  EXPECT_EQ(capture.with_op("tier2_protocol_violation").size(), 2u);
  const auto lines = capture.with_op("tier2_protocol_violation");
  // EXPECT does not end the test on a wrong count, so the size is checked again before the entries
  // are indexed.
  if (lines.size() == 2) {
    EXPECT_EQ(lines[0].message, "[Tier2] Protocol violation: ChunkRequest length=31, expected 32");
    EXPECT_EQ(lines[1].message, "[Tier2] Protocol violation: ChunkRequest length=33, expected 32");
  }
}

TEST_F(ServerPeers, AShortRequestIsLoggedAndGetsNoAnswer) {
  start();
  log::Capture capture;
  auto conn = dial();
  // The request announces 32 bytes of hash and carries 10; exchange() then finishes the stream, so
  // the server's read of the hash ends early. The length itself is valid, hence a request error
  // and not a protocol violation.
  auto got = rt.block_on(exchange(conn, request_with_length(32, 10)));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->empty());
  // The request task logs once it has read what there was; bounded wait.
  for (int i = 0; i < 200 && !capture.has_op("tier2_request_error"); ++i) std::this_thread::sleep_for(10ms);
  const auto errors = capture.with_op("tier2_request_error");
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 is a "starts with" test; the text after the prefix comes from the failed
  // read and is left open.
  EXPECT_EQ(errors[0].message.rfind("[Tier2] chunk request error: read hash: ", 0), 0u) << errors[0].message;
}

// Trust is device-wide: a device paired for another space is trusted here too, yet none of
// this space's chunks reach it.
TEST_F(ServerPeers, RefusesPeersThatAreNotTrustedDisconnectedOrNotMembers) {
  // `member` counts only together with `trusted`, as an untrusted peer is never entered in the
  // sets at all. A disconnected peer is expected under the same log entry as an untrusted one,
  // even though it is both trusted and a member.
  struct Case {
    const char* name;
    bool trusted, member, disconnected;
    const char* op;
    const char* message;
  };
  const Case cases[] = {
      {"not trusted", false, false, false, "tier2_refused_untrusted",
       "[Tier2] refusing a chunk connection from a peer that is not trusted"},
      {"trusted but disconnected", true, true, true, "tier2_refused_untrusted",
       "[Tier2] refusing a chunk connection from a peer that is not trusted"},
      {"trusted for another space only", true, false, false, "tier2_refused_not_member",
       "[Tier2] refusing a chunk connection from a peer that is not a member of this space"},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the count of one refusal below covers this case alone.
    log::Capture capture;
    // Each case binds an endpoint with a newly generated key and so a new id; what an earlier case
    // put into the shared sets cannot affect it. The lookup lets it find the server by id.
    auto other = test_peers::bind(test_peers::loopback_config(lookup));
    if (c.trusted) sets->trust(other.id().to_string(), c.member);
    if (c.disconnected) sets->disconnect(other.id().to_string());
    // The chunk is stored and offered, so a refusal cannot be mistaken for a missing chunk: that
    // answer would be five bytes, and the check below accepts none.
    const Hash h = serve_chunk(bytes_of("private"));
    // The connection may be let go before the dial completes, or its stream gets nothing.
    try {
      auto conn = dial_from(other);
      auto got = rt.block_on(exchange(conn, protocol::encode_chunk_request(h)));
      EXPECT_TRUE(!got.has_value() || got->empty()) << "no byte of the chunk reaches a refused peer";
    } catch (const std::runtime_error&) {
    }
    for (int i = 0; i < 200 && !capture.has_op(c.op); ++i) std::this_thread::sleep_for(10ms);
    const auto refused = capture.with_op(c.op);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message, c.message);
    EXPECT_EQ(refused[0].field("peer"), other.id().to_string());
    EXPECT_FALSE(capture.has_op("tier2_server_started"));
    other.close();
  }
}

// One chunk store may serve several spaces (an absolute LOCAL_BLOB_PATH, one S3 bucket): a
// member of this space, asking its server by hash, gets this space's chunks (those its
// records name and those it offered, a record written while connected included) and none
// of another space's, though the store holds them.
TEST_F(ServerPeers, AChunkOfAnotherSpaceInASharedStoreIsNotServed) {
  const std::filesystem::path shared = dir.path() / "shared-blobs", other_root = dir.path() / "other";
  // The fixture's constructor clears this variable, so it has to be set in the test body, and
  // before start() lets the server take connections.
  setenv("LOCAL_BLOB_PATH", shared.c_str(), 1);
  // Clears the variable on every way out, including a failed ASSERT, which returns early;
  // otherwise later tests in this process would use the shared folder.
  struct Unset {
    ~Unset() { unsetenv("LOCAL_BLOB_PATH"); }
  } unset;
  auto store = objstore::folder_store(shared);
  // Writes to the store only. Whether a chunk belongs to a space is set separately, by a manifest
  // record or by held_chunks::offered.
  const auto put = [&](std::string_view text) {
    const Bytes bytes = bytes_of(text);
    const Hash h = hash::blake3(bytes);
    EXPECT_TRUE(rt.block_on(store->write(hash::hex(h), bytes)).has_value());
    return h;
  };
  const Hash recorded = put("a chunk this space's record names");
  const Hash offered = put("a chunk of a version this space offered");
  const Hash theirs = put("a chunk of another space");
  const Hash later = put("a chunk recorded while connected");
  ASSERT_TRUE(workspace::chunk_manifest::write(server_root, "big/file.bin", {recorded}));
  held_chunks::offered(server_root, std::span(&offered, 1));
  // The foreign chunk is both offered and recorded, but under the other root, so the test shows
  // that both sources are kept apart by space.
  held_chunks::offered(other_root, std::span(&theirs, 1));
  std::filesystem::create_directories(other_root);
  ASSERT_TRUE(workspace::chunk_manifest::write(other_root, "their.bin", {theirs}));
  start();
  log::Capture capture;
  auto conn = dial();
  // A failed exchange is reported and returned as empty bytes; `.at(0)` then throws and fails the
  // test, where `[0]` would read past the end.
  const auto ask = [&](const Hash& h) {
    auto got = rt.block_on(exchange(conn, protocol::encode_chunk_request(h)));
    EXPECT_TRUE(got.has_value()) << got.error();
    return got.value_or(Bytes{});
  };
  EXPECT_EQ(ask(recorded).at(0), kStatusFound);
  EXPECT_EQ(ask(offered).at(0), kStatusFound);
  // The peer sees the same answer as for a chunk that does not exist, so it cannot learn that the
  // store holds it. Only the server's log tells the two apart.
  EXPECT_EQ(ask(theirs), (Bytes{1, 0, 0, 0, 0}));
  EXPECT_EQ(ask(later), (Bytes{1, 0, 0, 0, 0}));
  // The new record names `later` while the connection is open. The next request on that same
  // connection must find it, so the set of servable chunks may not be fixed at connect time.
  ASSERT_TRUE(workspace::chunk_manifest::write(server_root, "big/file.bin", {recorded, later}));
  EXPECT_EQ(ask(later).at(0), kStatusFound);
  const auto refused = capture.with_op("tier2_chunk_not_held");
  // One refusal for `theirs` and one for the first request for `later`; the second request for
  // `later` is served and adds none.
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].message, "[Tier2] chunk " + hash_hex(theirs) + " is not a chunk of this space, so it is not served");
  EXPECT_EQ(refused[0].field("peer"), client.id().to_string());
}

// ---- fetch_chunk ----

struct FetchResult {
  Result<Hash> result;
  std::vector<json::Json> progress;
};

// Every call has its own connection, counters and event sink, so progress starts from zero each
// time. `total` only feeds the reported chunks_total.
FetchResult fetch(Peers& p, const Hash& h, std::uint64_t total = 1) {
  auto events = std::make_shared<workspace::RecordingEventSink>();
  auto counters = std::make_shared<client::FetchCounters>();
  auto conn = p.dial();
  auto r = p.rt.block_on(client::fetch_chunk(conn, h, p.client_store(), counters, total, "f.bin", events));
  return {r, events->payloads_of("tier2-chunk-progress")};
}

TEST_F(ServerPeers, FetchStoresAVerifiedChunkAndReportsProgress) {
  start();
  const Bytes chunk = bytes_of("fetched and verified");
  const Hash h = serve_chunk(chunk);
  auto got = fetch(*this, h, 7);
  ASSERT_TRUE(got.result.has_value()) << got.result.error();
  EXPECT_EQ(*got.result, h);
  EXPECT_EQ(test::read_file(client_root / ".tarv" / "blobs" / hash::hex(h)), "fetched and verified");
  ASSERT_EQ(got.progress.size(), 1u);
  // The payload "fetched and verified" is 20 bytes long, and the 7 is the total passed to fetch()
  // above.
  EXPECT_EQ(got.progress[0].dump(),
            R"({"relative_path":"f.bin","chunks_received":1,"chunks_total":7,"bytes_received":20})");

  auto missing = fetch(*this, hash::blake3(bytes_of("nowhere")));
  ASSERT_FALSE(missing.result.has_value());
  EXPECT_EQ(missing.result.error(), "NOT_FOUND");
  EXPECT_TRUE(missing.progress.empty());
}

TEST_F(ServerPeers, FetchRefusesAChunkWhoseHashDiffers) {
  start();
  const Hash claimed = hash::blake3(bytes_of("what was asked for"));
  // Stored and offered under a hash that is not its own, so the server finds the claimed key and
  // sends the wrong bytes; only the client's own hashing can notice.
  serve_chunk(bytes_of("something else"), claimed);
  auto got = fetch(*this, claimed);
  ASSERT_FALSE(got.result.has_value());
  EXPECT_EQ(got.result.error(), "Hash mismatch: expected " + hash::hex(claimed) + ", got " +
                                    hash::hex(hash::blake3(bytes_of("something else"))));
  // A rejected chunk must leave no file under the claimed name, or a later lookup by hash would
  // find wrong content.
  EXPECT_FALSE(std::filesystem::exists(client_root / ".tarv" / "blobs" / hash::hex(claimed)));
  EXPECT_TRUE(got.progress.empty());
}

// `length` is written as given and not taken from the payload, so a header can announce far more
// than follows.
Bytes response(std::uint8_t status, std::uint32_t length, const Bytes& payload = {}) {
  Bytes out(5);
  out[0] = status;
  protocol::put_u32(out.data() + 1, length);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST_F(ServerPeers, FetchReadsResponsesByTheirStatusAndLength) {
  const Bytes good = bytes_of("good payload");
  const Hash good_hash = hash::blake3(good);
  const Hash empty_hash = hash::blake3(Bytes{});
  // The crafted peer answers by which hash was asked for.
  std::map<Hash, Bytes> answers;
  const Hash over = hash::blake3(bytes_of("over")), over_nf = hash::blake3(bytes_of("over-nf")),
             nf_payload = hash::blake3(bytes_of("nf")), zero_wrong = hash::blake3(bytes_of("zero"));
  // Header only: 16 MiB + 1 is announced and nothing follows, so the client has to refuse on the
  // length before it reads a payload. The next line does the same with status 1, which shows that
  // the length is checked ahead of the status.
  answers[over] = response(0, MAX_CHUNK_BYTES + 1);
  answers[over_nf] = response(1, MAX_CHUNK_BYTES + 1);
  answers[nf_payload] = response(1, 4, bytes_of("abcd"));
  answers[good_hash] = response(2, static_cast<std::uint32_t>(good.size()), good);
  answers[empty_hash] = response(0, 0);
  // Zero length does not excuse the hash check: empty bytes are right for the hash of nothing and
  // wrong for this one.
  answers[zero_wrong] = response(0, 0);
  // Exactly the limit passes the length check (and status 1 then reads no payload).
  const Hash at_limit = hash::blake3(bytes_of("at the limit"));
  answers[at_limit] = response(1, MAX_CHUNK_BYTES);
  // The map is copied into the responder here, so all answers must be entered before this call. A
  // hash without an entry gets no bytes, just the end of the stream.
  start([answers](const Hash& h) {
    auto it = answers.find(h);
    return it == answers.end() ? Bytes{} : it->second;
  });
  // An empty `error` means the fetch must succeed and store its chunk, except for the "no answer
  // at all" case, which the loop handles by name.
  struct Case {
    const char* name;
    Hash hash;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"16 MiB + 1 with status 0", over, "Protocol violation: response exceeds 16 MB"},
      {"16 MiB + 1 with status 1", over_nf, "Protocol violation: response exceeds 16 MB"},
      {"status 1 with a payload", nf_payload, "NOT_FOUND"},
      {"status 2 counts as found", good_hash, std::nullopt},
      {"a length of exactly 16 MiB is within the limit", at_limit, "NOT_FOUND"},
      {"an empty payload for the empty hash", empty_hash, std::nullopt},
      {"an empty payload for another hash", zero_wrong,
       "Hash mismatch: expected " + hash::hex(zero_wrong) + ", got " + hash::hex(empty_hash)},
      {"no answer at all", hash::blake3(bytes_of("silence")), std::nullopt /* checked below */},
  };
  // One capture spans all cases, so the count at the end also shows that no case but the two
  // oversized ones logs a violation.
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetch(*this, c.hash);
    if (std::string(c.name) == "no answer at all") {
      ASSERT_FALSE(got.result.has_value());
      // The stream ends before the status byte, so the error comes from the first read; just its
      // prefix is compared.
      EXPECT_EQ(got.result.error().rfind("read status: ", 0), 0u) << got.result.error();
      continue;
    }
    if (c.error) {
      ASSERT_FALSE(got.result.has_value());
      EXPECT_EQ(got.result.error(), *c.error);
      EXPECT_FALSE(std::filesystem::exists(client_root / ".tarv" / "blobs" / hash::hex(c.hash)));
    } else {
      ASSERT_TRUE(got.result.has_value()) << got.result.error();
      EXPECT_TRUE(std::filesystem::exists(client_root / ".tarv" / "blobs" / hash::hex(c.hash)));
    }
  }
  const auto violations = capture.with_op("tier2_protocol_violation");
  ASSERT_EQ(violations.size(), 2u);
  // 16 MiB is 16777216 bytes, so the first length over the limit is 16777217.
  EXPECT_EQ(violations[0].message, "[Tier2] Protocol violation: ChunkResponse length=16777217, max=16MB");
}

}  // namespace
}  // namespace tarv::sync::tier2
