// The endpoint over real UDP sockets on 127.0.0.1 (ephemeral ports), two endpoints in one
// process, each with its own network thread.
#include "platform/quic/endpoint.h"

#include "platform/async/runtime.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <future>
#include <chrono>
#include <random>
#include <thread>

namespace tarv::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kSync = "/tarv-sync/1";
constexpr const char* kProbe = "/tarv-probe/1";
constexpr const char* kTier2 = "tarv/tier2/1";

// The caller's side: an io_context on a thread of its own, as a runtime would be.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
    asio::co_spawn(io_, body(), asio::use_future).get();
    return std::move(*out);
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Nullopt when `op` did not finish within `d`; the operation is cancelled then.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

EndpointConfig config_with(std::vector<std::string> alpns) {
  EndpointConfig c(SecretKey::generate(), std::move(alpns));
  c.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  return c;
}

// In the 1,452-byte datagrams of network paths throughout, with the socket's system calls made
// through `calls` when given.
EndpointConfig datagram_config(std::shared_ptr<UdpSystemCalls> calls = nullptr) {
  auto c = config_with({kSync});
  c.loopback_udp_payload = 0;
  if (calls) c.udp_calls = std::move(calls);
  return c;
}

Endpoint bind(EndpointConfig config) {
  auto ep = Endpoint::bind(std::move(config));
  if (!ep) throw std::runtime_error(ep.error());
  return std::move(*ep);
}

Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Dials `target`, sends `up` on one stream and `down` back on it, and checks that each side read
// the bytes sent; every read gets `read_limit`. Throws when no connection or stream comes.
asio::awaitable<void> exchange_both_ways(Endpoint& client, Endpoint& server, EndpointAddr target, const Bytes& up,
                                         const Bytes& down, std::chrono::milliseconds read_limit) {
  auto dialled = co_await within(client.connect(std::move(target), kSync), 10s);
  if (!dialled || !*dialled) throw std::runtime_error("no connection");
  auto accepted = co_await within(server.accept(), 5s);
  if (!accepted || !*accepted) throw std::runtime_error("nothing accepted");
  auto out = co_await (*dialled)->open_bi();
  EXPECT_TRUE(out);
  auto writer = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await out->send.write_all(up));
    EXPECT_TRUE(co_await out->send.finish());
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
  auto in = co_await within((**accepted).accept_bi(), 10s);
  if (!in || !*in) throw std::runtime_error("no stream accepted");
  auto got = co_await within((*in)->recv.read_to_end(up.size()), read_limit);
  EXPECT_TRUE(got && *got && **got == up) << "client to server";
  EXPECT_TRUE(co_await (*in)->send.write_all(down));
  EXPECT_TRUE(co_await (*in)->send.finish());
  auto back = co_await within(out->recv.read_to_end(down.size()), read_limit);
  EXPECT_TRUE(back && *back && **back == down) << "server to client";
}

struct QuicPair : ::testing::Test {
  static EndpointConfig with_lookup(std::shared_ptr<AddressLookup> lookup) {
    auto c = config_with({kSync, kProbe, kTier2});
    c.address_lookup = std::move(lookup);
    return c;
  }
  Loop loop;
  std::shared_ptr<StaticAddressLookup> lookup = std::make_shared<StaticAddressLookup>();
  Endpoint server = bind(config_with({kSync, kProbe, kTier2}));
  Endpoint client = bind(with_lookup(lookup));

  // A connection from the client and the server's end of it.
  std::pair<Connection, Connection> connect(const char* alpn = kSync) {
    return loop.run([&]() -> asio::awaitable<std::pair<Connection, Connection>> {
      auto dialled = co_await client.connect(server.addr(), alpn);
      if (!dialled) throw std::runtime_error(dialled.error());
      auto accepted = co_await within(server.accept(), 5s);
      if (!accepted || !*accepted) throw std::runtime_error("nothing accepted");
      co_return std::pair{std::move(*dialled), std::move(**accepted)};
    }());
  }
};

TEST_F(QuicPair, DialsByIdThroughTheLookupAndRoutesByProtocol) {
  lookup->add(server.addr());
  for (const char* alpn : {kSync, kProbe, kTier2}) {
    auto [dialled, accepted] = loop.run([&]() -> asio::awaitable<std::pair<Connection, Connection>> {
      auto d = co_await client.connect(server.id(), alpn);
      if (!d) throw std::runtime_error(d.error());
      auto a = co_await within(server.accept(), 5s);
      if (!a || !*a) throw std::runtime_error("nothing accepted");
      co_return std::pair{std::move(*d), std::move(**a)};
    }());
    EXPECT_EQ(dialled.alpn(), alpn);
    EXPECT_EQ(accepted.alpn(), alpn);
    EXPECT_EQ(dialled.remote_id(), server.id());
    EXPECT_EQ(accepted.remote_id(), client.id()) << "the acceptor learns the dialler's key";
  }
}

TEST_F(QuicPair, DialWithoutAKnownAddressFails) {
  auto r = loop.run(client.connect(SecretKey::generate().public_key(), kSync));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no address is known"), std::string::npos) << r.error();
}

TEST_F(QuicPair, MovesDataBothWaysOnBidirectionalStreams) {
  auto [dialled, accepted] = connect();
  const Bytes reply = pattern(3 << 20, 7);
  loop.run([&]() -> asio::awaitable<void> {
    auto out = co_await dialled.open_bi();
    EXPECT_TRUE(out);
    EXPECT_TRUE(co_await out->send.write_all(text("hello")));
    EXPECT_TRUE(co_await out->send.write_all(text(" world")));
    EXPECT_TRUE(co_await out->send.finish());

    auto in = co_await accepted.accept_bi();
    EXPECT_TRUE(in);
    auto head = co_await in->recv.read_exact(5);
    EXPECT_EQ(head.value(), text("hello"));
    auto rest = co_await in->recv.read_to_end(100);
    EXPECT_EQ(rest.value(), text(" world"));
    EXPECT_TRUE(co_await in->send.write_all(reply));
    EXPECT_TRUE(co_await in->send.finish());

    auto back = co_await out->recv.read_to_end(reply.size());
    EXPECT_TRUE(back);
    EXPECT_TRUE(*back == reply);
  }());
}

