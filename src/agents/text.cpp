/*
 * Trims white space from UTF-8 text by moving the ends of a view, without copying; the result
 * points into the caller's buffer. ASCII bytes are decided on the spot, while longer characters
 * are measured by their lead byte and then checked as a whole by white_at. Malformed bytes stop
 * the trimming and stay in the text.
 */
#include "agents/text.h"

#include "paths/unicode_text.h"

namespace tarv::agents::text {
namespace {

// True when s[at, at + len) is one well-formed character with the White_Space property.
bool white_at(std::string_view s, std::size_t at, std::size_t len) {
  auto piece = s.substr(at, len);
  // Validity is settled before the lossy decoding, so malformed bytes are answered with false
  // here.
  if (!paths::unicode::is_valid_utf8(piece)) return false;
  auto chars = paths::unicode::decode_lossy(piece);
  return chars.size() == 1 && paths::unicode::is_white_space(chars[0]);
}

// Zero marks a byte that cannot begin a character, such as a continuation byte; both trims stop
// there.
std::size_t lead_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    auto c = static_cast<unsigned char>(s[at]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++at;
        continue;
      }
      break;
    }
    auto len = lead_length(c);
    // A character cut off by the end of the text ends the trimming too.
    if (len == 0 || at + len > s.size() || !white_at(s, at, len)) break;
    at += len;
  }
  return s.substr(at);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        --end;
        continue;
      }
      break;
    }
    // Back to the lead byte of the last character (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The length announced by the lead byte must equal the bytes walked back. For "a" followed by
    // E2 80 83 (em space), `start` goes from 3 to 1, E2 announces 3 bytes, 4 - 1 is 3, and `end`
    // becomes 1.
    if (lead_length(static_cast<unsigned char>(s[start])) != end - start || !white_at(s, start, end - start)) break;
    end = start;
  }
  return s.substr(0, end);
}

}  // namespace tarv::agents::text
