#include "platform/diff/myers.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tarv::diff {
namespace {

using Tokens = std::span<const std::uint32_t>;

class ScriptBuilder {
 public:
  void add(EditKind kind, std::size_t count) {
    if (count == 0) return;
    if (!runs_.empty() && runs_.back().kind == kind) {
      runs_.back().count += count;
    } else {
      runs_.push_back({kind, count});
    }
  }

  // Within every stretch between two equal runs, all deletions go before all insertions.
  std::vector<EditRun> finish() && {
    std::vector<EditRun> out;
    out.reserve(runs_.size());
    std::size_t deleted = 0;
    std::size_t inserted = 0;
    auto flush = [&] {
      if (deleted) out.push_back({EditKind::Delete, deleted});
      if (inserted) out.push_back({EditKind::Insert, inserted});
      deleted = inserted = 0;
    };
    for (const EditRun& run : runs_) {
      if (run.kind == EditKind::Delete) {
        deleted += run.count;
      } else if (run.kind == EditKind::Insert) {
        inserted += run.count;
      } else {
        flush();
        out.push_back(run);
      }
    }
    flush();
    return out;
  }

 private:
  std::vector<EditRun> runs_;
};

std::size_t common_prefix(Tokens a, Tokens b) {
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return static_cast<std::size_t>(ia - a.begin());
}

std::size_t common_suffix(Tokens a, Tokens b) {
  auto [ia, ib] = std::mismatch(a.rbegin(), a.rend(), b.rbegin(), b.rend());
  return static_cast<std::size_t>(ia - a.rbegin());
}

struct SplitPoint {
  std::size_t x;
  std::size_t y;
};

// What a search may still spend: a step is one diagonal looked at or one token of a snake
// followed. Once it is spent the search stops and says so.
struct Budget {
  std::uint64_t left;
  bool spent = false;
  bool take(std::uint64_t steps) {
    if (spent || steps > left) {
      spent = true;
      return false;
    }
    left -= steps;
    return true;
  }
};

// Runs the forward and the backward search at once until their paths overlap, and
// returns the point where they meet: a minimal script passes through it. No point means
// the sequences share no token. Both sequences are non-empty here, and their first
// and last tokens differ. The arrays live only until the point is known, so the
// recursion above stays linear in space.
std::optional<SplitPoint> middle_point(Tokens a, Tokens b, Budget& budget) {
  const auto n = static_cast<std::int64_t>(a.size());
  const auto m = static_cast<std::int64_t>(b.size());
  const std::int64_t max_d = (n + m + 1) / 2;
  const std::int64_t v_offset = max_d;
  const std::int64_t v_length = 2 * max_d + 2;
  std::vector<std::int64_t> v1(static_cast<std::size_t>(v_length), -1);
  std::vector<std::int64_t> v2(static_cast<std::size_t>(v_length), -1);
  v1[static_cast<std::size_t>(v_offset + 1)] = 0;
  v2[static_cast<std::size_t>(v_offset + 1)] = 0;
  const std::int64_t delta = n - m;
  const bool front = (delta % 2) != 0;  // which search can detect the overlap
  std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
  auto at = [](std::vector<std::int64_t>& v, std::int64_t i) -> std::int64_t& {
    return v[static_cast<std::size_t>(i)];
  };

  for (std::int64_t d = 0; d < max_d; ++d) {
    for (std::int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const std::int64_t k1_offset = v_offset + k1;
      std::int64_t x1;
      if (k1 == -d || (k1 != d && at(v1, k1_offset - 1) < at(v1, k1_offset + 1))) {
        x1 = at(v1, k1_offset + 1);
      } else {
        x1 = at(v1, k1_offset - 1) + 1;
      }
      std::int64_t y1 = x1 - k1;
      const std::int64_t snake_from1 = x1;
      while (x1 < n && y1 < m && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)]) {
        ++x1;
        ++y1;
      }
      if (!budget.take(1 + static_cast<std::uint64_t>(x1 - snake_from1))) return std::nullopt;
      at(v1, k1_offset) = x1;
      if (x1 > n) {
        k1end += 2;  // ran off the right edge
      } else if (y1 > m) {
        k1start += 2;  // ran off the bottom edge
      } else if (front) {
        const std::int64_t k2_offset = v_offset + delta - k1;
        if (k2_offset >= 0 && k2_offset < v_length && at(v2, k2_offset) != -1) {
          const std::int64_t x2 = n - at(v2, k2_offset);
          if (x1 >= x2) return SplitPoint{static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
    }

    for (std::int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const std::int64_t k2_offset = v_offset + k2;
      std::int64_t x2;
      if (k2 == -d || (k2 != d && at(v2, k2_offset - 1) < at(v2, k2_offset + 1))) {
        x2 = at(v2, k2_offset + 1);
      } else {
        x2 = at(v2, k2_offset - 1) + 1;
      }
      std::int64_t y2 = x2 - k2;
      const std::int64_t snake_from2 = x2;
      while (x2 < n && y2 < m &&
             a[static_cast<std::size_t>(n - x2 - 1)] == b[static_cast<std::size_t>(m - y2 - 1)]) {
        ++x2;
        ++y2;
      }
      if (!budget.take(1 + static_cast<std::uint64_t>(x2 - snake_from2))) return std::nullopt;
      at(v2, k2_offset) = x2;
      if (x2 > n) {
        k2end += 2;
      } else if (y2 > m) {
        k2start += 2;
      } else if (!front) {
        const std::int64_t k1_offset = v_offset + delta - k2;
        if (k1_offset >= 0 && k1_offset < v_length && at(v1, k1_offset) != -1) {
          const std::int64_t x1 = at(v1, k1_offset);
          const std::int64_t y1 = v_offset + x1 - k1_offset;
          if (x1 >= n - x2) return SplitPoint{static_cast<std::size_t>(x1), static_cast<std::size_t>(y1)};
        }
      }
    }
  }
  return std::nullopt;
}

void diff_into(Tokens a, Tokens b, ScriptBuilder& out, Budget& budget) {
  const std::size_t prefix = common_prefix(a, b);
  out.add(EditKind::Equal, prefix);
  a = a.subspan(prefix);
  b = b.subspan(prefix);
  const std::size_t suffix = common_suffix(a, b);
  a = a.first(a.size() - suffix);
  b = b.first(b.size() - suffix);

  if (a.empty() || b.empty() || budget.spent) {
    out.add(EditKind::Delete, a.size());
    out.add(EditKind::Insert, b.size());
  } else if (auto split = middle_point(a, b, budget)) {
    diff_into(a.first(split->x), b.first(split->y), out, budget);
    diff_into(a.subspan(split->x), b.subspan(split->y), out, budget);
  } else {
    out.add(EditKind::Delete, a.size());
    out.add(EditKind::Insert, b.size());
  }
  out.add(EditKind::Equal, suffix);
}

// A byte that is not a UTF-8 continuation byte never lies inside a longer sequence, so
// split_chars starts a character there; so it does at the end of the text.
bool starts_character(std::string_view text, std::size_t i) {
  return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// The lines of a text, each with its line feed (the last one may have none).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// One token per line, equal exactly when the lines are, across both texts.
std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> line_tokens(
    const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(a.size() + b.size());
  const auto tokenize = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> tokens;
    tokens.reserve(lines.size());
    for (std::string_view line : lines) {
      tokens.push_back(ids.try_emplace(line, static_cast<std::uint32_t>(ids.size())).first->second);
    }
    return tokens;
  };
  auto ta = tokenize(a);
  auto tb = tokenize(b);
  return {std::move(ta), std::move(tb)};
}

std::size_t bytes_of(const std::vector<std::string_view>& lines, std::size_t first, std::size_t count) {
  std::size_t bytes = 0;
  for (std::size_t k = first; k < first + count; ++k) bytes += lines[k].size();
  return bytes;
}

// Adds the script of one stretch of changed lines, found by characters and counted in
// bytes. Past the budget the stretch is replaced whole but for its common start and
// end; true when it was.
bool add_character_stretch(std::string_view a, std::string_view b, ScriptBuilder& out, Budget& budget);

// Adds the script of two texts whose first and last characters differ (both non-empty):
// lines first, then characters within each stretch of changed lines.
void add_by_lines(std::string_view a, std::string_view b, ScriptBuilder& out, Budget& budget,
                  std::size_t& replaced) {
  const std::vector<std::string_view> la = lines_of(a);
  const std::vector<std::string_view> lb = lines_of(b);
  const auto [ta, tb] = line_tokens(la, lb);
  ScriptBuilder lines;
  diff_into(ta, tb, lines, budget);
  if (budget.spent) {
    out.add(EditKind::Delete, a.size());
    out.add(EditKind::Insert, b.size());
    ++replaced;
    return;
  }
  const std::vector<EditRun> script = std::move(lines).finish();
  std::size_t x = 0, y = 0;    // next line of a, of b
  std::size_t ax = 0, by = 0;  // its byte offset
  for (std::size_t r = 0; r < script.size(); ++r) {
    if (script[r].kind == EditKind::Equal) {
      const std::size_t bytes = bytes_of(la, x, script[r].count);
      out.add(EditKind::Equal, bytes);
      x += script[r].count, y += script[r].count;
      ax += bytes, by += bytes;
      continue;
    }
    std::size_t deleted = 0, inserted = 0;  // lines
    if (script[r].kind == EditKind::Delete) {
      deleted = script[r].count;
      if (r + 1 < script.size() && script[r + 1].kind == EditKind::Insert) inserted = script[++r].count;
    } else {
      inserted = script[r].count;
    }
    const std::string_view old_part = a.substr(ax, bytes_of(la, x, deleted));
    const std::string_view new_part = b.substr(by, bytes_of(lb, y, inserted));
    if (old_part.empty() || new_part.empty()) {
      out.add(EditKind::Delete, old_part.size());
      out.add(EditKind::Insert, new_part.size());
    } else if (add_character_stretch(old_part, new_part, out, budget)) {
      ++replaced;
    }
    x += deleted, y += inserted;
    ax += old_part.size(), by += new_part.size();
  }
}

// True when the search of a script between the two is sure to cost more than is left.
// It looks at about D²/4 diagonals at the least for a script of D edits (far more on
// unrelated texts), and D follows from the longest common subsequence, which costs one
// step per 64 tokens of `b` for each token of `a`: counted only where that is cheap
// beside what it may save.
bool beyond_budget(Tokens a, Tokens b, Budget& budget) {
  const std::uint64_t count_cost = a.size() * ((b.size() + 63) / 64);
  if (budget.spent || count_cost > budget.left / 4) return false;
  budget.take(count_cost);
  const std::uint64_t d = a.size() + b.size() - 2 * common_subsequence_length(a, b);
  return d * d / 4 > budget.left;
}

bool add_character_stretch(std::string_view a, std::string_view b, ScriptBuilder& out, Budget& budget) {
  const CharSplit ca = split_chars(a);
  const CharSplit cb = split_chars(b);
  ScriptBuilder chars;
  const bool hopeless = beyond_budget(ca.tokens, cb.tokens, budget);
  if (!hopeless) diff_into(ca.tokens, cb.tokens, chars, budget);
  const bool replaced = hopeless || budget.spent;
  const std::vector<EditRun> script =
      replaced ? replacement_script(ca.tokens, cb.tokens) : std::move(chars).finish();
  std::size_t i = 0, j = 0;
  for (const EditRun& run : script) {
    switch (run.kind) {
      case EditKind::Equal:
        out.add(run.kind, ca.offsets[i + run.count] - ca.offsets[i]);
        i += run.count, j += run.count;
        break;
      case EditKind::Delete:
        out.add(run.kind, ca.offsets[i + run.count] - ca.offsets[i]);
        i += run.count;
        break;
      case EditKind::Insert:
        out.add(run.kind, cb.offsets[j + run.count] - cb.offsets[j]);
        j += run.count;
        break;
    }
  }
  return replaced;
}

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::uint32_t& scalar) {
  const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(text[j]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) {
    scalar = lead;
    return 1;
  }
  std::size_t length;
  std::uint32_t value;
  std::uint32_t min_value;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, min_value = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, min_value = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, min_value = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t j = 1; j < length; ++j) {
    const unsigned char c = byte(i + j);
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  scalar = value;
  return length;
}

}  // namespace

