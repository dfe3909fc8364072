// Whole-manifest save and load of a space with many files, next to the JSON library
// parsing and writing the same bytes into its own plain document (no strict checks, no
// records). Prints the medians of several rounds; the last line is the figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "workspace/manifest.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on its own copy because it sorts. Index size / 2 is the exact middle of an odd count (the
// fourth of 7 values) and the upper of the two middle ones of an even count. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Builds the same content for the same count on each run, so runs can be compared. The repeated
// letters just fill the string fields to 64 characters.
tarv::workspace::SpaceManifest make_manifest(int files) {
  tarv::workspace::SpaceManifest m;
  m.space_id = "bench-space";
  for (int i = 0; i < files; ++i) {
    char id[32];
    // Zero-pads to ten digits: i = 0 gives 0a1b2c3d-0000000001, 19 characters and the terminator,
    // well within the buffer.
    std::snprintf(id, sizeof id, "0a1b2c3d-%010d", i + 1);
    m.files["projects/p" + std::to_string(i % 50) + "/notes-" + std::to_string(i) + ".md"] =
        tarv::workspace::FileMeta{static_cast<std::uint64_t>(1000 + i), 1700000000u + static_cast<std::uint64_t>(i),
                       std::string(64, 'a'), std::string(64, 'b'), id, std::string(64, 'c')};
  }
  // One deletion record for every ten files: 10,000 files give 1,000 records, fewer than ten give
  // none.
  for (int i = 0; i < files / 10; ++i)
    m.deleted["old/gone-" + std::to_string(i) + ".md"] = tarv::workspace::DeletionRecord{std::string(64, 'd'), 1700000000, {"peer-a"}};
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_manifest SPACE_DIR [FILES]\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  constexpr int kRounds = 7;
  const tarv::workspace::SpaceManifest manifest = make_manifest(files);

  std::vector<double> save_ms, load_ms, plain_parse_ms, plain_dump_ms;
  std::size_t bytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    if (auto saved = manifest.save(root); !saved) {
      std::fprintf(stderr, "save failed: %s\n", saved.error().c_str());
      return 1;
    }
    save_ms.push_back(ms_since(start));

    start = Clock::now();
    auto loaded = tarv::workspace::SpaceManifest::load(root);
    load_ms.push_back(ms_since(start));
    // The load can fail, or succeed with no manifest inside; comparing the file counts also
    // catches entries lost on the way. The time was taken above, so the check costs nothing in the
    // figure.
    if (!loaded || !*loaded || (*loaded)->files.size() != manifest.files.size()) {
      std::fprintf(stderr, "load failed\n");
      return 1;
    }

    // Reading the stored text back stays outside the timed spans. The plain parse thus starts from
    // text in memory, while SpaceManifest::load starts from the folder.
    std::ifstream in(tarv::workspace::SpaceManifest::path_in(root), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string stored = text.str();
    bytes = stored.size();
    start = Clock::now();
    auto plain = nlohmann::json::parse(stored);
    plain_parse_ms.push_back(ms_since(start));
    start = Clock::now();
    std::string dumped = plain.dump(2);
    // Goes to a file of its own so the manifest stays as saved. The temporary stream closes at the
    // end of the statement, so the write is finished before the clock is read.
    std::ofstream(root / "plain.json", std::ios::binary) << dumped;
    plain_dump_ms.push_back(ms_since(start));
  }
  std::printf("files: %d, manifest bytes: %zu, rounds: %d (medians)\n", files, bytes, kRounds);
  std::printf("SpaceManifest::save %.1f ms, SpaceManifest::load %.1f ms\n", median(save_ms), median(load_ms));
  std::printf("nlohmann::json dump+write %.1f ms, parse %.1f ms\n", median(plain_dump_ms), median(plain_parse_ms));
  std::printf("manifest: load %.1f ms, save %.1f ms for %d files (plain nlohmann::json parse %.1f ms, dump+write %.1f ms)\n",
              median(load_ms), median(save_ms), files, median(plain_parse_ms), median(plain_dump_ms));
  return 0;
}
