// Content-defined chunking with FastCDC (the 2020 variant: normalised chunking, the
// rolling gear hash advanced two bytes per step). Cut points depend on the bytes alone,
// so an edit moves only the cuts near it, and equal bytes always cut the same way on every
// device. The gear table and the masks are fixed here; changing either changes every
// manifest, so they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/util/result.h"

namespace tarv::cdc {

struct Sizes {
  std::size_t min = 0;
  std::size_t avg = 0;
  std::size_t max = 0;
  // Normalisation level: the mask below the average has `level` more bits than
  // log2(avg), the one above it `level` fewer.
  unsigned level = 1;
};

// Checks what the masks can serve: 64 <= min <= avg <= max <= 2^30, level <= 3, and
// log2(avg) rounded within reach of the masks at that level.
Status validate(const Sizes& sizes);

struct Cut {
  std::size_t offset = 0;  // of the chunk's first byte within the whole input
  std::size_t length = 0;
};

// Finds the cut points of an input that arrives piece by piece, its total length known from
// the start (the cuts near the end depend on it): the same cuts as Chunker over the whole
// input. Sizes must pass validate().
class Cutter {
 public:
  Cutter(std::uint64_t total, const Sizes& sizes);
  // Looks at the next bytes of the input and gives how many of them belong to the current
  // chunk. With `ended` set the chunk ends after them and the rest of `piece` begins the
  // next chunk, to be fed again. Bytes past the total are never taken.
  std::size_t feed(std::span<const std::uint8_t> piece, bool& ended);
  // Bytes of the input not yet taken.
  std::uint64_t left() const { return left_ - at_; }

 private:
  void start_chunk();

  std::size_t min_, avg_, max_;
  std::uint64_t mask_s_, mask_l_;
  std::uint64_t left_;     // bytes of the input from the current chunk's first byte on
  std::size_t at_ = 0;     // bytes of the current chunk taken
  std::size_t length_ = 0;     // its length when no byte matches a mask
  std::size_t scan_from_ = 0;  // the first byte tested
  std::size_t loose_from_ = 0; // the first byte tested against the looser mask
  std::size_t scan_to_ = 0;    // one past the last byte tested
  std::uint64_t hash_ = 0;
};

// Walks the chunks of `data` in order. The last chunk ends at the end of the data and may
// be shorter than the minimum; empty data has no chunks. Sizes must pass validate().
class Chunker {
 public:
  Chunker(std::span<const std::uint8_t> data, const Sizes& sizes);
  // False when there is no chunk left.
  bool next(Cut& cut);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  Cutter cutter_;
};

}  // namespace tarv::cdc
