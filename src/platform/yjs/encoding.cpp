/*
 * Turns numbers, strings and nested Any values into tagged bytes and back, and converts between
 * UTF-8 byte offsets and UTF-16 offsets. Encoder::any writes a tag and then the payload;
 * Decoder::any_at_depth reads the tag and picks the matching reader, recursing for objects and
 * arrays. The readers share one position and one sticky error: a failure moves the position to the
 * end, so later reads yield zero or empty values and callers need to check ok() before using a
 * result. Decoded strings pass through sanitize_utf8, which gives the UTF-16 helpers the
 * well-formed input they rely on.
 */
#include "platform/yjs/encoding.h"

#include <bit>
#include <cmath>
#include <unordered_map>

namespace tarv::yjs::wire {

namespace {
constexpr int kMaxAnyDepth = 256;
constexpr const char* kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is ill-formed; *bad gets
// the number of bytes making up the maximal ill-formed subpart.
size_t utf8_sequence(std::string_view s, size_t i, size_t* bad) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only. They are narrowed below to reject overlong forms (after E0
  // and F0), surrogates (after ED) and code points above U+10FFFF (after F4).
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not counted in the bad part, since it may start a character itself: E2
    // 82 41 gives 2, and the 41 is kept.
    if (b < l || b > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}
}  // namespace

size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    // Tests eight bytes at once by their high bits; memcpy avoids an unaligned read. The byte loop
    // after this finds the exact end within the block that stopped it, or covers the last few
    // bytes.
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) ++i;
  return i;
}

// The first byte holds a continuation bit, a sign bit and six bits of magnitude; later bytes hold
// seven each. -100 becomes E4 01: 36 with both flags set, then 100 >> 6 = 1. Negative zero keeps
// its sign as 40.
void Encoder::var_int(double num) {
  const bool negative = num < 0 || (num == 0 && std::signbit(num));
  uint64_t n = static_cast<uint64_t>(negative ? -num : num);
  u8(static_cast<uint8_t>((n > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (n & 0x3f)));
  n >>= 6;
  while (n > 0) {
    u8(static_cast<uint8_t>((n > 0x7f ? 0x80 : 0) | (n & 0x7f)));
    n >>= 7;
  }
}

void Encoder::float32(float f) {
  const uint32_t v = std::bit_cast<uint32_t>(f);
  for (int s = 24; s >= 0; s -= 8) u8(static_cast<uint8_t>(v >> s));
}
void Encoder::float64(double d) {
  const uint64_t v = std::bit_cast<uint64_t>(d);
  for (int s = 56; s >= 0; s -= 8) u8(static_cast<uint8_t>(v >> s));
}
void Encoder::big_int64(int64_t x) {
  const auto v = static_cast<uint64_t>(x);
  for (int s = 56; s >= 0; s -= 8) u8(static_cast<uint8_t>(v >> s));
}

void Encoder::any(const Any& a) {
  if (a.is_undefined()) {
    u8(127);
  } else if (a.is_null()) {
    u8(126);
  } else if (a.is_number()) {
    const double d = a.as_number();
    // Picks the shortest form that loses nothing: integers within 31 bits of magnitude as a
    // varint, values that survive a round trip through float in four bytes (0.5), the rest in
    // eight (0.1). NaN compares unequal to itself and so ends up as a float64.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 0x7fffffff) {
      u8(125);
      var_int(d);
    } else if (static_cast<double>(static_cast<float>(d)) == d) {
      u8(124);
      float32(static_cast<float>(d));
    } else {
      u8(123);
      float64(d);
    }
  } else if (a.is_big_int()) {
    u8(122);
    big_int64(a.as_big_int());
  } else if (a.is_bool()) {
    u8(a.as_bool() ? 120 : 121);
  } else if (a.is_string()) {
    u8(119);
    var_string(a.as_string());
  } else if (a.is_object()) {
    u8(118);
    var_uint(a.as_object().size());
    for (const auto& [k, v] : a.as_object()) {
      var_string(k);
      any(v);
    }
  } else if (a.is_array()) {
    u8(117);
    var_uint(a.as_array().size());
    for (const auto& v : a.as_array()) any(v);
  } else {
    u8(116);
    var_bytes(a.as_bytes());
  }
}

std::span<const uint8_t> Decoder::take(size_t n) {
  // Compared with what is left rather than by adding to the position, so a huge n cannot overflow.
  if (n > remaining()) {
    fail("unexpected end of update data");
    return {};
  }
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// Reads seven bits per byte, lowest first: AC 02 is 44 + (2 << 7) = 300. The loop ends after ten
// bytes, and values above 2^53 are refused, as a double no longer holds every integer there.
uint64_t Decoder::var_uint_long() {
  uint64_t n = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at_end()) {
      fail("unexpected end of update data");
      return 0;
    }
    const uint8_t b = data_[pos_++];
    n |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) {
      if (n > (uint64_t{1} << 53)) {
        fail("integer out of range");
        return 0;
      }
      return n;
    }
  }
  fail("integer out of range");
  return 0;
}

uint64_t Decoder::var_count() {
  const uint64_t n = var_uint();
  if (n > remaining()) {
    fail("count larger than the update data");
    return 0;
  }
  return n;
}