std::vector<EditRun> myers(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to) {
  ScriptBuilder out;
  Budget unbounded{std::numeric_limits<std::uint64_t>::max()};
  diff_into(from, to, out, unbounded);
  return std::move(out).finish();
}

std::size_t common_subsequence_length(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  // Bit j of `v` is 0 where the common subsequence of the tokens seen so far and b[0..j]
  // grows at j; each token of `a` updates all of b at once, 64 bits a word.
  const std::size_t words = (b.size() + 63) / 64;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> matches;
  for (std::size_t j = 0; j < b.size(); ++j) {
    std::vector<std::uint64_t>& m = matches[b[j]];
    if (m.empty()) m.resize(words);
    m[j / 64] |= std::uint64_t{1} << (j % 64);
  }
  std::vector<std::uint64_t> v(words, ~std::uint64_t{0});
  for (std::uint32_t token : a) {
    const auto it = matches.find(token);
    if (it == matches.end()) continue;  // a token b lacks changes nothing
    const std::vector<std::uint64_t>& m = it->second;
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t kept = v[w] & m[w];
      const std::uint64_t partial = v[w] + kept;
      const std::uint64_t sum = partial + carry;
      carry = (partial < v[w]) | (sum < partial);
      v[w] = sum | (v[w] & ~m[w]);
    }
  }
  std::size_t zeros = 0;  // the bits past b's end stay set
  for (std::uint64_t word : v) zeros += 64 - static_cast<std::size_t>(std::popcount(word));
  return zeros;
}

