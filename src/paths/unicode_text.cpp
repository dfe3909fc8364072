#include "paths/unicode_text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tarv::paths::unicode {
namespace {

// Decodes one scalar value at `pos`, advancing it; a malformed sequence consumes one
// byte and gives nothing.
bool decode_one(std::string_view text, std::size_t& pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    ++pos;
    return false;
  }
  if (pos + length > text.size()) {
    ++pos;
    return false;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char cont = byte(pos + i);
    if ((cont & 0xC0) != 0x80) {
      ++pos;
      return false;
    }
    value = (value << 6) | (cont & 0x3F);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) {
    ++pos;
    return false;
  }
  pos += length;
  out = value;
  return true;
}

// The length of the sequence each byte leads: 1 for ASCII, 2 to 4 for a lead byte, 0 for
// a byte that starts none (a continuation byte, C0, C1, F5 to FF). Checking a byte by table
// rather than by a chain of ranges keeps a run of random bytes cheap.
constexpr std::array<std::uint8_t, 256> kLeadLength = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0x00; b <= 0x7F; ++b) t[b] = 1;
  for (int b = 0xC2; b <= 0xDF; ++b) t[b] = 2;
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = 3;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b] = 4;
  return t;
}();

// The end of the run of ASCII bytes that starts at `pos`, eight bytes at a time: most text
// (and every path) is long ASCII runs, which then cost no decoding.
std::size_t ascii_run_end(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (word & kHighBits) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

// The length of the longest well-formed start of `text`.
std::size_t well_formed_prefix(std::string_view text) {
  std::size_t pos = 0;
  char32_t c;
  while ((pos = ascii_run_end(text, pos)) < text.size()) {
    const std::size_t start = pos;
    if (!decode_one(text, pos, c)) return start;
  }
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return well_formed_prefix(text) == text.size(); }

std::string to_utf8_lossy(std::string_view text) {
  // Most text is well-formed, and is then copied whole once it has been checked. Past the
  // first ill-formed sequence, bytes are written straight into room for the worst case
  // (every byte replaced by three): appending piece by piece cost several times the check.
  // A well-formed sequence is copied as it stands: decode_one takes only the shortest form,
  // which is what encoding its value would give again.
  const std::size_t prefix = well_formed_prefix(text);
  if (prefix == text.size()) return std::string(text);
  std::size_t pos = prefix;
  char32_t c;
  std::string out;
  out.resize_and_overwrite(prefix + 3 * (text.size() - prefix), [&](char* dst, std::size_t) {
    std::memcpy(dst, text.data(), prefix);
    char* w = dst + prefix;
    while (pos < text.size()) {
      const auto lead = static_cast<unsigned char>(text[pos]);
      const std::uint8_t length = kLeadLength[lead];
      if (length == 1) {
        const std::size_t ascii_end = ascii_run_end(text, pos);
        std::memcpy(w, text.data() + pos, ascii_end - pos);
        w += ascii_end - pos;
        pos = ascii_end;
        continue;
      }
      const std::size_t start = pos;
      if (length != 0 && decode_one(text, pos, c)) {
        for (std::size_t i = start; i < pos; ++i) *w++ = text[i];
      } else {
        pos = start + 1;  // the byte no sequence starts with, or the start of a broken one
        *w++ = '\xEF';
        *w++ = '\xBF';
        *w++ = '\xBD';
      }
    }
    return static_cast<std::size_t>(w - dst);
  });
  if (out.capacity() > 2 * out.size() + 64) out.shrink_to_fit();
  return out;
}

std::u32string decode_lossy(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  char32_t c;
  while (pos < text.size()) out.push_back(decode_one(text, pos, c) ? c : kReplacement);
  return out;
}

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tarv::paths::unicode
