// Diff and apply of a 1 MB text into its CRDT document: a small edit and a rewrite of a
// large stretch, each against replacing the whole text in one edit (what a naive
// bridge would do, and what peers would then have to merge as one block).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crdt/bridge.h"
#include "crdt/text_diff.h"
#include "platform/diff/myers.h"

using namespace tarv;
using Clock = std::chrono::steady_clock;

namespace {

std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "Grüße",
                                 "café", "naïve", "sync", "peer", "board", "shape", "text", "line"};
  std::string out;
  std::size_t column = 0;
  while (out.size() < bytes) {
    const std::string word = kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += word;
    column += word.size() + 1;
    if (column > 70) {
      out += '\n';
      column = 0;
    } else {
      out += ' ';
    }
  }
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double diff_only_ms;
  double diff_apply_ms;
  double replace_ms;
  std::size_t ops;
  std::size_t update_bytes;
  std::size_t replace_update_bytes;
};

// One round of each: the diff alone, the diff applied to a fresh document, and the whole
// text replaced in a fresh document.
Figures measure_once(const std::string& before, const std::string& after) {
  Figures f{};
  {
    const auto start = Clock::now();
    const auto script = diff::text_script(before, after, crdt::kDiffCost);
    f.diff_only_ms = ms_since(start);
    if (script.runs.empty() && before != after) std::fprintf(stderr, "EMPTY SCRIPT\n");
  }
  {
    crdt::CrdtDocument doc = crdt::bridge::seed_from_text(before);
    const auto sv = doc.encode_state_vector();
    const auto start = Clock::now();
    f.ops = crdt::apply_diff_to_doc(doc, before, after).size();
    f.diff_apply_ms = ms_since(start);
    f.update_bytes = doc.encode_update_since(sv)->size();
    if (doc.text() != after) std::fprintf(stderr, "MISMATCH after diff\n");
  }
  {
    crdt::CrdtDocument doc = crdt::bridge::seed_from_text(before);
    const auto sv = doc.encode_state_vector();
    const auto start = Clock::now();
    doc.apply_local_edit(0, static_cast<std::uint32_t>(before.size()), after);
    f.replace_ms = ms_since(start);
    f.replace_update_bytes = doc.encode_update_since(sv)->size();
  }
  return f;
}

// The median of five rounds of each figure: one round on a shared machine is as often a
// stall of the machine as the cost of the work, and both sides are measured alike.
Figures measure(const std::string& before, const std::string& after) {
  constexpr int kRounds = 5;
  std::vector<Figures> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(measure_once(before, after));
  const auto median = [&](double Figures::*field) {
    std::vector<double> values;
    for (const Figures& r : rounds) values.push_back(r.*field);
    std::nth_element(values.begin(), values.begin() + kRounds / 2, values.end());
    return values[kRounds / 2];
  };
  Figures f = rounds.back();
  f.diff_only_ms = median(&Figures::diff_only_ms);
  f.diff_apply_ms = median(&Figures::diff_apply_ms);
  f.replace_ms = median(&Figures::replace_ms);
  return f;
}

}  // namespace

int main() {
  std::mt19937 rng(42);
  const std::string text = words(rng, 1 << 20);

  std::string small = text;
  small.replace(small.size() / 2, 12, "EDITED HERE ✓");
  small.insert(small.size() / 4, "a new sentence, typed in.\n");

  // A rewrite of a 16 KiB stretch: exact Myers costs O(N·D), so a rewrite of the whole
  // megabyte (D near 2·10^6) is out of reach for any minimal diff, and the rewritten
  // stretch itself is past the cost bound.
  std::string rewrite = text;
  const std::size_t at = text.size() / 3;
  rewrite.replace(at, 16 << 10, words(rng, 16 << 10));

  const Figures s = measure(text, small);
  const Figures r = measure(text, rewrite);
  std::printf("text: %zu bytes\n", text.size());
  std::printf("diff alone (lines, then characters, bounded): %.1f ms small edit, %.1f ms 16 KiB rewrite\n", s.diff_only_ms, r.diff_only_ms);
  std::printf("small edit: diff+apply %.1f ms, %zu edits, update %zu bytes; full replace %.1f ms, update %zu bytes\n",
              s.diff_apply_ms, s.ops, s.update_bytes, s.replace_ms, s.replace_update_bytes);
  std::printf("16 KiB rewrite: diff+apply %.1f ms, %zu edits, update %zu bytes; full replace %.1f ms, update %zu bytes\n",
              r.diff_apply_ms, r.ops, r.update_bytes, r.replace_ms, r.replace_update_bytes);
  std::printf("crdt-diff: %.1f ms small edit, %.1f ms 16 KiB rewrite of a 1 MB text (full replace %.1f ms, "
              "update %zu vs %zu bytes)\n",
              s.diff_apply_ms, r.diff_apply_ms, s.replace_ms, s.update_bytes, s.replace_update_bytes);
  return 0;
}
