#include "platform/diff/myers.h"

#include <algorithm>
#include <limits>
#include <optional>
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

std::optional<std::vector<EditRun>> myers_within(std::span<const std::uint32_t> from,
                                                 std::span<const std::uint32_t> to, std::uint64_t max_cost) {
  ScriptBuilder out;
  Budget budget{max_cost};
  diff_into(from, to, out, budget);
  if (budget.spent) return std::nullopt;
  return std::move(out).finish();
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
