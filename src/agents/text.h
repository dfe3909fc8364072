// White space as the agent texts treat it: the Unicode White_Space property, on UTF-8 text.
// Bytes that do not decode are never white space.
#pragma once

#include <string_view>

namespace tarv::agents::text {

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

}  // namespace tarv::agents::text