TEST_F(QuicPair, CarriesOneMessageLargerThanTheFlowControlWindow) {
  auto [dialled, accepted] = connect();
  const Bytes big = pattern(24 << 20, 11);
  loop.run([&]() -> asio::awaitable<void> {
    auto out = co_await dialled.open_bi();
    // The reader waits for the whole message while the writer is still blocked on flow
    // control, so the window must widen as bytes arrive, not only as a read completes.
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await out->send.write_all(big));
      EXPECT_TRUE(co_await out->send.finish());
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
    auto in = co_await accepted.accept_bi();
    EXPECT_TRUE(in);
    auto got = co_await in->recv.read_exact(big.size());
    EXPECT_TRUE(got);
    EXPECT_TRUE(*got == big);
    auto end = co_await in->recv.read_some(10);
    EXPECT_TRUE(end && end->empty()) << "the stream ends after the message";
  }());
}

TEST_F(QuicPair, AWriterWaitsWhileThePeerDoesNotRead) {
  auto [dialled, accepted] = connect();
  const Bytes body = pattern(32 << 20, 5);  // twice the peer's initial stream and connection windows
  loop.run([&]() -> asio::awaitable<void> {
    auto out = co_await dialled.open_uni();
    std::atomic<bool> written{false};
    auto writer = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await out->write_all(body));
      EXPECT_TRUE(co_await out->finish());
      written = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(written) << "flow control holds the writer back";

    auto in = co_await accepted.accept_uni();
    auto got = co_await in->read_to_end(body.size());
    EXPECT_TRUE(got && *got == body);
    EXPECT_TRUE(written);
  }());
}

TEST_F(QuicPair, UnidirectionalStreamsAndTheReadLimit) {
  auto [dialled, accepted] = connect(kProbe);
  loop.run([&]() -> asio::awaitable<void> {
    auto small = co_await dialled.open_uni();
    EXPECT_TRUE(co_await small->write_all(Bytes(512, 'a')));
    EXPECT_TRUE(co_await small->finish());
    auto large = co_await dialled.open_uni();
    EXPECT_TRUE(co_await large->write_all(Bytes(513, 'b')));
    EXPECT_TRUE(co_await large->finish());

    auto first = co_await accepted.accept_uni();
    auto got = co_await first->read_to_end(512);
    EXPECT_EQ(got.value(), Bytes(512, 'a'));
    auto second = co_await accepted.accept_uni();
    auto refused = co_await second->read_to_end(512);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_NE(refused.error().find("longer than 512 bytes"), std::string::npos) << refused.error();
    }
  }());
}

TEST_F(QuicPair, ReadExactFailsWhenTheStreamEndsEarly) {
  auto [dialled, accepted] = connect();
  loop.run([&]() -> asio::awaitable<void> {
    auto out = co_await dialled.open_bi();
    EXPECT_TRUE(co_await out->send.write_all(text("abc")));
    EXPECT_TRUE(co_await out->send.finish());
    auto in = co_await accepted.accept_bi();
    auto r = co_await in->recv.read_exact(4);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_NE(r.error().find("ended after 3 of 4 bytes"), std::string::npos) << r.error();
    }
  }());
}

