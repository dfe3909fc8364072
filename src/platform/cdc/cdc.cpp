#include "platform/cdc/cdc.h"

#include <array>
#include <cmath>

#include "platform/cdc/gear.h"

namespace tarv::cdc {
namespace {

// Masks by the number of bits of the size they aim at (index = log2 of the size); the bits
// are spread over the upper half of the hash, where the gear hash mixes best.
constexpr std::array<std::uint64_t, 26> kMasks = {
    0,                    // 1 B, unused
    0,                    // 2 B, unused
    0,                    // 4 B, unused
    0,                    // 8 B, unused
    0,                    // 16 B, unused
    0x0000000001804110,   // 32 B, only reached at level 3
    0x0000000001803110,   // 64 B
    0x0000000018035100,   // 128 B
    0x0000001800035300,   // 256 B
    0x0000019000353000,   // 512 B
    0x0000590003530000,   // 1 KiB
    0x0000d90003530000,   // 2 KiB
    0x0000d90103530000,   // 4 KiB
    0x0000d90303530000,   // 8 KiB
    0x0000d90313530000,   // 16 KiB
    0x0000d90f03530000,   // 32 KiB
    0x0000d90303537000,   // 64 KiB
    0x0000d90703537000,   // 128 KiB
    0x0000d90707537000,   // 256 KiB
    0x0000d91707537000,   // 512 KiB
    0x0000d91747537000,   // 1 MiB
    0x0000d91767537000,   // 2 MiB
    0x0000d93767537000,   // 4 MiB
    0x0000d93777537000,   // 8 MiB
    0x0000d93777577000,   // 16 MiB
    0x0000db3777577000,   // 32 MiB, only reached above the average
};

// Each gear entry shifted left by one: the first byte of a two-byte step.
constexpr std::array<std::uint64_t, 256> make_gear_ls() {
  std::array<std::uint64_t, 256> out{};
  for (std::size_t i = 0; i < 256; ++i) out[i] = detail::kGear[i] << 1;
  return out;
}
constexpr auto kGearLs = make_gear_ls();

unsigned bits_of(std::size_t avg) { return static_cast<unsigned>(std::lround(std::log2(static_cast<double>(avg)))); }

}  // namespace

Status validate(const Sizes& s) {
  if (s.min < 64 || s.min > s.avg || s.avg > s.max || s.max > (std::size_t{1} << 30))
    return fail("chunk sizes must satisfy 64 <= min <= avg <= max <= 1 GiB (min " + std::to_string(s.min) + ", avg " +
                std::to_string(s.avg) + ", max " + std::to_string(s.max) + ")");
  if (s.level > 3) return fail("normalisation level " + std::to_string(s.level) + " is above 3");
  const unsigned bits = bits_of(s.avg);
  if (bits < s.level + 6 || bits + s.level >= kMasks.size())
    return fail("no masks for an average of " + std::to_string(s.avg) + " bytes at level " + std::to_string(s.level));
  return {};
}

Chunker::Chunker(std::span<const std::uint8_t> data, const Sizes& sizes)
    : data_(data), min_(sizes.min), avg_(sizes.avg), max_(sizes.max) {
  const unsigned bits = bits_of(sizes.avg);
  mask_s_ = kMasks[bits + sizes.level];
  mask_l_ = kMasks[bits - sizes.level];
  mask_s_ls_ = mask_s_ << 1;
  mask_l_ls_ = mask_l_ << 1;
}

bool Chunker::next(Cut& cut) {
  if (pos_ >= data_.size()) return false;
  const std::size_t length = cut_point(data_.data() + pos_, data_.size() - pos_);
  cut = {pos_, length};
  pos_ += length;
  return true;
}

namespace {

constexpr std::size_t kNoCut = ~std::size_t{0};

// Advances the gear hash over the two-byte steps [index, end) of `p`, testing the hash
// against `mask_ls` after the first byte of a step and `mask` after the second; gives the
// length of the chunk at the first match, or kNoCut with `hash` carried past `end`.
// Two steps go at once: the hash is linear, so the four values are computed from the hash
// before them and the table entries, which keeps the dependency chain to one shift and one
// add per four bytes, and one rarely taken branch tests all four.
inline std::size_t scan(const std::uint8_t* p, std::size_t index, std::size_t end, std::uint64_t& hash,
                        std::uint64_t mask, std::uint64_t mask_ls) {
  const auto& gear = detail::kGear;
  std::uint64_t h = hash;
  for (; index + 2 <= end; index += 2) {
    const std::size_t a = index * 2;
    const std::uint64_t u = kGearLs[p[a]], v = gear[p[a + 1]], w = kGearLs[p[a + 2]], z = gear[p[a + 3]];
    const std::uint64_t h2 = h << 2, h4 = h << 4;
    const std::uint64_t uv = u + v;
    const std::uint64_t uvw = (uv << 2) + w;
    const std::uint64_t x1 = h2 + u, x2 = h2 + uv, x3 = h4 + uvw, x4 = h4 + uvw + z;
    const bool hit = ((x1 & mask_ls) == 0) | ((x2 & mask) == 0) | ((x3 & mask_ls) == 0) | ((x4 & mask) == 0);
    if (hit) [[unlikely]] {
      if ((x1 & mask_ls) == 0) return a;
      if ((x2 & mask) == 0) return a + 1;
      if ((x3 & mask_ls) == 0) return a + 2;
      return a + 3;
    }
    h = x4;
  }
  for (; index < end; ++index) {
    const std::size_t a = index * 2;
    h = (h << 2) + kGearLs[p[a]];
    if ((h & mask_ls) == 0) return a;
    h += gear[p[a + 1]];
    if ((h & mask) == 0) return a + 1;
  }
  hash = h;
  return kNoCut;
}

}  // namespace

// The length of the chunk that starts at `p`. No cut before the minimum; the stricter mask
// up to the average, the looser one after it; a cut at the maximum at the latest.
std::size_t Chunker::cut_point(const std::uint8_t* p, std::size_t remaining) const {
  if (remaining <= min_) return remaining;
  std::size_t center = avg_;
  if (remaining > max_)
    remaining = max_;
  else if (remaining < center)
    center = remaining;
  std::size_t index = min_ / 2;
  std::uint64_t hash = 0;
  if (index < center / 2) {
    if (auto at = scan(p, index, center / 2, hash, mask_s_, mask_s_ls_); at != kNoCut) return at;
    index = center / 2;
  }
  if (index < remaining / 2) {
    if (auto at = scan(p, index, remaining / 2, hash, mask_l_, mask_l_ls_); at != kNoCut) return at;
  }
  return remaining;
}

}  // namespace tarv::cdc
