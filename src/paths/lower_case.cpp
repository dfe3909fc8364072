#include "paths/lower_case.h"

#include <locale.h>
#include <wctype.h>

#include "paths/unicode_text.h"

namespace tarv::paths::unicode {
namespace {

// The C.UTF-8 locale carries the Unicode simple case mappings whatever the process's own
// locale is; made once and never freed.
locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t lower_one(char32_t c, locale_t locale) {
  if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
  if (!locale) return c;
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale));
}

}  // namespace

std::string to_lower_full(std::string_view text) {
  const locale_t locale = unicode_ctype();
  std::u32string lowered;
  lowered.reserve(text.size());
  for (char32_t c : decode_lossy(text)) {
    if (c == U'\u0130') {
      lowered += U'i';
      lowered += U'\u0307';
      continue;
    }
    lowered += lower_one(c, locale);
  }
  return encode(lowered);
}

}  // namespace tarv::paths::unicode