// A small exact read takes ahead what already arrived, and small writes leave without
// waiting for the network thread: whatever the mix of reads that follows, the bytes come in
// the order written, each once, and the errors count every byte the reader had.
TEST_F(QuicPair, SmallWritesAndReadsAheadKeepTheStreamWhole) {
  const Bytes body = pattern(200'000, 9);
  Bytes all = text("abcdef");
  all.insert(all.end(), body.begin(), body.end());
  all.insert(all.end(), {'x', 'y', 'z'});
  enum class Op { Exact, Some, ToEnd, Stop };
  struct Step {
    Op op;
    std::size_t n;
    bool fails = false;
    std::string error;  // a part of the failure's text, when it is certain
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::size_t total = all.size();
  const std::vector<Case> cases = {
      {"exact pieces, then to the end", {{Op::Exact, 1}, {Op::Exact, 4}, {Op::Exact, 100'000}, {Op::ToEnd, total}}},
      {"some after a small exact read", {{Op::Exact, 2}, {Op::Some, 3}, {Op::Some, 1 << 20}, {Op::ToEnd, total}}},
      {"exact past the end counts the bytes read ahead",
       {{Op::Exact, 1},
        {Op::Exact, total, true, "ended after " + std::to_string(total - 1) + " of " + std::to_string(total) + " bytes"}}},
      {"to the end past its limit", {{Op::Exact, 4}, {Op::ToEnd, 1000, true, "longer than 1000 bytes"}}},
      {"nothing read ahead after a stop", {{Op::Exact, 1}, {Op::Stop, 0}, {Op::Exact, 1, true}}},
  };
  auto [dialled, accepted] = connect(kTier2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loop.run([&]() -> asio::awaitable<void> {
      auto out = co_await dialled.open_bi();
      EXPECT_TRUE(co_await out->send.write_all(text("ab")));
      EXPECT_TRUE(co_await out->send.write_all(text("cdef")));
      EXPECT_TRUE(co_await out->send.write_all(body));
      EXPECT_TRUE(co_await out->send.write_all(text("xyz")));
      EXPECT_TRUE(co_await out->send.finish());
      auto late = co_await out->send.write_all(text("late"));
      EXPECT_FALSE(late) << "a write after the end fails";

      auto in = co_await within(accepted.accept_bi(), 5s);
      EXPECT_TRUE(in && *in);
      if (!in || !*in) co_return;
      auto& recv = (*in)->recv;
      // Before reading, so that the first small read finds the whole stream there.
      asio::steady_timer settle(co_await asio::this_coro::executor, 50ms);
      co_await settle.async_wait(asio::use_awaitable);
      Bytes got;
      for (const auto& step : c.steps) {
        if (step.op == Op::Stop) {
          recv.stop(1);
          continue;
        }
        auto read = step.op == Op::Exact  ? recv.read_exact(step.n)
                    : step.op == Op::Some ? recv.read_some(step.n)
                                          : recv.read_to_end(step.n);
        Result<Bytes> r = co_await std::move(read);
        if (step.fails) {
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_NE(r.error().find(step.error), std::string::npos) << r.error();
          }
          co_return;
        }
        EXPECT_TRUE(r) << r.error();
        if (!r) co_return;
        if (step.op == Op::Exact) {
          EXPECT_EQ(r->size(), step.n);
        } else if (step.op == Op::Some) {
          EXPECT_TRUE(!r->empty() && r->size() <= step.n);
        }
        got.insert(got.end(), r->begin(), r->end());
      }
      EXPECT_TRUE(got == all) << got.size() << " of " << all.size() << " bytes, in order";
    }());
  }
}

// Each wave's bytes arrive before they are read, so they wait in the streams' buffers, and
// later waves take over the buffers the earlier ones emptied: whatever was in a buffer
// before must not show through, whatever its size.
TEST_F(QuicPair, StreamsTakingOverEmptiedBuffersGiveOnlyTheirOwnBytes) {
  auto [dialled, accepted] = connect(kTier2);
  const std::vector<std::size_t> sizes = {300'000, 5'000, 2'000'000, 5'500'000, 64, 700'000};
  unsigned seed = 100;
  loop.run([&]() -> asio::awaitable<void> {
    for (int wave = 0; wave < 3; ++wave) {
      std::vector<Bytes> sent;
      std::vector<BiStream> outs;
      for (std::size_t size : sizes) {
        auto out = co_await dialled.open_bi();
        EXPECT_TRUE(out);
        if (!out) co_return;
        sent.push_back(pattern(size - wave, seed++));
        EXPECT_TRUE(co_await out->send.write_all(sent.back()));
        EXPECT_TRUE(co_await out->send.finish());
        outs.push_back(std::move(*out));
      }
      std::vector<BiStream> ins;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto in = co_await within(accepted.accept_bi(), 5s);
        EXPECT_TRUE(in && *in);
        if (!in || !*in) co_return;
        ins.push_back(std::move(**in));
      }
      asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
      co_await settle.async_wait(asio::use_awaitable);
      // Read in another order than written, a small read first so the rest waits buffered.
      for (std::size_t k = 0; k < ins.size(); ++k) {
        const std::size_t i = (k * 5) % ins.size();
        auto head = co_await ins[i].recv.read_exact(1);
        auto rest = co_await ins[i].recv.read_exact(sent[i].size() - 1);
        EXPECT_TRUE(head && rest) << "wave " << wave << ", stream " << i;
        if (!head || !rest) co_return;
        Bytes got = *head;
        got.insert(got.end(), rest->begin(), rest->end());
        EXPECT_TRUE(got == sent[i]) << "wave " << wave << ", stream " << i;
      }
    }
  }());
}

TEST_F(QuicPair, StoppingOneStreamTellsThePeerItsCodeAndSparesTheOthers) {
  auto [dialled, accepted] = connect(kTier2);
  loop.run([&]() -> asio::awaitable<void> {
    auto stopped = co_await dialled.open_bi();
    auto other = co_await dialled.open_bi();
    EXPECT_TRUE(co_await stopped->send.write_all(text("first")));
    EXPECT_TRUE(co_await other->send.write_all(text("second")));

    auto in1 = co_await accepted.accept_bi();
    auto in2 = co_await accepted.accept_bi();
    EXPECT_EQ((co_await in1->recv.read_exact(5)).value(), text("first"));
    in1->recv.stop(1);
    auto after = co_await in1->recv.read_exact(1);
    EXPECT_FALSE(after);

    // Its sending side still works, and its end closes the stream.
    EXPECT_TRUE(co_await in1->send.write_all(text("late")));
    EXPECT_TRUE(co_await in1->send.finish());
    EXPECT_EQ((co_await stopped->recv.read_to_end(100)).value(), text("late"));

    // The dialler's writes on the stopped stream fail, and once the stream is closed the
    // failure carries the code; bounded.
    std::string why;
    for (int i = 0; i < 200 && why.find("code") == std::string::npos; ++i) {
      auto w = co_await stopped->send.write_all(text("more"));
      if (!w) why = w.error();
      asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(why, "peer stopped reading the stream (code 1)");

    // The other stream goes on both ways.
    EXPECT_EQ((co_await in2->recv.read_exact(6)).value(), text("second"));
    EXPECT_TRUE(co_await in2->send.write_all(text("reply")));
    EXPECT_TRUE(co_await in2->send.finish());
    EXPECT_EQ((co_await other->recv.read_to_end(100)).value(), text("reply"));
  }());
}

TEST_F(QuicPair, SeveralConnectionsToOnePeerAtOnce) {
  auto [a_out, a_in] = connect();
  auto [b_out, b_in] = connect();
  loop.run([&]() -> asio::awaitable<void> {
    auto sa = co_await a_out.open_uni();
    auto sb = co_await b_out.open_uni();
    EXPECT_TRUE(co_await sa->write_all(text("on a")));
    EXPECT_TRUE(co_await sb->write_all(text("on b")));
    EXPECT_TRUE(co_await sa->finish());
    EXPECT_TRUE(co_await sb->finish());
    auto ra = co_await a_in.accept_uni();
    auto rb = co_await b_in.accept_uni();
    EXPECT_EQ((co_await ra->read_to_end(10)).value(), text("on a"));
    EXPECT_EQ((co_await rb->read_to_end(10)).value(), text("on b"));
  }());
}

// The packets of several connections between the same two sockets arrive mixed in the same
// reads; each must reach its own connection, also once one of them is gone and another came.
TEST_F(QuicPair, ConnectionsMovingStreamsAtOnceEachGetOnlyTheirOwnBytes) {
  std::vector<std::pair<Connection, Connection>> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(connect());
  unsigned seed = 7;
  auto wave = [&](std::vector<std::size_t> which) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<Bytes> sent;
    for (std::size_t k = 0; k < which.size(); ++k) sent.push_back(pattern(1'500'000 + k, seed++));
    std::atomic<int> written{0};
    for (std::size_t k = 0; k < which.size(); ++k) {
      asio::co_spawn(ex, [&, k]() -> asio::awaitable<void> {
        auto out = co_await conns[which[k]].first.open_uni();
        if (out && co_await out->write_all(sent[k]) && co_await out->finish()) ++written;
      }, asio::detached);
    }
    for (std::size_t k = 0; k < which.size(); ++k) {
      auto in = co_await within(conns[which[k]].second.accept_uni(), 10s);
      EXPECT_TRUE(in && *in) << "connection " << which[k];
      if (!in || !*in) co_return;
      auto got = co_await within((**in).read_to_end(4'000'000), 10s);
      EXPECT_TRUE(got && *got) << "connection " << which[k];
      if (!got || !*got) co_return;
      EXPECT_TRUE(**got == sent[k]) << "connection " << which[k];
    }
    EXPECT_EQ(written.load(), static_cast<int>(which.size()));
  };
  loop.run(wave({0, 1, 2}));
  conns[0].first.close(0, "done");
  loop.run([&]() -> asio::awaitable<void> {
    asio::steady_timer settle(co_await asio::this_coro::executor, 200ms);
    co_await settle.async_wait(asio::use_awaitable);
  }());
  conns.push_back(connect());
  loop.run(wave({3, 1, 2}));
}

// A reader that stops while much of its stream is still in flight: the writer's queue goes,
// while acknowledgements of what it had sent still come in; the connection carries the next
// stream whole.
TEST_F(QuicPair, AStreamStoppedInFullFlightLeavesTheConnectionWhole) {
  auto [dialled, accepted] = connect(kTier2);
  loop.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await dialled.open_uni();
    EXPECT_TRUE(out);
    if (!out) co_return;
    const Bytes piece = pattern(256 << 10, 3);
    std::atomic<bool> writer_done{false};
    std::string why;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 256 && why.empty(); ++i)
        if (auto w = co_await out->write_all(piece); !w) why = w.error();
      writer_done = true;
    }, asio::detached);
    auto in = co_await within(accepted.accept_uni(), 10s);
    EXPECT_TRUE(in && *in);
    if (!in || !*in) co_return;
    auto head = co_await (**in).read_exact(300'000);
    EXPECT_TRUE(head);
    (**in).stop(5);
    for (int i = 0; i < 500 && !writer_done; ++i) {
      asio::steady_timer pause(ex, 10ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(writer_done);
    EXPECT_NE(why.find("peer stopped reading the stream"), std::string::npos) << why;

    const Bytes next = pattern(2'000'000, 4);
    auto second = co_await dialled.open_uni();
    EXPECT_TRUE(second);
    if (!second) co_return;
    EXPECT_TRUE(co_await second->write_all(next));
    EXPECT_TRUE(co_await second->finish());
    auto in2 = co_await within(accepted.accept_uni(), 10s);
    EXPECT_TRUE(in2 && *in2);
    if (!in2 || !*in2) co_return;
    auto got = co_await within((**in2).read_to_end(4'000'000), 10s);
    EXPECT_TRUE(got && *got);
    if (got && *got) {
      EXPECT_TRUE(**got == next);
    }
  }());
}

struct Refusal {
  const char* name;
  std::function<EndpointConfig()> dialler;
  std::function<EndpointAddr(const Endpoint& server)> target;
  const char* alpn;
  const char* error;
  const char* agreed;  // the protocol identifier the server reports the failure under
};

// What an endpoint reports of its failed incoming connections, from its strand.
struct FailureLog {
  std::mutex mutex;
  std::vector<IncomingFailure> seen;
  void attach(EndpointConfig& c) {
    c.on_incoming_failure = [this](const IncomingFailure& f) {
      std::lock_guard lock(mutex);
      seen.push_back(f);
    };
  }
  std::vector<IncomingFailure> wait_for_one() {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!seen.empty()) return seen;
      }
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }
};

