// The two passes of chunking measured apart, over random bytes in memory: the cut points
// alone (the gear hash), BLAKE3 alone over the whole input as one stream (what b3sum does), and
// both as the file chunker drives them, in reads of 1 MiB. Each figure is the best of several
// rounds, in GB/s of input.
//   bench_chunk_parts [MIB]   MIB of input, 256 unless told
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <vector>

#include "platform/cdc/cdc.h"
#include "platform/hash/hash.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarv::cdc::Cut;
using tarv::cdc::Cutter;
using tarv::cdc::Sizes;

// The sizes a file of 1 GiB is cut with, as the chunk benchmark's file is.
constexpr Sizes kSizes{1'048'576, 4'194'304, 16'777'216, 1};
constexpr std::size_t kRead = 1 << 20;

template <class F>
double best_gbps(std::size_t bytes, F&& f) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto t = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
  }
  return static_cast<double>(bytes) / best / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::vector<std::uint8_t> data(mib << 20);
  std::mt19937_64 rng(1);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v), 8, data.data() + i);
  }
  std::size_t chunks = 0;
  std::size_t tested = 0;  // no byte before the minimum is looked at
  const double cut = best_gbps(data.size(), [&] {
    tarv::cdc::Chunker chunker(data, kSizes);
    Cut c;
    chunks = tested = 0;
    while (chunker.next(c)) {
      ++chunks;
      tested += c.length > kSizes.min ? c.length - kSizes.min : 0;
    }
  });
  tarv::hash::Digest sink{};
  const double blake3 = best_gbps(data.size(), [&] { sink = tarv::hash::blake3(data); });
  const double both = best_gbps(data.size(), [&] {
    Cutter cutter(data.size(), kSizes);
    std::optional<tarv::hash::Blake3> hasher(std::in_place);
    for (std::size_t at = 0; at < data.size(); at += kRead) {
      std::span<const std::uint8_t> rest(data.data() + at, std::min(kRead, data.size() - at));
      while (!rest.empty()) {
        bool ended = false;
        const std::size_t taken = cutter.feed(rest, ended);
        hasher->update(rest.first(taken));
        rest = rest.subspan(taken);
        if (ended) {
          sink = hasher->finish();
          hasher.emplace();
        }
      }
    }
  });
  std::printf("%zu chunks; digest byte %u\n", chunks, static_cast<unsigned>(sink[0]));
  std::printf("cut alone: %.2f GB/s of input, %.2f GB/s of the %.0f%% of bytes the gear hash goes over\n", cut,
              cut * static_cast<double>(tested) / static_cast<double>(std::max<std::size_t>(data.size(), 1)),
              100.0 * static_cast<double>(tested) / static_cast<double>(std::max<std::size_t>(data.size(), 1)));
  std::printf("blake3 alone: %.2f GB/s\n", blake3);
  std::printf("chunk-parts: %.2f GB/s cut and hashed (cut alone %.2f, BLAKE3 alone %.2f)\n", both, cut, blake3);
  return 0;
}
