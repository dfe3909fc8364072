// Files arriving in bulk in a watched space: first `cp -r` of 1,000 files, then a tar
// archive of 10,000 files unpacked, each with every file's creation and history counted
// on the local-change broadcast (exactly once each, none lost), next to the same `tar -x`
// into a folder nobody watches.
//
// usage: bench_unpack FOLDER [FILES]   (FILES in the archive, 10,000 unless told; FOLDER
// is created; the caller removes it)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "watch_pipeline.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void make_tree(const fs::path& top, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path p = top / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".md");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "file " << i << "\n";
  }
}

// CPU time and context switches of this process (every thread, not the tar it runs).
struct Usage {
  double user = 0, sys = 0;
  long switches = 0;
  static Usage now() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {secs(ru.ru_utime), secs(ru.ru_stime), ru.ru_nvcsw + ru.ru_nivcsw};
  }
};

int run(const std::string& command) { return std::system(command.c_str()); }

struct Count {
  std::uint64_t items = 0, lagged = 0, repeated = 0, missing = 0;
  double seconds = 0;
  double first = 0;  // when the first item came
};

// Waits until every file of `top` (relative `prefix`) has both of its items.
Count count_arrivals(tarv::bench::WatchedSpace& space, const std::string& prefix, int files, Clock::time_point t0) {
  Count c;
  std::map<std::string, int> seen;
  const std::uint64_t want = 2ull * static_cast<std::uint64_t>(files);
  // The first items wait for the reconcile pass over every new file; later ones come apace.
  (void)space.take_until(
      [&](const tarv::watcher::StampedDelta& item, std::uint64_t lagged) {
        c.lagged += lagged;
        if (seen.empty()) c.first = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!item.delta.key.empty() && item.delta.key.find(prefix) != std::string::npos) ++seen[item.delta.key];
        return seen.size() >= want;
      },
      600'000ms);
  c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  while (auto extra = space.next(1000ms, &c.lagged))
    if (extra->delta.key.find(prefix) != std::string::npos) ++seen[extra->delta.key];
  for (const auto& [key, n] : seen) {
    c.items += static_cast<std::uint64_t>(n);
    if (n > 1) c.repeated += static_cast<std::uint64_t>(n - 1);
  }
  c.missing = want > seen.size() ? want - seen.size() : 0;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_unpack FOLDER [FILES]\n");
    return 2;
  }
  const fs::path work = argv[1];
  const int files = argc == 3 ? std::stoi(argv[2]) : 10'000;
  const fs::path root = work / "space";
  fs::create_directories(root);
  make_tree(work / "copy-source", 1000);
  make_tree(work / "archive-source/pack", files);
  if (run("tar -C '" + (work / "archive-source").string() + "' -cf '" + (work / "pack.tar").string() + "' pack") != 0)
    return 1;

  fs::create_directories(work / "unwatched");
  auto t0 = Clock::now();
  if (run("tar -C '" + (work / "unwatched").string() + "' -xf '" + (work / "pack.tar").string() + "'") != 0) return 1;
  const double tar_alone = std::chrono::duration<double>(Clock::now() - t0).count();

  tarv::bench::WatchedSpace space(root);
  if (!space.start()) return 1;

  t0 = Clock::now();
  if (run("cp -r '" + (work / "copy-source").string() + "' '" + (root / "copy").string() + "'") != 0) return 1;
  Count copy = count_arrivals(space, "copy/", 1000, t0);
  std::printf("cp -r of 1000 files: %llu items in %.1f s, %llu repeated, %llu missing, %llu lagged\n",
              (unsigned long long)copy.items, copy.seconds, (unsigned long long)copy.repeated,
              (unsigned long long)copy.missing, (unsigned long long)copy.lagged);

  const Usage before = Usage::now();
  t0 = Clock::now();
  if (run("tar -C '" + root.string() + "' -xf '" + (work / "pack.tar").string() + "'") != 0) return 1;
  const double tar_watched = std::chrono::duration<double>(Clock::now() - t0).count();
  Count unpack = count_arrivals(space, "pack/", files, t0);
  const Usage after = Usage::now();
  std::printf("tar -x of %d files: %llu items in %.1f s, %llu repeated, %llu missing, %llu lagged\n", files,
              (unsigned long long)unpack.items, unpack.seconds, (unsigned long long)unpack.repeated,
              (unsigned long long)unpack.missing, (unsigned long long)unpack.lagged);
  std::printf("  tar -x into the watched space took %.2f s; first item at %.2f s, last at %.2f s\n", tar_watched,
              unpack.first, unpack.seconds);
  std::printf("  this process meanwhile: %.2f s user, %.2f s sys, %ld context switches\n", after.user - before.user,
              after.sys - before.sys, after.switches - before.switches);
  space.stop();
  const bool exact = copy.repeated == 0 && copy.missing == 0 && unpack.repeated == 0 && unpack.missing == 0;
  std::printf("unpack: %d files announced in %.1f s, %llu items, %llu lost, %llu repeated (tar -x alone: %.2f s)\n",
              files, unpack.seconds, (unsigned long long)unpack.items, (unsigned long long)unpack.missing,
              (unsigned long long)unpack.repeated, tar_alone);
  return exact ? 0 : 1;
}