TEST(QuicHandshake, RefusesWhatCannotBeTrusted) {
  const std::vector<Refusal> cases = {
      {"the peer holds another key than the one dialled", [] { return config_with({kSync}); },
       [](const Endpoint& s) { return EndpointAddr{SecretKey::generate().public_key(), s.addr().addresses}; },
       kSync, "not the endpoint dialled", kSync},
      {"the dialler proves no key",
       [] {
         auto c = config_with({kSync});
         c.present_certificate = false;
         return c;
       },
       [](const Endpoint& s) { return s.addr(); }, kSync, "alert 116", kSync},
      {"the protocol identifier is not served", [] { return config_with({"other/1"}); },
       [](const Endpoint& s) { return s.addr(); }, "other/1", "alert 120", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    FailureLog failures;
    auto server_config = config_with({kSync, kProbe});
    failures.attach(server_config);
    Endpoint server = bind(std::move(server_config));
    Endpoint dialler = bind(c.dialler());
    auto dialled = loop.run(within(dialler.connect(c.target(server), c.alpn), 5s));
    ASSERT_TRUE(dialled) << "the refusal must be prompt, not a time-out";
    EXPECT_FALSE(*dialled);
    if (!*dialled) {
      EXPECT_NE(dialled->error().find(c.error), std::string::npos) << dialled->error();
    }
    auto accepted = loop.run(within(server.accept(), 300ms));
    EXPECT_FALSE(accepted) << "nothing reaches the accept queue";
    const auto reported = failures.wait_for_one();
    ASSERT_EQ(reported.size(), 1u) << "the server reports the failed connection once";
    EXPECT_EQ(reported[0].alpn, c.agreed);
    EXPECT_FALSE(reported[0].error.empty());
  }
}

TEST_F(QuicPair, ALocalCloseFailsPendingReadsOnBothSides) {
  auto [dialled, accepted] = connect();
  loop.run([&]() -> asio::awaitable<void> {
    auto out = co_await dialled.open_bi();
    EXPECT_TRUE(co_await out->send.write_all(text("x")));
    auto in = co_await accepted.accept_bi();
    EXPECT_TRUE(in);
    EXPECT_EQ((co_await in->recv.read_exact(1)).value(), text("x"));

    auto ex = co_await asio::this_coro::executor;
    auto local_read = asio::co_spawn(ex, out->recv.read_exact(10), asio::use_awaitable);
    auto close_soon = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_await t.async_wait(asio::use_awaitable);
      dialled.close(7, "bye");
    };
    asio::co_spawn(ex, close_soon(), asio::detached);
    auto mine = co_await std::move(local_read);
    EXPECT_FALSE(mine);
    if (!mine) {
      EXPECT_NE(mine.error().find("closed locally (code 7): bye"), std::string::npos) << mine.error();
    }

    auto theirs = co_await within(in->recv.read_exact(10), 5s);
    EXPECT_TRUE(theirs && !*theirs);
    if (theirs && !*theirs) {
      EXPECT_NE(theirs->error().find("closed by peer (code 7): bye"), std::string::npos) << theirs->error();
    }
  }());
}

