// Lower-casing text by the full Unicode mapping, for comparison keys of paths. Ill-formed
// UTF-8 becomes U+FFFD first. The one character whose full mapping is longer than one
// character, U+0130, becomes "i" followed by U+0307.
#pragma once

#include <string>
#include <string_view>

namespace tarv::paths::unicode {

std::string to_lower_full(std::string_view text);

}  // namespace tarv::paths::unicode
