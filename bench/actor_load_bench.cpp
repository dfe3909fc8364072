// Loading every file of a space of small files (10,000 unless told) into its own CRDT
// actor, as sync start does: wall time, threads and peak memory, against the time to just
// read the files. The files already have identities in the manifest (the space scan gives them),
// so each load takes the lock-free manifest lookup.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crdt/actor.h"
#include "crdt/persist.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

using namespace tarv;
using namespace tarv::crdt::actor;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Walks /proc/self/status key by key until one equals name, which must carry its colon ("VmRSS:"),
// and returns the number after it. Memory fields there are in KiB. The result is -1 when the file
// cannot be opened or holds no such key.
long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    // Drops the rest of a line whose key did not match, so the next read starts at a key and not
    // at a value. key is just scratch space here.
    std::getline(in, key);
  }
  return -1;
}

// User plus system time of the whole process, so work done on pool threads counts too. With
// several threads busy, the difference of two readings can be larger than the wall time.
double cpu_ms() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const stdfs::path root = argv[1];
  const int files = argc > 2 ? std::stoi(argv[2]) : 10000;
  stdfs::create_directories(root / ".tarv" / "states");
  workspace::SpaceManifest manifest;
  manifest.space_id = "bench";
  std::vector<stdfs::path> paths;
  for (int i = 0; i < files; ++i) {
    // Spreads the files over at most 100 folders: 10,000 files give 100 in each, and the root
    // lookup below then runs 100 times.
    const std::string rel = "dir" + std::to_string(i % 100) + "/note-" + std::to_string(i) + ".md";
    stdfs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "# Note " << i << "\n\nSome text of note " << i << ", with a line or two.\n";
    workspace::FileMeta meta;
    // Pads the number to ten digits: i = 0 gives nine zeros and "1", so 0a1b2c3d-0000000001. The
    // subtraction is unsigned and relies on the number having at most ten digits, which holds for
    // an int.
    meta.crdt_id = "0a1b2c3d-" + std::string(10 - std::to_string(i + 1).size(), '0') + std::to_string(i + 1);
    manifest.files[rel] = meta;
    paths.push_back(root / rel);
  }
  if (!manifest.save(root)) return 1;

  auto start = Clock::now();
  std::size_t bytes = 0;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    bytes += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).size();
  }
  const double read_ms = ms_since(start);

  // Read before the vectors and the folder map exist, so the growth shown per actor includes its
  // share of those, not just the actor itself.
  const long rss_before = status_field("VmRSS:");
  const double cpu_before = cpu_ms();
  start = Clock::now();
  std::vector<CrdtActorHandle> actors;
  actors.reserve(paths.size());
  std::vector<async::OneShotReceiver<Result<Bytes>>> replies;
  replies.reserve(paths.size());
  std::map<stdfs::path, std::optional<stdfs::path>> roots;  // looked for once per folder, as the sync start does
  for (const auto& p : paths) {
    // As the sync start and the local watcher start an actor: its load queued before its task starts.
    actors.push_back(CrdtActorHandle::spawn_paused());
    auto [tx, rx] = async::oneshot<Result<Bytes>>();
    // root is a map iterator here and hides the outer path. try_emplace puts in an empty optional
    // for a new folder and sets fresh, so even an empty answer would be remembered and not looked
    // up again.
    auto [root, fresh] = roots.try_emplace(p.parent_path());
    if (fresh) root->second = space_root_of(p);
    (void)CrdtActorHandle::send_request(
        actors.back().sender(),
        CrdtRequest{CrdtRequest::LoadFile{p.string(), std::nullopt, false, std::move(tx), std::nullopt, root->second}});
    actors.back().start();
    replies.push_back(std::move(rx));
  }
  std::size_t failed = 0;
  // Replies are taken in the order of the paths, but the order does not affect the total: the loop
  // ends when the slowest load has answered.
  for (auto& rx : replies) {
    auto r = rx.recv_blocking();
    // Two layers are checked: whether a reply came at all, and whether the load it reports
    // succeeded.
    if (!r || !*r) ++failed;
  }
  const double load_ms = ms_since(start);
  const double load_cpu_ms = cpu_ms() - cpu_before;
  // Threads and memory are read while the actor handles are still alive, so they describe the
  // loaded state.
  const long threads = status_field("Threads:");
  const long rss_after = status_field("VmRSS:");
  // This peak covers the whole life of the process, the setup and the plain reading included.
  const long peak = status_field("VmHWM:");
  // Gives free heap pages back to the system, so the next reading shows what is still in use and
  // not what the allocator keeps for later. It has to follow the rss_after reading.
  malloc_trim(0);
  const long rss_trimmed = status_field("VmRSS:");
  start = Clock::now();
  for (auto& actor : actors) actor.stop_blocking();
  actors.clear();
  const double stop_ms = ms_since(start);

  std::printf("files: %d (%zu bytes), failed loads: %zu\n", files, bytes, failed);
  std::printf("threads while loaded: %ld; resident %ld -> %ld KiB (%.1f KiB per actor); peak %ld KiB\n", threads,
              rss_before, rss_after, static_cast<double>(rss_after - rss_before) / files, peak);
  std::printf("actor pool threads: %zu; processor time while loading: %.0f ms\n", actor_pool_threads(), load_cpu_ms);
  std::printf("resident after returning freed heap to the system: %ld KiB (%.1f KiB per actor)\n", rss_trimmed,
              static_cast<double>(rss_trimmed - rss_before) / files);
  std::printf("stopping all actors: %.0f ms\n", stop_ms);
  std::printf("actor-load: %.0f ms for %d files, %ld threads, peak %.0f MiB (just reading the files: %.0f ms)\n",
              load_ms, files, threads, peak / 1024.0, read_ms);
  return failed == 0 ? 0 : 1;
}
