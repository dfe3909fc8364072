// The space scan over a fresh folder of 10,000 files of mixed sizes: files per second
// and MB/s hashed, next to sha256sum over the same files on the same warm cache.
//
// usage: bench_scan FOLDER   (FOLDER is created and filled; the caller removes it)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "workspace/scan.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// At 100 files a folder these make dir000 to dir099. The files/s figure divides kFiles, not the
// scan's entry count, by the time.
constexpr int kFiles = 10'000;
constexpr int kFilesPerFolder = 100;
constexpr int kRounds = 3;

// A xorshift generator. The seed must not be zero: from a zero state every shift and xor gives
// zero again.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // Both ends can come out: between(200, 8192) takes the remainder by 7993, which is 0 to 7992,
  // and adds 200.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// Mostly small text-sized files, some medium ones and a few large ones.
std::uint64_t pick_size(Rng& rng) {
  // Rolls 0 to 79 give a small file, 80 to 98 a medium one, and 99 alone a large one.
  const auto roll = rng.next() % 100;
  if (roll < 80) return rng.between(200, 8 * 1024);
  if (roll < 99) return rng.between(16 * 1024, 96 * 1024);
  return rng.between(256 * 1024, 1024 * 1024);
}

std::uint64_t make_files(const stdfs::path& root) {
  // The fixed seed gives the same sizes and contents on each run, so figures from separate runs
  // cover the same data.
  Rng rng{0x9E3779B97F4A7C15ull};
  std::uint64_t total = 0;
  std::string buffer;
  for (int i = 0; i < kFiles; ++i) {
    const auto folder = root / fmt::format("dir{:03}", i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0) stdfs::create_directories(folder);
    const auto size = pick_size(rng);
    buffer.resize(size);
    for (std::size_t j = 0; j < size; j += 8) {
      const auto word = rng.next();
      // One word fills eight bytes, lowest first. The second bound cuts the last word short: with
      // size 203, the word at 200 gives three bytes.
      for (std::size_t k = 0; k < 8 && j + k < size; ++k) buffer[j + k] = static_cast<char>(word >> (8 * k));
    }
    std::ofstream(folder / fmt::format("file{:05}.bin", i), std::ios::binary).write(buffer.data(), size);
    total += size;
  }
  return total;
}

// Keeps the fastest round, the one least disturbed by other load on the machine.
template <class F>
double best_seconds(F&& run) {
  double best = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const stdfs::path root = argv[1];
  stdfs::create_directories(root);
  const std::uint64_t bytes = make_files(root);
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("made {} files, {:.1f} MB, in {}\n", kFiles, mb, root.string());

  std::size_t entries = 0;
  bool ok = true;
  // Failure goes into a flag because best_seconds ignores what its callable returns; main reads it
  // once the rounds are over.
  const auto scan = [&] {
    std::vector<tarv::workspace::scan::FileManifestEntry> list;
    auto status = tarv::workspace::scan::scan_space_dir(root, root, list);
    if (!status) {
      std::fprintf(stderr, "scan failed: %s\n", status.error().c_str());
      ok = false;
    }
    entries = list.size();
  };
  scan();  // warms the page cache for both contenders
  const double scan_s = best_seconds(scan);
  if (!ok) return 1;

  // The names pass NUL-separated, and the pipeline's status is that of xargs, which is non-zero
  // when a sha256sum fails. The time includes starting the shell, find and sha256sum.
  const std::string command =
      fmt::format("cd '{}' && find . -type f -print0 | xargs -0 sha256sum > /dev/null", root.string());
  const double sum_s = best_seconds([&] {
    if (std::system(command.c_str()) != 0) ok = false;
  });
  if (!ok) {
    std::fprintf(stderr, "sha256sum failed\n");
    return 1;
  }

  fmt::print("scan: {} entries in {:.3f} s (best of {}); sha256sum: {:.3f} s\n", entries, scan_s, kRounds, sum_s);
  fmt::print("scan: {:.0f} files/s, {:.0f} MB/s (sha256sum: {:.0f} MB/s)\n", kFiles / scan_s, mb / scan_s,
             mb / sum_s);
  return 0;
}
