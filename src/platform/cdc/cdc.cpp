#include "platform/cdc/cdc.h"

#include <algorithm>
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

static_assert(std::ranges::none_of(kMasks, [](std::uint64_t m) { return (m >> 63) != 0; }),
              "a mask's top bit would be lost in the doubled test of the first byte of a pair");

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

namespace {

constexpr std::size_t kNoCut = ~std::size_t{0};

// Advances the gear hash over the `n` bytes at `q` (h = (h << 1) + gear[byte], then the
// byte matches when h & mask is zero) and gives the index of the first byte that matches,
// or kNoCut with `hash` carried past them. The cuts were first defined over pairs of bytes,
// the first of each pair tested as the doubled hash against the doubled mask; no mask has
// its top bit set, so that is the same test as this one. A step is two loads, one `lea` and
// a rarely taken branch, a chain of one cycle per byte; unrolled by eight so the loop's own
// count and branch are paid once per eight bytes. Computing four bytes' hashes at once from
// the hash before them shortens the chain but costs more instructions than it saves, and
// measured slower. Nor does the chain bound it: a byte's hash depends on the 64 bytes up to
// it alone, so a range can be split into two to four runs whose hashes advance side by
// side, and that measured at most a tenth faster alone and no faster in the cutter. The
// two dependent loads of each step (the byte, then its gear entry) hold it to about one
// byte per cycle; eight bytes read at once and split into registers cost more than the
// loads they save.
inline std::size_t scan(const std::uint8_t* q, std::size_t n, std::uint64_t& hash, std::uint64_t mask) {
  const auto& gear = detail::kGear;
  std::uint64_t h = hash;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
#pragma GCC unroll 8
    for (std::size_t j = 0; j < 8; ++j) {
      h = (h << 1) + gear[q[i + j]];
      if ((h & mask) == 0) [[unlikely]] return i + j;
    }
  }
  for (; i < n; ++i) {
    h = (h << 1) + gear[q[i]];
    if ((h & mask) == 0) return i;
  }
  hash = h;
  return kNoCut;
}

}  // namespace

Cutter::Cutter(std::uint64_t total, const Sizes& sizes)
    : min_(sizes.min), avg_(sizes.avg), max_(sizes.max), left_(total) {
  const unsigned bits = bits_of(sizes.avg);
  mask_s_ = kMasks[bits + sizes.level];
  mask_l_ = kMasks[bits - sizes.level];
  start_chunk();
}

// No byte is tested before the minimum; the stricter mask up to the average, the looser one
// after it; a cut at the maximum at the latest. An input that ends before the average
// is tested against the stricter mask throughout, and a last byte of odd position is
// never tested (the cuts were first defined over pairs of bytes).
void Cutter::start_chunk() {
  at_ = 0;
  hash_ = 0;
  if (left_ <= min_) {
    length_ = scan_from_ = loose_from_ = scan_to_ = static_cast<std::size_t>(left_);
    return;
  }
  std::size_t center = avg_;
  std::size_t remaining = max_;
  if (left_ <= max_) {
    remaining = static_cast<std::size_t>(left_);
    if (remaining < center) center = remaining;
  }
  length_ = remaining;
  scan_from_ = min_ / 2 * 2;
  loose_from_ = std::max(scan_from_, center / 2 * 2);
  scan_to_ = remaining / 2 * 2;
}

std::size_t Cutter::feed(std::span<const std::uint8_t> piece, bool& ended) {
  ended = false;
  const std::size_t n = std::min(piece.size(), length_ - at_);
  const std::uint8_t* p = piece.data();
  std::size_t i = 0;
  auto cut_after = [&](std::size_t taken) {
    at_ += taken;
    i += taken;
    left_ -= at_;
    ended = true;
    start_chunk();
    return i;
  };
  // Bytes before the first tested one.
  if (at_ < scan_from_) {
    const std::size_t k = std::min(n, scan_from_ - at_);
    i += k;
    at_ += k;
  }
  if (i < n && at_ < loose_from_) {
    const std::size_t k = std::min(n - i, loose_from_ - at_);
    if (auto at = scan(p + i, k, hash_, mask_s_); at != kNoCut) return cut_after(at);
    i += k;
    at_ += k;
  }
  if (i < n && at_ < scan_to_) {
    const std::size_t k = std::min(n - i, scan_to_ - at_);
    if (auto at = scan(p + i, k, hash_, mask_l_); at != kNoCut) return cut_after(at);
    i += k;
    at_ += k;
  }
  // The untested last byte.
  const std::size_t tail = n - i;
  at_ += tail;
  i += tail;
  if (at_ == length_ && length_ > 0) return cut_after(0);
  return i;
}

Chunker::Chunker(std::span<const std::uint8_t> data, const Sizes& sizes) : data_(data), cutter_(data.size(), sizes) {}

bool Chunker::next(Cut& cut) {
  if (pos_ >= data_.size()) return false;
  bool ended = false;
  const std::size_t length = cutter_.feed(data_.subspan(pos_), ended);
  cut = {pos_, length};
  pos_ += length;
  return true;
}

}  // namespace tarv::cdc