double Decoder::var_int() {
  if (at_end()) {
    fail("unexpected end of update data");
    return 0;
  }
  uint8_t r = data_[pos_++];
  double num = r & 0x3f;
  // The place value is kept as a double and multiplied, not shifted, so the sum is not limited by
  // an integer's width; it starts at 64 because the first byte gave six bits.
  double mult = 64;
  const double sign = (r & 0x40) ? -1 : 1;
  if ((r & 0x80) == 0) return sign * num;
  while (!at_end()) {
    r = data_[pos_++];
    num += (r & 0x7f) * mult;
    mult *= 128;
    if (r < 0x80) return sign * num;
    if (num > 9007199254740991.0) {
      fail("integer out of range");
      return 0;
    }
  }
  fail("unexpected end of update data");
  return 0;
}

std::span<const uint8_t> Decoder::var_bytes() {
  const uint64_t n = var_uint();
  return take(n);
}

std::string Decoder::var_string() {
  auto b = var_bytes();
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  sanitize_utf8(s);
  return s;
}

float Decoder::float32() {
  auto b = take(4);
  // An empty span can only mean that take failed, as four bytes were asked for.
  if (b.empty()) return 0;
  uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return std::bit_cast<float>(v);
}
double Decoder::float64() {
  auto b = take(8);
  if (b.empty()) return 0;
  uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return std::bit_cast<double>(v);
}
int64_t Decoder::big_int64() {
  auto b = take(8);
  if (b.empty()) return 0;
  uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return static_cast<int64_t>(v);
}

Any Decoder::any() { return any_at_depth(0); }

Any Decoder::any_at_depth(int depth) {
  // Bounds the recursion, so that deeply nested input cannot exhaust the stack.
  if (depth > kMaxAnyDepth) {
    fail("value nested too deeply");
    return Any();
  }
  const uint8_t tag = u8();
  if (!ok()) return Any();
  switch (tag) {
    case 127: return Any(Any::Undefined{});
    case 126: return Any(nullptr);
    case 125: return Any(var_int());
    case 124: return Any(static_cast<double>(float32()));
    case 123: return Any(float64());
    case 122: return Any::big_int(big_int64());
    case 121: return Any(false);
    case 120: return Any(true);
    case 119: return Any(var_string());
    case 118: {
      const uint64_t n = var_count();
      // var_count bounds this one count by the bytes left; the budget bounds the sum over all
      // containers in the input. Both come before anything is stored.
      if (!spend(n)) return Any();
      Any::Object o;
      // A repeated key overwrites, as assignment to a JS object does. Keys are found by
      // hash, so that a large object decodes in linear time.
      std::unordered_map<std::string, size_t> index;
      for (uint64_t i = 0; i < n && ok(); ++i) {
        std::string key = var_string();
        Any v = any_at_depth(depth + 1);
        if (!ok()) break;
        // Maps each key to its position in o, so a repeated key keeps its first place and takes
        // the last value: a=1, b=2, a=3 gives a=3, b=2.
        auto [at, fresh] = index.try_emplace(key, o.size());
        if (fresh) {
          o.emplace_back(std::move(key), std::move(v));
        } else {
          o[at->second].second = std::move(v);
        }
      }
      return Any(std::move(o));
    }
    case 117: {
      const uint64_t n = var_count();
      if (!spend(n)) return Any();
      Any::Array a;
      a.reserve(n);
      for (uint64_t i = 0; i < n && ok(); ++i) a.push_back(any_at_depth(depth + 1));
      return Any(std::move(a));
    }
    case 116: {
      auto b = var_bytes();
      return Any(Bytes(b.begin(), b.end()));
    }
    default:
      fail("unknown value tag " + std::to_string(tag));
      return Any();
  }
}

void sanitize_utf8(std::string& s) {
  size_t i = ascii_prefix(s);
  if (i == s.size()) return;
  std::string out;
  bool changed = false;
  // Start of the bytes not yet copied to out. Well-formed runs are copied whole when an ill-formed
  // part or the end is reached, and a string without such parts is never copied.
  size_t start = 0;
  while (i < s.size()) {
    size_t bad = 0;
    const size_t n = utf8_sequence(s, i, &bad);
    if (n > 0) {
      i += n;
      continue;
    }
    if (!changed) {
      out.reserve(s.size() + 8);
      changed = true;
    }
    out.append(s, start, i - start);
    out += kReplacement;
    i += bad;
    start = i;
  }
  if (!changed) return;
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

uint32_t utf16_length(std::string_view s) {
  const size_t ascii = ascii_prefix(s);
  auto n = static_cast<uint32_t>(ascii);
  for (unsigned char c : s.substr(ascii)) {
    // Counts every byte that is not a continuation byte, and four-byte leads twice, as they need a
    // surrogate pair: C3 A9 F0 9F 98 80 is 1 + 2 = 3 units.
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

// Steps by the length each lead byte announces, so s must be well-formed. Units beyond the end
// yield s.size().
size_t byte_offset_of_utf16(std::string_view s, uint32_t units, bool* split_pair) {
  *split_pair = false;
  size_t i = 0;
  uint32_t u = 0;
  while (i < s.size() && u < units) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const uint32_t w = len == 4 ? 2 : 1;
    // With a four-byte character first and units 1, 0 + 2 > 1, so the offset lies inside the pair
    // and 0 is returned.
    if (u + w > units) {
      *split_pair = true;
      return i;
    }
    u += w;
    i += len;
  }
  return i;
}

bool utf16_offset_of_byte(std::string_view s, size_t bytes, uint32_t* units) {
  if (bytes > s.size()) return false;
  // The end of the string counts as a boundary and has no byte to test. On failure *units is left
  // as it was.
  if (bytes < s.size() && (static_cast<unsigned char>(s[bytes]) & 0xC0) == 0x80) return false;
  *units = utf16_length(s.substr(0, bytes));
  return true;
}

}  // namespace tarv::yjs::wire
