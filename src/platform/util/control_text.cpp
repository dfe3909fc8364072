#include "platform/util/control_text.h"

#include <fmt/format.h>

namespace tarv {
namespace {

bool is_c0(unsigned char c) { return c < 0x20 || c == 0x7f; }
// The second byte of a C1 control's UTF-8 form, after 0xC2.
bool is_c1_tail(unsigned char c) { return c >= 0x80 && c <= 0x9f; }

bool needs_escape(std::string_view text, LineBreaks breaks) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && breaks == LineBreaks::Keep) continue;
    if (is_c0(c)) return true;
    if (c == 0xc2 && i + 1 < text.size() && is_c1_tail(static_cast<unsigned char>(text[i + 1]))) return true;
  }
  return false;
}

}  // namespace

std::string escape_controls(std::string_view text, LineBreaks breaks) {
  if (!needs_escape(text, breaks)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += breaks == LineBreaks::Keep ? "\n" : "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_c0(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && is_c1_tail(static_cast<unsigned char>(text[i + 1]))) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tarv
