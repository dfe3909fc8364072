// Small Unicode helpers for rules that work on characters (scalar values) rather than
// bytes: decoding UTF-8, the lossy conversion that file names get, and white space.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::paths::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// True when `text` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Scalar values of `text`; each ill-formed sequence becomes one U+FFFD.
std::u32string decode_lossy(std::string_view text);

// The UTF-8 form of `chars`.
std::string encode(std::u32string_view chars);

// `text` with every ill-formed sequence replaced by U+FFFD (the way names read from the
// operating system are turned into text).
std::string to_utf8_lossy(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without white space at either end.
std::u32string_view trim(std::u32string_view text);

}  // namespace tarv::paths::unicode