TEST_F(QuicPair, DroppingTheLastHandleClosesTheConnection) {
  auto [dialled, accepted] = connect();
  {
    auto drop = std::move(dialled);
  }
  auto r = loop.run(within(accepted.accept_bi(), 5s));
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().find("closed by peer"), std::string::npos) << r->error();
}

TEST_F(QuicPair, CancelledDialGivesUpPromptly) {
  // A socket that takes datagrams and never answers.
  asio::ip::udp::socket silent(loop.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto start = std::chrono::steady_clock::now();
  auto r = loop.run(within(client.connect(EndpointAddr{server.id(), {silent.local_endpoint()}}, kSync), 200ms));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The endpoint still works afterwards.
  auto [dialled, accepted] = connect();
  EXPECT_EQ(accepted.remote_id(), client.id());
}

// Forwards datagrams between one client and a server until told to drop them all, as if
// the peer had vanished from the network.
class Blackhole {
 public:
  Blackhole(asio::ip::udp::endpoint server)
      : server_(server), sock_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    sock_.non_blocking(false);
    thread_ = std::thread([this] { run(); });
  }
  ~Blackhole() {
    stop_ = true;
    // Wakes the blocked receive with a datagram of our own.
    asio::ip::udp::socket waker(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::error_code ec;
    waker.send_to(asio::buffer("x", 1), address(), 0, ec);
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return sock_.local_endpoint(); }
  void swallow() { swallow_ = true; }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      if (swallow_) continue;
      if (from != server_) client_ = from;
      sock_.send_to(asio::buffer(buf.data(), n), from == server_ ? client_ : server_, 0, ec);
    }
  }
  asio::io_context io_;
  asio::ip::udp::endpoint server_, client_;
  asio::ip::udp::socket sock_;
  std::atomic<bool> stop_{false}, swallow_{false};
  std::thread thread_;
};

TEST(QuicLiveness, IdleTimeoutNoticesAVanishedPeerAndKeepAliveHoldsAQuietOne) {
  Loop loop;
  auto quick = [](std::chrono::milliseconds keep_alive) {
    auto c = config_with({kSync});
    c.idle_timeout = 400ms;
    c.keep_alive = keep_alive;
    return c;
  };
  Endpoint server = bind(quick(100ms));
  Endpoint client = bind(quick(100ms));
  Blackhole hole(server.local_address());

  auto pair = loop.run([&]() -> asio::awaitable<std::pair<Connection, Connection>> {
    EndpointAddr via_hole{server.id(), {hole.address()}};
    auto d = co_await client.connect(std::move(via_hole), kSync);
    if (!d) throw std::runtime_error(d.error());
    auto a = co_await within(server.accept(), 5s);
    if (!a || !*a) throw std::runtime_error("nothing accepted");
    co_return std::pair{std::move(*d), std::move(**a)};
  }());
  auto& [dialled, accepted] = pair;

  // Quiet for longer than the idle time-out: keep-alive holds the connection.
  auto quiet = loop.run(within(accepted.accept_bi(), 1200ms));
  EXPECT_FALSE(quiet) << "still open, nothing arrived";

  hole.swallow();
  const auto start = std::chrono::steady_clock::now();
  auto r = loop.run(within(accepted.accept_bi(), 5s));
  ASSERT_TRUE(r) << "the vanished peer must be noticed within the idle time-out";
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().find("timed out"), std::string::npos) << r->error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Both ways of running the protocol: a network thread per endpoint, or in a strand of the
// runtime's own executor.
class QuicRuntime : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Executors, QuicRuntime, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnTheRuntime" : "OwnThread"; });

TEST_P(QuicRuntime, ServesCoroutinesOfTheAsyncRuntimeAndItsTimeouts) {
  async::Runtime rt(2);
  auto config = [&] {
    auto c = config_with({kSync});
    if (GetParam()) c.executor = rt.executor();
    return c;
  };
  Endpoint server = bind(config());
  Endpoint client = bind(config());
  rt.block_on([&]() -> asio::awaitable<void> {
    auto dialled = co_await client.connect(server.addr(), kSync);
    EXPECT_TRUE(dialled);
    auto accepted = co_await async::with_timeout(server.accept(), 5s);
    EXPECT_TRUE(accepted && *accepted);
    if (!dialled || !accepted || !*accepted) co_return;
    auto& in = **accepted;

    auto nothing = co_await async::with_timeout(in.accept_bi(), 100ms);
    EXPECT_FALSE(nothing) << "the time-out cancels the pending accept";
    auto out = co_await dialled->open_bi();
    EXPECT_TRUE(co_await out->send.write_all(pattern(2 << 20, 3)));
    EXPECT_TRUE(co_await out->send.write_all(text("after a time-out")));
    EXPECT_TRUE(co_await out->send.finish());
    auto stream = co_await async::with_timeout(in.accept_bi(), 5s);
    EXPECT_TRUE(stream && *stream);
    if (stream && *stream) {
      EXPECT_TRUE((co_await (*stream)->recv.read_exact(2 << 20)).value() == pattern(2 << 20, 3));
      EXPECT_EQ((co_await (*stream)->recv.read_to_end(100)).value(), text("after a time-out"));
    }

    server.close();
    auto after = co_await async::with_timeout(server.accept(), 5s);
    EXPECT_TRUE(after && !*after) << "a closed endpoint yields no more connections";
    auto refused = co_await async::with_timeout(client.connect(server.addr(), kSync), 300ms);
    EXPECT_TRUE(!refused || !*refused) << "nobody answers for a closed endpoint";
  }());
}

