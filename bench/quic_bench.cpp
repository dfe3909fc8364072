// Two endpoints in one process on 127.0.0.1, each with its own network thread, driven
// from a third thread as a runtime would drive them.
//   bench_quic stream MIB [PAYLOAD]
//                           one stream carrying MIB mebibytes; prints "MBps <x>" and
//                           "thread_ns_per_byte <a> <b> <rest>": the CPU time per byte of the
//                           two busiest threads (the endpoints' network threads) and of all
//                           others together, the endpoints' sending threads left out, which
//                           "send_thread_ns_per_byte <c> <d>" gives. PAYLOAD: the datagram size once connected
//                           (default: the loopback size; 1452 gives the size of network paths)
//   bench_quic rtt N        handshake median and round trips of 64-byte messages on one
//                           stream, with a network thread per endpoint ("handshake_ms",
//                           "rtt_us") and with both endpoints on the callers' executor
//                           ("shared_handshake_ms", "shared_rtt_us"), then the same
//                           ping-pong over a loopback TCP connection ("tcp_rtt_us")
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <netinet/tcp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/quic/endpoint.h"

using namespace tarv::quic;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr const char* kAlpn = "bench/1";

// Runs coroutines for a thread that is not one: run() starts the task on the loop's single thread
// and blocks the caller until it ends. Calling it from the loop's own thread would wait for itself
// forever.
class Loop {
 public:
  // Members are built in the order they are declared, so the context and the guard exist before
  // the thread starts. Without the guard, io_.run() would return as soon as it found nothing to
  // do.
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    // Stops the loop even if detached coroutines are still waiting. The join must come before io_
    // is destroyed, as the thread is inside its run().
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // The optional holds the result until the task is done, so T needs no default constructor.
    // body may refer to locals because get() does not return before it has ended; an exception in
    // the task is thrown again there, on the caller's thread.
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

// Without an executor the endpoint runs its own network thread; with one it runs on that. Port 0
// leaves the choice of port to the system, and callers get it from addr().
Endpoint bind_with(std::optional<asio::any_io_executor> executor, std::size_t loopback_payload) {
  EndpointConfig c(SecretKey::generate(), {kAlpn});
  c.executor = executor;
  c.loopback_udp_payload = loopback_payload;
  c.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  auto ep = Endpoint::bind(std::move(c));
  if (!ep) throw std::runtime_error(ep.error());
  return std::move(*ep);
}

Endpoint bind(std::optional<asio::any_io_executor> executor = std::nullopt) {
  return bind_with(executor, kLoopbackUdpPayload);
}

// Turns a failed result into an exception that names the step, so the coroutines below read as
// straight code. From a task given to Loop::run it travels through the future to the catch in
// main.
template <class T>
T must(tarv::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(tarv::Status s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error());
}

// Compared with the thread's name in /proc, where the kernel keeps at most 15 characters. If the
// endpoint named these threads otherwise, their time would be counted among the others.
constexpr const char* kSendThread = "udp-send";  // what the endpoint names its sending threads

struct ThreadCpu {
  std::string name;
  double ns = 0;
};

// CPU time so far of each thread of this process, by thread id.
std::map<long, ThreadCpu> thread_cpu_ns() {
  std::map<long, ThreadCpu> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream in(task + "/schedstat");
    std::ifstream comm(task + "/comm");
    ThreadCpu t;
    std::getline(comm, t.name);
    // The first number in schedstat is the time spent on the processor, in nanoseconds. A thread
    // that ended since the folder was listed fails to read and is left out.
    if (in >> t.ns) out[std::stol(e->d_name)] = t;
  }
  closedir(dir);
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int stream_bench(std::size_t mib, std::size_t loopback_payload) {
  Loop loop;
  Endpoint server = bind_with(std::nullopt, loopback_payload);
  Endpoint client = bind_with(std::nullopt, loopback_payload);
  // Widened before the shift, so large sizes do not overflow: 1024 MiB gives 1,073,741,824 bytes.
  // It is a multiple of the 1 MiB chunk, so the writer's whole chunks add up to it exactly.
  const std::uint64_t total = std::uint64_t{mib} << 20;
  double seconds = 0;
  std::map<long, ThreadCpu> cpu_before, cpu_after;
  loop.run([&]() -> asio::awaitable<void> {
    auto conn = must(co_await client.connect(server.addr(), kAlpn), "connect");
    auto accepted = co_await server.accept();
    if (!accepted) throw std::runtime_error("nothing accepted");
    auto out = must(co_await conn.open_uni(), "open_uni");
    const Bytes chunk(1 << 20, 0x5a);
    auto ex = co_await asio::this_coro::executor;
    // Taken once the connection stands and the stream is open, so the handshake is in neither the
    // processor time nor the throughput.
    cpu_before = thread_cpu_ns();
    const auto start = Clock::now();
    auto writer = [&]() -> asio::awaitable<void> {
      for (std::uint64_t sent = 0; sent < total; sent += chunk.size()) must(co_await out.write_all(chunk), "write");
      must(co_await out.finish(), "finish");
    };
    // Writing and reading have to overlap: QUIC flow control holds a sender back until the
    // receiver takes data, so awaiting the writer first could wait forever. It also has to start
    // before accept_uni, since a peer learns of a stream only from what is sent on it.
    asio::co_spawn(ex, writer(), asio::detached);
    auto in = must(co_await accepted->accept_uni(), "accept_uni");
    std::uint64_t got = 0;
    for (;;) {
      auto piece = must(co_await in.read_some(4 << 20), "read");
      // An empty piece is the end of the stream; a failed read throws in must instead.
      if (piece.empty()) break;
      got += piece.size();
    }
    // The clock stops when the reader has seen the end, so the rate is for bytes delivered, not
    // just handed over for sending.
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_after = thread_cpu_ns();
    if (got != total) throw std::runtime_error("short stream: " + std::to_string(got));
  }());
  // Megabytes of 10^6 bytes: 256 MiB in half a second is 268,435,456 / 0.5 / 10^6, or 536.9.
  std::printf("MBps %.1f\n", static_cast<double>(total) / seconds / 1e6);
  std::vector<double> spent, sending;
  for (auto& [tid, t] : cpu_after) {
    // A thread that started after the first reading has no earlier value and counts from zero.
    const double ns = t.ns - (cpu_before.count(tid) ? cpu_before[tid].ns : 0);
    (t.name == kSendThread ? sending : spent).push_back(ns);
  }
  // Sorting through reverse iterators puts the largest first. The resize then adds zeros if there
  // are fewer than two entries, so the first two can be read; with 9, 7, 2 and 1 the rest is 3.
  std::sort(spent.rbegin(), spent.rend());
  spent.resize(std::max<std::size_t>(spent.size(), 2));
  std::sort(sending.rbegin(), sending.rend());
  sending.resize(std::max<std::size_t>(sending.size(), 2));
  double rest = 0;
  for (std::size_t i = 2; i < spent.size(); ++i) rest += spent[i];
  const auto per_byte = [&](double ns) { return ns / static_cast<double>(total); };
  std::printf("thread_ns_per_byte %.3f %.3f %.3f\n", per_byte(spent[0]), per_byte(spent[1]), per_byte(rest));
  std::printf("send_thread_ns_per_byte %.3f %.3f\n", per_byte(sending[0]), per_byte(sending[1]));
  return 0;
}

// The same 64-byte ping-pong over plain blocking sockets, with an echo thread as the other end, as
// a yardstick for the QUIC round trip.
double tcp_rtt_us(int rounds) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread echo([&] {
    auto s = acceptor.accept();
    // Turns off Nagle's algorithm, which could hold small writes back and distort the times; the
    // client side does the same.
    s.set_option(asio::ip::tcp::no_delay(true));
    char buf[64];
    for (int i = 0; i < rounds; ++i) {
      asio::read(s, asio::buffer(buf));
      asio::write(s, asio::buffer(buf));
    }
  });
  asio::ip::tcp::socket c(io);
  // May run before the echo thread reaches accept: the acceptor is already listening, so the
  // kernel completes the connection and queues it.
  c.connect(acceptor.local_endpoint());
  c.set_option(asio::ip::tcp::no_delay(true));
  char buf[64] = {};
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    asio::write(c, asio::buffer(buf));
    asio::read(c, asio::buffer(buf));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  echo.join();
  return median(samples);
}

