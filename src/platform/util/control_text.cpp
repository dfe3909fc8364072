#include "platform/util/control_text.h"

#include <fmt/format.h>

namespace tarv {
namespace {

bool is_c0(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The length of the well-formed UTF-8 sequence of more than one byte that starts at `i`
// (no overlong form, no surrogate, nothing past U+10FFFF), or 0 when there is none.
std::size_t sequence_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) lo = 0xa0;
    if (lead == 0xed) hi = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;
    if (lead == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if ((at(k) & 0xc0) != 0x80) return 0;
  return len;
}

// The C1 controls, U+0080 to U+009F, are 0xC2 followed by 0x80 to 0x9F.
bool is_c1(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

bool needs_escape(std::string_view text, LineBreaks breaks) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (is_c0(c) && !(c == '\n' && breaks == LineBreaks::Keep)) return true;
      ++i;
      continue;
    }
    const std::size_t len = sequence_at(text, i);
    if (len == 0 || (len == 2 && is_c1(text, i))) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view text, LineBreaks breaks) {
  if (!needs_escape(text, breaks)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') out += breaks == LineBreaks::Keep ? "\n" : "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (is_c0(c)) out += fmt::format("\\x{:02x}", c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t len = sequence_at(text, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    } else if (len == 2 && is_c1(text, i)) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace tarv
