// Save-to-broadcast latency in a watched space with the real settle window: the time from
// writing a file to its CRDT update on the local-change broadcast, next to a bare timer of
// the settle window on the same runtime.
//
// usage: bench_watch_latency FOLDER   (FOLDER is created; the caller removes it)
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "watch_pipeline.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSaves = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_watch_latency FOLDER\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  std::filesystem::create_directories(root);
  write(root / "note.md", "start\n");
  tarv::bench::WatchedSpace space(root);
  if (!space.start()) {
    std::fprintf(stderr, "the watcher did not start\n");
    return 1;
  }
  while (space.next(500ms)) {
  }

  std::vector<double> latencies;
  std::string text = "start\n";
  for (int i = 0; i < kSaves; ++i) {
    text += "line " + std::to_string(i) + "\n";
    const auto saved = Clock::now();
    write(root / "note.md", text);
    std::optional<tarv::watcher::StampedDelta> item;
    while ((item = space.next(3000ms)) && item->delta.key != "note.md") {
    }
    if (!item) {
      std::fprintf(stderr, "save %d never reached the broadcast\n", i);
      return 1;
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - saved).count());
    std::this_thread::sleep_for(100ms);
  }

  std::vector<double> timers;
  for (int i = 0; i < kSaves; ++i) {
    const auto started = Clock::now();
    space.rt.block_on(tarv::async::sleep_for(tarv::watcher::engine::kSettleWindow));
    timers.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  const double lat = median(latencies), timer = median(timers);
  std::printf("saves: %d, median %.1f ms, min %.1f ms, max %.1f ms\n", kSaves, lat,
              *std::min_element(latencies.begin(), latencies.end()), *std::max_element(latencies.begin(), latencies.end()));
  std::printf("watch-latency: %.1f ms median save-to-broadcast (bare %.0f ms settle timer: %.1f ms, so +%.1f ms)\n", lat,
              std::chrono::duration<double, std::milli>(tarv::watcher::engine::kSettleWindow).count(), timer, lat - timer);
  return 0;
}