// The callers' runtime may go first, with callers still parked in endpoints that have
// threads of their own: the endpoints must neither post to it nor touch its parked
// handlers afterwards, however their closing races with its teardown, and they stay usable
// from another runtime.
TEST(QuicTeardown, ACallersRuntimeMayGoWhileItsCallersAreParked) {
  Endpoint server = bind(config_with({kSync}));
  Endpoint client = bind(config_with({kSync}));
  auto dial = [&](async::Runtime& rt) {
    return rt.block_on([&]() -> asio::awaitable<std::optional<std::pair<Connection, Connection>>> {
      auto dialled = co_await client.connect(server.addr(), kSync);
      if (!dialled) co_return std::nullopt;
      auto accepted = co_await async::with_timeout(server.accept(), 5s);
      if (!accepted || !*accepted) co_return std::nullopt;
      co_return std::pair{std::move(*dialled), std::move(**accepted)};
    }());
  };
  for (int round = 0; round < 12; ++round) {
    std::optional<async::Runtime> rt(std::in_place, 3);
    auto pair = dial(*rt);
    ASSERT_TRUE(pair) << "round " << round;
    auto ex = rt->executor();
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(ex, [](Connection c) -> asio::awaitable<void> {
        auto s = co_await c.accept_bi();
        if (s) (void)co_await s->recv.read_to_end(1 << 20);
      }(pair->second), asio::detached);
      asio::co_spawn(ex, [](Connection c) -> asio::awaitable<void> {
        auto s = co_await c.open_bi();
        if (s) (void)co_await s->recv.read_exact(1);
      }(pair->first), asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + round % 6));
    // Closing the connections completes every parked operation, on the endpoints' threads,
    // while the runtime is being destroyed here.
    std::thread closer([c = pair->first, s = pair->second]() mutable {
      c.close(0, "done");
      s.close(0, "done");
    });
    rt.reset();
    closer.join();
    pair.reset();
  }
  async::Runtime after(2);
  EXPECT_TRUE(dial(after)) << "the endpoints serve callers on another runtime";
}

TEST(QuicAddressLookup, TellsSubscribersWhatWasDiscoveredAndWhatExpired) {
  auto lookup = std::make_shared<StaticAddressLookup>();
  std::vector<std::pair<DiscoveryEvent::Kind, EndpointId>> seen;
  auto sub = lookup->subscribe([&](const DiscoveryEvent& e) { seen.emplace_back(e.kind, e.endpoint.id); });
  const auto a = SecretKey::generate().public_key();
  const asio::ip::udp::endpoint where(asio::ip::make_address("127.0.0.1"), 4242);
  lookup->add({a, {where}});
  EXPECT_EQ(lookup->addresses_of(a), std::vector{where});
  lookup->remove(a);
  lookup->remove(a);  // unknown now: no second event
  EXPECT_TRUE(lookup->addresses_of(a).empty());
  sub.reset();
  lookup->add({a, {where}});
  const std::vector<std::pair<DiscoveryEvent::Kind, EndpointId>> expected = {
      {DiscoveryEvent::Kind::Discovered, a}, {DiscoveryEvent::Kind::Expired, a}};
  EXPECT_EQ(seen, expected);
}

TEST(QuicIdentity, TextFormRoundTripsAndRejectsOtherForms) {
  const auto key = SecretKey::generate();
  const auto id = key.public_key();
  const auto text = id.to_string();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(EndpointId::parse(text).value(), id);
  EXPECT_EQ(id.short_name(), text.substr(0, 8));
  std::string upper = text;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<std::string> bad_forms = {text.substr(1), text + "0", std::string(64, 'g'), upper};
  for (const auto& bad : bad_forms)
    EXPECT_FALSE(EndpointId::parse(bad)) << bad;
  // The same seed gives the same endpoint.
  auto again = SecretKey::from_bytes(key.bytes());
  EXPECT_EQ(again->public_key(), id);
  EXPECT_FALSE(SecretKey::from_bytes(Bytes(31, 1)));
}

// A UDP relay on 127.0.0.1 between a dialler and one server: it forwards each datagram as
// it is and notes the sizes that passed each way, so a test sees the packets on the wire.
class Relay {
 public:
  explicit Relay(asio::ip::udp::endpoint server) : server_(std::move(server)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("relay bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = {asio::ip::address_v4::loopback(), ntohs(a.sin_port)};
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  asio::ip::udp::endpoint address() const { return address_; }

  struct Seen {
    std::size_t first = 0;     // the first datagram: the handshake's
    std::size_t largest = 0;
    std::size_t count = 0;
  };
  Seen to_server() const {
    std::lock_guard lock(mu_);
    return up_;
  }
  Seen to_client() const {
    std::lock_guard lock(mu_);
    return down_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::optional<asio::ip::udp::endpoint> client;
    while (!stop_) {  // bounded by the destructor
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      asio::ip::udp::endpoint from;
      socklen_t len = static_cast<socklen_t>(from.capacity());
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, from.data(), &len);
      if (n <= 0) continue;
      from.resize(len);
      const bool up = from != server_;
      if (up) client = from;
      if (!client) continue;
      const auto& to = up ? server_ : *client;
      {
        std::lock_guard lock(mu_);
        auto& seen = up ? up_ : down_;
        if (seen.count++ == 0) seen.first = static_cast<std::size_t>(n);
        seen.largest = std::max(seen.largest, static_cast<std::size_t>(n));
      }
      ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, to.data(), static_cast<socklen_t>(to.size()));
    }
  }

  asio::ip::udp::endpoint server_;
  asio::ip::udp::endpoint address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  Seen up_, down_;
  std::thread thread_;
};

