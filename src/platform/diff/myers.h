// Minimal edit scripts between two token sequences (Myers' O(ND) algorithm in its
// linear-space divide-and-conquer form), the split of UTF-8 text into character tokens
// with their byte offsets, and the script between two texts found by lines first.
//
// The script is a list of runs. Positions are implied: an Equal run advances both
// sequences, a Delete run advances the old one, an Insert run the new one. Wherever a
// stretch of the old sequence is replaced by a stretch of the new one, the deletions
// come first. `myers` has no time limit: its result is always a minimal script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarv::diff {

enum class EditKind : std::uint8_t { Equal, Delete, Insert };

struct EditRun {
  EditKind kind;
  std::size_t count;
  bool operator==(const EditRun&) const = default;
};

// The edit script that turns `from` into `to`. Adjacent runs never share a kind.
std::vector<EditRun> myers(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to);

// The length of the longest common subsequence of the two, in about |from|·|to|/64 steps.
std::size_t common_subsequence_length(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to);

// The script that keeps the common start and end and replaces everything between them
// in one stretch: what stands in for a script too costly to find.
std::vector<EditRun> replacement_script(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to);

// A text split into characters (Unicode scalar values). `offsets` has one entry more
// than `tokens`: character i spans bytes [offsets[i], offsets[i + 1]). A byte that does
// not start a well-formed UTF-8 sequence becomes a token of its own, distinct from
// every scalar value, so any byte string round-trips.
struct CharSplit {
  std::vector<std::uint32_t> tokens;
  std::vector<std::uint32_t> offsets;
};

CharSplit split_chars(std::string_view text);

// The script between two texts, counted in UTF-8 bytes; every run starts and ends on a
// character boundary of both texts (as split_chars draws them). The common start and
// end are equal runs; what lies between is diffed by lines, and each stretch of changed
// lines by characters. The whole search spends at most `max_cost` steps (a step is one
// diagonal of the search looked at, or one equal token followed along it; a script of D
// edits between sequences of N tokens in all costs about N times D): a stretch of lines it can no longer pay for by characters, or whose
// difference is plainly too large to pay for (judged by its common subsequence where
// that is cheap to count), is replaced whole but for its common start and end, and
// `replaced` counts those stretches (one for all of it when the lines themselves cost
// too much).
struct TextScript {
  std::vector<EditRun> runs;
  std::size_t replaced = 0;
};

TextScript text_script(std::string_view from, std::string_view to, std::uint64_t max_cost);

// True when split_chars would give no token of its own to a stray byte: the text is
// well-formed UTF-8. Keeps nothing, so it costs no memory for a large file.
bool is_well_formed_utf8(std::string_view text);

}  // namespace tarv::diff
