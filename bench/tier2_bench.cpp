// Tier-2 figures, in one process on this machine.
//   bench_tier2 chunk FILE   chunk_file (FastCDC + BLAKE3, one thread) over FILE; "GBps <x>"
//   bench_tier2 pull FILE [PAYLOAD]
//                            FILE's chunks pulled between two endpoints on 127.0.0.1 into an
//                            empty store and landed in a space (the pull task: the file is
//                            written while its chunks arrive); "MBps <x>" for the whole pull.
//                            PAYLOAD: the datagram size once connected (default: the loopback
//                            size; 1452 gives the size of network paths)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "sync/tier2/client.h"
#include "sync/tier2/held_chunks.h"
#include "sync/tier2/protocol.h"
#include "sync/tier2/server.h"

using namespace tarv;
using namespace tarv::sync::tier2;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system CPU time of the whole process so far, in seconds.
double cpu_seconds() {
  rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

int chunk(const char* path) {
  const auto size = stdfs::file_size(path);
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    auto m = storage::chunk_file(path);
    const double s = seconds_since(t);
    if (!m) {
      std::fprintf(stderr, "chunk_file: %s\n", m.error().c_str());
      return 1;
    }
    best = std::min(best, s);
  }
  std::printf("GBps %.3f\n", static_cast<double>(size) / best / 1e9);
  return 0;
}

// Keeps the time of the last chunk's arrival.
class LastProgress final : public workspace::EventSink {
 public:
  void emit(std::string_view event, const json::Json&) override {
    if (event == "tier2-chunk-progress") last.store(Clock::now());
  }
  std::atomic<Clock::time_point> last{Clock::now()};
};

class TrustAll final : public PeerAccess {
 public:
  asio::awaitable<bool> explicitly_disconnected(std::string) override { co_return false; }
  asio::awaitable<bool> trusted(std::string) override { co_return true; }
  asio::awaitable<bool> member(std::string) override { co_return true; }
};

asio::awaitable<void> serve(quic::Endpoint server, stdfs::path root) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto a = server.accept();
    auto c = co_await std::move(a);
    if (!c) co_return;
    asio::co_spawn(ex, server::serve_peer_connection(root, std::move(*c), std::make_shared<TrustAll>()),
                   asio::detached);
  }
}

quic::EndpointConfig config(std::size_t payload, std::shared_ptr<quic::AddressLookup> lookup = nullptr) {
  quic::EndpointConfig c(quic::SecretKey::generate(), {std::string(TIER2_ALPN)});
  c.loopback_udp_payload = payload;
  c.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  c.address_lookup = std::move(lookup);
  return c;
}

int pull(const char* path, std::size_t payload) {
  unsetenv("STORAGE_MODE");
  unsetenv("LOCAL_BLOB_PATH");
  const stdfs::path work = stdfs::path(path).parent_path() / "pull-bench";
  stdfs::remove_all(work);
  const auto server_root = work / "server", client_root = work / "client";
  stdfs::create_directories(server_root);
  stdfs::create_directories(client_root);
  async::Runtime rt{4, 8};

  // The peer's store holds every chunk of the file.
  const int fd = ::open(path, O_RDONLY);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  auto* map = static_cast<const std::uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
  const std::span<const std::uint8_t> bytes(map, size);
  auto peer_store = objstore::folder_store(server_root / ".tarv" / "blobs");
  ChunkManifest manifest;
  cdc::Chunker chunker(bytes, storage::chunk_sizes_for(size));
  cdc::Cut cut;
  while (chunker.next(cut)) {
    auto piece = bytes.subspan(cut.offset, cut.length);
    manifest.push_back(hash::blake3(piece));
    held_chunks::offered(server_root, std::span(&manifest.back(), 1));
    auto w = rt.block_on(peer_store->write(hash::hex(manifest.back()), Bytes(piece.begin(), piece.end())));
    if (!w) {
      std::fprintf(stderr, "store: %s\n", w.error().c_str());
      return 1;
    }
  }
  ::munmap(const_cast<std::uint8_t*>(map), size);
  ::close(fd);

  auto lookup = std::make_shared<quic::StaticAddressLookup>();
  auto server = quic::Endpoint::bind(config(payload));
  auto client = quic::Endpoint::bind(config(payload, lookup));
  if (!server || !client) return 1;
  lookup->add(server->addr());
  rt.spawn(serve(*server, server_root));

  auto events = std::make_shared<LastProgress>();
  client::OpaqueAnnouncement a{*client,
                               server->id(),
                               ChunkStore(objstore::folder_store(client_root / ".tarv" / "blobs")),
                               events,
                               client_root,
                               "bench",
                               std::make_shared<watcher::anti_loop::AntiLoop>(),
                               "pulled.bin",
                               manifest};
  // Under `perf record --control fifo:CTL -D -1`, TARV_PERF_CTL=CTL profiles the pull alone.
  if (const char* ctl = std::getenv("TARV_PERF_CTL")) {
    if (FILE* f = std::fopen(ctl, "w")) {
      std::fputs("enable\n", f);
      std::fclose(f);
    }
  }
  // The setup's 2 GiB of fresh file data (the source file and the peer's store) is put on
  // the disk first: left dirty, it would be flushed during the pull and time the disk's
  // backlog instead of the pull.
  ::sync();
  const double cpu = cpu_seconds();
  const auto t = Clock::now();
  auto ticket = client::take_ticket(a.space_root, a.relative_path);
  const auto outcome = rt.block_on(client::pull_and_land(ticket, a));
  const double s = seconds_since(t);
  // The file is written while its pieces arrive: "landing" is what remains after the last.
  const double fetched = std::chrono::duration<double>(events->last.load() - t).count();
  std::fprintf(stderr, "fetching %.2f s, landing %.2f s, CPU %.2f s (both endpoints)\n", fetched, s - fetched,
               cpu_seconds() - cpu);
  server->close();
  client->close();
  if (outcome.kind != client::PullOutcome::Kind::Landed || outcome.landing != LandingOutcome::Created) {
    std::fprintf(stderr, "the pull did not land\n");
    return 1;
  }
  if (stdfs::file_size(client_root / "pulled.bin") != size) return 1;
  std::fprintf(stderr, "%zu chunks, %.2f s\n", manifest.size(), s);
  stdfs::remove_all(work);
  std::printf("MBps %.1f\n", static_cast<double>(size) / s / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "chunk") return chunk(argv[2]);
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "pull")
    return pull(argv[2], argc == 4 ? std::stoul(argv[3]) : quic::kLoopbackUdpPayload);
  std::fprintf(stderr, "usage: bench_tier2 chunk FILE | pull FILE [PAYLOAD]\n");
  return 2;
}