// On loopback an established connection moves bulk data in large datagrams; the handshake
// keeps to the size of network paths, and a peer that keeps small datagrams is still
// spoken with: each side sends what it was set to send.
TEST(QuicDatagramSize, LargeOnLoopbackOnceEstablishedAndEachSideKeepsItsOwn) {
  struct Case {
    const char* name;
    std::size_t client_loopback;
    std::size_t server_loopback;
    bool large_up;    // client to server
    bool large_down;  // server to client
  };
  const std::vector<Case> cases = {
      {"both large", kLoopbackUdpPayload, kLoopbackUdpPayload, true, true},
      {"server keeps 1452", kLoopbackUdpPayload, 0, true, false},
      {"client keeps 1452", 0, kLoopbackUdpPayload, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto server_config = config_with({kSync});
    server_config.loopback_udp_payload = c.server_loopback;
    auto client_config = config_with({kSync});
    client_config.loopback_udp_payload = c.client_loopback;
    Endpoint server = bind(std::move(server_config));
    Endpoint client = bind(std::move(client_config));
    Relay relay(server.local_address());
    const Bytes up = pattern(4 << 20, 21), down = pattern(4 << 20, 22);
    EndpointAddr through_relay{server.id(), {relay.address()}};
    loop.run(exchange_both_ways(client, server, through_relay, up, down, 20s));
    const auto to_server = relay.to_server(), to_client = relay.to_client();
    EXPECT_GE(to_server.first, 1200u) << "a client's first packet is padded";
    EXPECT_LE(to_server.first, 1452u);
    EXPECT_LE(to_client.first, 1452u);
    EXPECT_EQ(to_server.largest > 1452, c.large_up) << to_server.largest;
    EXPECT_EQ(to_client.largest > 1452, c.large_down) << to_client.largest;
    EXPECT_LE(std::max(to_server.largest, to_client.largest), kLoopbackUdpPayload);
  }
}

// A kernel that refuses what the case says, and counts what it was asked for.
class RefusingKernel final : public UdpSystemCalls {
 public:
  struct Refusals {
    bool segment_option = false;   // setsockopt(UDP_SEGMENT) fails
    int segmented_send = 0;        // a send that asks for segmentation fails with this errno
    bool receive_offload = false;  // setsockopt(UDP_GRO) fails
    bool batches = false;          // sendmmsg and recvmmsg do not exist
  };
  explicit RefusingKernel(Refusals r) : refuse_(r) {}

  int setsockopt(int fd, int level, int name, const void* value, socklen_t length) override {
    if (level == SOL_UDP && ((name == UDP_SEGMENT && refuse_.segment_option) ||
                             (name == UDP_GRO && refuse_.receive_offload))) {
      errno = ENOPROTOOPT;
      return -1;
    }
    return UdpSystemCalls::setsockopt(fd, level, name, value, length);
  }
  ssize_t sendmsg(int fd, const msghdr* message, int flags) override {
    ++single_sends;
    if (segmented(*message)) {
      ++segmented_asked;
      if (refuse_.segmented_send) return refuse(refuse_.segmented_send);
    }
    return UdpSystemCalls::sendmsg(fd, message, flags);
  }
  int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) override {
    if (refuse_.batches) return refuse(ENOSYS);
    ++batch_sends;
    unsigned plain = 0;  // the messages before the first one the kernel refuses
    for (; plain < count; ++plain) {
      if (!segmented(messages[plain].msg_hdr)) continue;
      if (refuse_.segmented_send) break;
      ++segmented_asked;
    }
    if (plain == 0 && count > 0) {
      ++segmented_asked;
      return refuse(refuse_.segmented_send);
    }
    return UdpSystemCalls::sendmmsg(fd, messages, plain, flags);
  }
  int recvmmsg(int fd, mmsghdr* messages, unsigned count, int flags) override {
    if (refuse_.batches) return refuse(ENOSYS);
    return UdpSystemCalls::recvmmsg(fd, messages, count, flags);
  }

  std::atomic<int> single_sends{0}, batch_sends{0}, segmented_asked{0}, refused{0};

 private:
  static bool segmented(const msghdr& m) {
    for (const cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&m), const_cast<cmsghdr*>(cm)))
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) return true;
    return false;
  }
  int refuse(int error) {
    ++refused;
    errno = error;
    return -1;
  }
  Refusals refuse_;
};

