// Byte-level reading and writing of the lib0 primitives the update format is made of:
// variable-length unsigned and signed integers, length-prefixed UTF-8 strings and byte
// arrays, big-endian floats, and Any values. The decoder never reads past its input and
// never allocates more than the input could hold, nor more values than its budget allows;
// the first failure sticks.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/yjs/any.h"

namespace tarv::yjs::wire {

class Encoder {
 public:
  Encoder() { buf_.reserve(64); }
  void u8(uint8_t b) { buf_.push_back(b); }
  void var_uint(uint64_t n) {
    while (n > 0x7f) {
      buf_.push_back(static_cast<uint8_t>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    buf_.push_back(static_cast<uint8_t>(n));
  }
  void var_int(double num);  // lib0's sign-magnitude varint of an integral double
  void bytes(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void var_bytes(std::span<const uint8_t> b) {
    var_uint(b.size());
    bytes(b);
  }
  void var_string(std::string_view s) {
    var_uint(s.size());
    buf_.insert(buf_.end(), s.begin(), s.end());
  }
  void float32(float f);
  void float64(double d);
  void big_int64(int64_t v);
  void any(const Any& a);
  Bytes& buffer() { return buf_; }
  Bytes take() { return std::move(buf_); }

 private:
  Bytes buf_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // True when the first failure was a bound, not bytes that make no sense.
  bool over_bound() const { return over_bound_; }
  void fail(std::string message, bool bound = false) {
    if (error_.empty()) {
      error_ = std::move(message);
      over_bound_ = bound;
    }
    pos_ = data_.size();
  }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }

  uint8_t u8() {
    if (pos_ < data_.size()) return data_[pos_++];
    fail("unexpected end of update data");
    return 0;
  }
  uint64_t var_uint() {
    if (pos_ < data_.size() && data_[pos_] < 0x80) return data_[pos_++];  // most are one byte
    return var_uint_long();
  }
  // A count of things each taking at least one byte: refused when the input cannot hold them.
  uint64_t var_count();
  uint32_t var_u32(const char* what) {
    const uint64_t n = var_uint();
    if (n <= 0xffffffffu) return static_cast<uint32_t>(n);
    fail(std::string(what) + " out of range");
    return 0;
  }
  // Takes `n` from the budget of things this input may add (structs and values); fails when
  // that would exceed it, before anything of them is allocated.
  bool spend(uint64_t n) {
    if (n <= budget_) {
      budget_ -= n;
      return true;
    }
    fail("update adds more structs and values than one update may (" + std::to_string(limit_) + ")", true);
    return false;
  }
  void set_budget(uint64_t n) { budget_ = limit_ = n; }
  double var_int();
  std::span<const uint8_t> var_bytes();
  std::string var_string();  // invalid UTF-8 is replaced by U+FFFD, as TextDecoder does
  float float32();
  double float64();
  int64_t big_int64();
  Any any();

 private:
  uint64_t var_uint_long();
  Any any_at_depth(int depth);
  std::span<const uint8_t> take(size_t n);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint64_t budget_ = UINT64_MAX;
  uint64_t limit_ = UINT64_MAX;
  std::string error_;
  bool over_bound_ = false;
};

// Length of the leading run of ASCII bytes.
size_t ascii_prefix(std::string_view s);
// Replaces ill-formed UTF-8 sequences by U+FFFD (maximal-subpart rule).
void sanitize_utf8(std::string& s);
// UTF-16 code units of a well-formed UTF-8 string.
uint32_t utf16_length(std::string_view s);
// Byte offset of the given UTF-16 offset; sets *split_pair when the offset falls between
// the two halves of a surrogate pair (the returned offset is then that character's start).
size_t byte_offset_of_utf16(std::string_view s, uint32_t units, bool* split_pair);
// The UTF-16 offset of a byte offset; false when it is not on a character boundary.
bool utf16_offset_of_byte(std::string_view s, size_t bytes, uint32_t* units);

}  // namespace tarv::yjs::wire