std::vector<EditRun> replacement_script(std::span<const std::uint32_t> from, std::span<const std::uint32_t> to) {
  ScriptBuilder out;
  const std::size_t prefix = common_prefix(from, to);
  const std::size_t suffix = common_suffix(from.subspan(prefix), to.subspan(prefix));
  out.add(EditKind::Equal, prefix);
  out.add(EditKind::Delete, from.size() - prefix - suffix);
  out.add(EditKind::Insert, to.size() - prefix - suffix);
  out.add(EditKind::Equal, suffix);
  return std::move(out).finish();
}

CharSplit split_chars(std::string_view text) {
  constexpr std::uint32_t kStrayByteBase = 0x110000;  // above every scalar value
  CharSplit split;
  split.tokens.reserve(text.size());
  split.offsets.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t scalar = 0;
    std::size_t length = utf8_sequence_length(text, i, scalar);
    if (length == 0) {
      scalar = kStrayByteBase + static_cast<unsigned char>(text[i]);
      length = 1;
    }
    split.tokens.push_back(scalar);
    split.offsets.push_back(static_cast<std::uint32_t>(i));
    i += length;
  }
  split.offsets.push_back(static_cast<std::uint32_t>(text.size()));
  return split;
}

TextScript text_script(std::string_view from, std::string_view to, std::uint64_t max_cost) {
  std::size_t prefix = static_cast<std::size_t>(std::mismatch(from.begin(), from.end(), to.begin(), to.end()).first -
                                                from.begin());
  while (prefix > 0 && !(starts_character(from, prefix) && starts_character(to, prefix))) --prefix;
  const std::string_view from_rest = from.substr(prefix);
  const std::string_view to_rest = to.substr(prefix);
  std::size_t suffix = static_cast<std::size_t>(
      std::mismatch(from_rest.rbegin(), from_rest.rend(), to_rest.rbegin(), to_rest.rend()).first -
      from_rest.rbegin());
  while (suffix > 0 && !(starts_character(from, from.size() - suffix) && starts_character(to, to.size() - suffix))) {
    --suffix;
  }
  const std::string_view a = from_rest.substr(0, from_rest.size() - suffix);
  const std::string_view b = to_rest.substr(0, to_rest.size() - suffix);

  TextScript result;
  ScriptBuilder out;
  out.add(EditKind::Equal, prefix);
  if (a.empty() || b.empty()) {
    out.add(EditKind::Delete, a.size());
    out.add(EditKind::Insert, b.size());
  } else {
    Budget budget{max_cost};
    add_by_lines(a, b, out, budget, result.replaced);
  }
  out.add(EditKind::Equal, suffix);
  result.runs = std::move(out).finish();
  return result;
}

bool is_well_formed_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t scalar = 0;
    const std::size_t length = utf8_sequence_length(text, i, scalar);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace tarv::diff