struct RttResult {
  double handshake_ms;
  double rtt_us;
};

// With `shared`, both endpoints run on the callers' own (single) thread.
RttResult rtt_run(int rounds, bool shared) {
  // Declared before the endpoints so that it outlives them, as they may be running on its
  // executor.
  Loop loop;
  std::optional<asio::any_io_executor> ex;
  if (shared) ex = loop.io().get_executor();
  Endpoint server = bind(ex);
  Endpoint client = bind(ex);
  std::vector<double> handshakes, rtts;
  loop.run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 30; ++i) {
      const auto t0 = Clock::now();
      auto conn = must(co_await client.connect(server.addr(), kAlpn), "connect");
      handshakes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      // Takes this round's connection off the server's queue, outside the timed span. Otherwise
      // the accept after the loop would get an old connection and not the one used for the
      // ping-pong.
      auto accepted = co_await server.accept();
    }
    auto conn = must(co_await client.connect(server.addr(), kAlpn), "connect");
    auto accepted = co_await server.accept();
    auto ex = co_await asio::this_coro::executor;
    // Owns the server's connection. It is handed to co_spawn as a function, not called first, so
    // the closure and the peer in it live as long as the coroutine.
    auto echo = [&, peer = std::move(*accepted)]() mutable -> asio::awaitable<void> {
      auto s = must(co_await peer.accept_bi(), "accept_bi");
      for (int i = 0; i < rounds; ++i) {
        auto m = must(co_await s.recv.read_exact(64), "echo read");
        must(co_await s.send.write_all(m), "echo write");
      }
    };
    auto s = must(co_await conn.open_bi(), "open_bi");
    const Bytes message(64, 1);
    // The first message makes the stream known to the server, where accept_bi waits for it. This
    // round trip also pays for opening the stream and starting the echo, so it is not timed.
    must(co_await s.send.write_all(message), "first write");
    asio::co_spawn(ex, std::move(echo), asio::detached);
    must(co_await s.recv.read_exact(64), "first read");
    // Starts at 1 because the echo has already answered once: 1,000 rounds give 999 samples. The
    // median therefore needs at least 2 rounds.
    for (int i = 1; i < rounds; ++i) {
      const auto t0 = Clock::now();
      must(co_await s.send.write_all(message), "write");
      must(co_await s.recv.read_exact(64), "read");
      rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }());
  return {median(handshakes), median(rtts)};
}

int rtt_bench(int rounds) {
  const auto own = rtt_run(rounds, false);
  const auto shared = rtt_run(rounds, true);
  std::printf("handshake_ms %.2f\nrtt_us %.1f\nshared_handshake_ms %.2f\nshared_rtt_us %.1f\ntcp_rtt_us %.1f\n",
              own.handshake_ms, own.rtt_us, shared.handshake_ms, shared.rtt_us, tcp_rtt_us(rounds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A fourth argument is accepted in stream mode only, where it is the payload size.
  if (argc != 3 && !(argc == 4 && std::string(argv[1]) == "stream")) {
    std::fprintf(stderr, "usage: bench_quic stream MIB [PAYLOAD] | rtt ROUNDS\n");
    return 2;
  }
  // Numbers that do not parse, failed binds and failed steps in the tasks all end here as one line
  // and status 1. An unknown mode gives 2, the same as wrong usage.
  try {
    const std::string mode = argv[1];
    if (mode == "stream")
      return stream_bench(std::stoul(argv[2]), argc == 4 ? std::stoul(argv[3]) : kLoopbackUdpPayload);
    if (mode == "rtt") return rtt_bench(std::stoi(argv[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_quic: %s\n", e.what());
    return 1;
  }
  return 2;
}