// Where the kernel refuses an offload (segmentation, receive offload, batched calls), the
// endpoint stops asking for it and still moves a stream whole, in both directions, in the
// datagrams of network paths.
TEST(QuicUdpOffload, AStreamMovesWhateverTheKernelRefuses) {
  using R = RefusingKernel::Refusals;
  struct Case {
    const char* name;
    R refuse;
    bool segmentation;  // still used at the end
    bool receive_offload;
    bool batching;
  };
  const std::vector<Case> cases = {
      {"nothing refused", {}, true, true, true},
      {"segmentation option refused", {.segment_option = true}, false, true, true},
      {"segmented send fails with EIO", {.segmented_send = EIO}, false, true, true},
      {"segmented send fails with EINVAL", {.segmented_send = EINVAL}, false, true, true},
      {"receive offload refused", {.receive_offload = true}, true, false, true},
      {"no batched calls", {.batches = true}, true, true, false},
      {"everything refused", {true, EIO, true, true}, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto kernel = std::make_shared<RefusingKernel>(c.refuse);
    Endpoint server = bind(datagram_config(kernel));
    Endpoint client = bind(datagram_config(kernel));
    const Bytes up = pattern(4 << 20, 31), down = pattern(1 << 20, 32);
    loop.run(exchange_both_ways(client, server, server.addr(), up, down, 30s));
    for (const auto* ep : {&client, &server}) {
      const UdpStats s = ep->udp_stats();
      EXPECT_EQ(s.segmentation, c.segmentation);
      EXPECT_EQ(s.receive_offload, c.receive_offload);
      EXPECT_EQ(s.batching, c.batching);
      EXPECT_GT(s.datagrams_sent, 0u);
      // Runs of datagrams left as one send exactly while segmentation was kept.
      EXPECT_EQ(s.segmented_sends > 0, c.segmentation) << s.segmented_sends;
      // Without receive offload every read is one datagram.
      if (!c.receive_offload) {
        EXPECT_EQ(s.coalesced_reads, 0u);
      }
      if (c.segmentation && c.receive_offload) {
        EXPECT_GT(s.coalesced_reads, 0u) << "loopback keeps runs whole";
      }
    }
    const bool refused_sends = c.refuse.segmented_send != 0 || c.refuse.batches;
    EXPECT_EQ(kernel->refused.load() > 0, refused_sends);
    // A refused send is asked for once per socket, then never again.
    if (c.refuse.segmented_send) {
      EXPECT_LE(kernel->segmented_asked.load(), 2);
    }
    if (c.refuse.segment_option) {
      EXPECT_EQ(kernel->segmented_asked.load(), 0);
    }
    EXPECT_EQ(kernel->single_sends.load() > 0, !c.batching);
  }
}

// Sends as a busy device takes them: each send call first takes `delay`, and while its queue is
// full (for a while after fill_queue_for) every send fails with ENOBUFS, the socket itself
// staying writable.
class BusyDevice final : public UdpSystemCalls {
 public:
  explicit BusyDevice(std::chrono::microseconds delay = {}) : delay_(delay) {}
  void fill_queue_for(std::chrono::milliseconds d) {
    full_until_ = (std::chrono::steady_clock::now() + d).time_since_epoch().count();
  }
  ssize_t sendmsg(int fd, const msghdr* message, int flags) override {
    if (!go()) return -1;
    return UdpSystemCalls::sendmsg(fd, message, flags);
  }
  int sendmmsg(int fd, mmsghdr* messages, unsigned count, int flags) override {
    if (!go()) return -1;
    return UdpSystemCalls::sendmmsg(fd, messages, count, flags);
  }
  std::atomic<int> calls_while_full{0};

 private:
  bool go() {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    if (std::chrono::steady_clock::now().time_since_epoch().count() < full_until_.load()) {
      ++calls_while_full;
      errno = ENOBUFS;
      return false;
    }
    return true;
  }
  std::chrono::microseconds delay_;
  std::atomic<std::chrono::steady_clock::rep> full_until_{0};
};

// A device whose queue is full refuses sends with ENOBUFS while the socket polls writable: the
// endpoint tries again now and then instead of at once, over and over, and the stream still
// arrives whole once the queue drains.
TEST(QuicUdpOffload, AFullDeviceQueueIsWaitedOutWithoutSpinning) {
  Loop loop;
  auto device = std::make_shared<BusyDevice>();
  Endpoint server = bind(datagram_config());
  Endpoint client = bind(datagram_config(device));
  constexpr auto kFull = 300ms;
  device->fill_queue_for(kFull);
  const Bytes up = pattern(2 << 20, 41), down = pattern(64 << 10, 42);
  loop.run(exchange_both_ways(client, server, server.addr(), up, down, 30s));
  // Tried again about once a millisecond: a send loop that waits for the socket to poll
  // writable makes thousands of calls in this time, even in a sanitizer's build.
  EXPECT_GT(device->calls_while_full.load(), 0);
  EXPECT_LT(device->calls_while_full.load(), 2 * kFull.count()) << "sends tried while the device was full";
}

// A device slower than the protocol: what the connections write waits for the sending thread's
// buffers to come back, nothing is lost or reordered beyond repair, and the stream goes whole
// both ways.
TEST(QuicUdpOffload, PacketsWrittenFasterThanTheDeviceSendsWaitAndArriveWhole) {
  Loop loop;
  auto device = std::make_shared<BusyDevice>(2ms);
  Endpoint server = bind(datagram_config());
  Endpoint client = bind(datagram_config(device));
  const Bytes up = pattern(8 << 20, 51), down = pattern(1 << 20, 52);
  loop.run(exchange_both_ways(client, server, server.addr(), up, down, 60s));
  EXPECT_GT(client.udp_stats().send_buffer_waits, 0u) << "the protocol never outran the device";
}

// Names of this process's threads that are `name`.
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// An endpoint dropped, with all its connections, while they have megabytes queued for a device
// slower than the protocol: each connection's close still reaches the peer at once (not after
// its idle time-out), and the dropped endpoint's sending thread is gone with it.
TEST(QuicShutdown, AnEndpointDroppedInFullFlightClosesItsConnectionsAtThePeer) {
  Loop loop;
  auto server_config = config_with({kSync});
  server_config.idle_timeout = 60s;
  server_config.keep_alive = 0ms;
  Endpoint server = bind(std::move(server_config));
  const int senders_before = threads_named("udp-send");
  auto client_config = config_with({kSync});
  client_config.udp_calls = std::make_shared<BusyDevice>(5ms);
  auto client = std::make_optional(bind(std::move(client_config)));
  EXPECT_EQ(threads_named("udp-send"), senders_before + 1);
  constexpr int kConnections = 3;
  std::vector<Connection> dialled, accepted;
  std::vector<SendStream> outs;
  std::vector<RecvStream> ins;
  const Bytes block = pattern(1 << 20, 61);
  loop.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < kConnections; ++i) {
      auto d = co_await within(client->connect(server.addr(), kSync), 10s);
      auto a = co_await within(server.accept(), 5s);
      if (!d || !*d || !a || !*a) throw std::runtime_error("no connection");
      dialled.push_back(std::move(**d));
      accepted.push_back(std::move(**a));
      auto out = co_await dialled.back().open_uni();
      if (!out) throw std::runtime_error(out.error());
      // Each write returns while up to a megabyte of it is still queued.
      for (int k = 0; k < 4; ++k) EXPECT_TRUE(co_await out->write_all(block));
      outs.push_back(std::move(*out));
      auto in = co_await within(accepted.back().accept_uni(), 10s);
      if (!in || !*in) throw std::runtime_error("no stream accepted");
      EXPECT_TRUE(co_await (**in).read_exact(block.size()));
      ins.push_back(std::move(**in));
    }
  }());
  // Every handle at once, nothing waited for: the last of them takes the endpoint down.
  outs.clear();
  dialled.clear();
  client.reset();
  loop.run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    for (auto& in : ins) {
      // It ends, failed by the close (or at its end, had all of it gone before): within the
      // reads that what was written takes, and long before the idle time-out.
      bool ended = false;
      for (int k = 0; k < 8 && !ended; ++k) {
        auto got = co_await within(in.read_some(4 << 20), 3s);
        if (!got) break;
        ended = !*got || (*got)->empty();
      }
      EXPECT_TRUE(ended) << "the peer was not told of the close";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }());
  for (int i = 0; i < 200 && threads_named("udp-send") != senders_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads_named("udp-send"), senders_before) << "a sending thread outlived its endpoint";
}

}  // namespace
}  // namespace tarv::quic
