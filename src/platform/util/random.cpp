/*
 * Draws its numbers and UUIDs through random_bytes, which starts libsodium before the first draw,
 * so callers need no setup call.
 */
#include "platform/util/random.h"

#include <sodium.h>

#include <cstdlib>

namespace tarv {

static void ensure_sodium() {
  // A local static is initialised once even when several threads arrive together.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no secure random source: nothing can be trusted
    return true;
  }();
  (void)ready;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return v;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  random_bytes(b);
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // 10: 0xff turns into 0x4f and 0xbf, and 122 bits stay random.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0xf]);
  }
  return out;
}

bool is_hyphenated_lowercase_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tarv
