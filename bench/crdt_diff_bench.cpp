// Diff and apply of a 1 MB text into its CRDT document: a small edit and a rewrite of a
// large stretch, each against replacing the whole text in one edit (what a naive
// bridge would do, and what peers would then have to merge as one block).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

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

Figures measure(const std::string& before, const std::string& after) {
  Figures f{};
  for (int warm = 0; warm < 2; ++warm) {  // the second round runs with the pages already mapped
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
