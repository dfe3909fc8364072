// A reconcile pass over a space of unchanged files (10,000 unless told), next to a bare
// walk of the same folder that only lists the entries and reads their metadata (what any
// pass must do at least).
//
// usage: bench_reconcile FOLDER [FILES]   (FOLDER is created and filled; the caller removes it)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "watcher/reconciler.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::size_t bare_walk(const fs::path& root) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().native().starts_with('.')) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: bench_reconcile FOLDER [FILES]\n");
    return 2;
  }
  const fs::path root = argv[1];
  const int kFiles = argc == 3 ? std::stoi(argv[2]) : 10'000;
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".md");  // 100 a folder
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "file " << i << "\n" << std::string(static_cast<std::size_t>(i % 2000), 'x') << "\n";
  }
  // Times in the past, so that no file falls in the recording second.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) fs::last_write_time(e.path(), old);

  tarv::workspace::SpaceManifest copy;
  copy.space_id = "bench";
  tarv::watcher::reconciler::ReconcileMemory memory;
  auto first = tarv::watcher::reconciler::reconcile_space(root, copy, nullptr, memory);
  if (!first || first->size() != static_cast<std::size_t>(kFiles)) {
    std::fprintf(stderr, "the first pass did not record every file\n");
    return 1;
  }
  std::vector<double> passes, walks;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    auto events = tarv::watcher::reconciler::reconcile_space(root, copy, nullptr, memory);
    passes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!events || !events->empty()) {
      std::fprintf(stderr, "an unchanged space gave events\n");
      return 1;
    }
    t0 = Clock::now();
    if (bare_walk(root) != static_cast<std::size_t>(kFiles)) {
      std::fprintf(stderr, "the bare walk miscounted\n");
      return 1;
    }
    walks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double pass = median(passes), walk = median(walks);
  std::printf("reconcile: %.1f ms per pass over %d unchanged files (bare lstat walk: %.1f ms, %.1fx)\n", pass, kFiles,
              walk, pass / walk);
  return 0;
}
