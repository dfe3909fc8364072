// Splitting text into lines at "\n". A final line without a line break counts; an empty
// text has no lines. Whether a "\r" before the break is dropped is the caller's rule: some
// formats drop it only when a "\n" follows, others at the end of every line.
#pragma once

#include <string_view>
#include <vector>

namespace tarv {

enum class TrailingCr { BeforeNewlineOnly, Always };

inline std::vector<std::string_view> split_lines(std::string_view text, TrailingCr cr) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_newline = end != std::string_view::npos;
    if (!has_newline) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if ((has_newline || cr == TrailingCr::Always) && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace tarv
