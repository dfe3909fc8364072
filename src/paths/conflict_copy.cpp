/*
 * Builds a conflict copy's name by splitting the original at its last dot, cleaning the device
 * label and setting it between the two parts. Only the label is cleaned: stem and extension go
 * through as given, so the caller must pass a bare file name.
 */
#include "paths/conflict_copy.h"

#include <fmt/format.h>

#include "paths/unicode_text.h"

namespace tarv::paths {
namespace {

constexpr std::size_t kMaxLabelChars = 40;
constexpr std::u32string_view kForbidden = U"()[]{},/\\:*?\"<>|";

bool becomes_space(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || kForbidden.find(c) != std::u32string_view::npos;
}

// Forbidden characters turn into spaces, runs of white space into one space, then the
// label is cut to length without a trailing "." or " ".
std::string clean_label(std::string_view label) {
  std::u32string chars = unicode::decode_lossy(label);
  for (char32_t& c : chars)
    if (becomes_space(c)) c = U' ';

  std::u32string joined;
  bool pending_space = false;
  // White space is held back until another character follows, which drops it at both ends: "  Bob
  // / Mac " gives "Bob Mac".
  for (char32_t c : chars) {
    if (unicode::is_white_space(c)) {
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(U' ');
    pending_space = false;
    joined.push_back(c);
  }
  // The limit counts characters, not UTF-8 bytes. Trimming comes after the cut because the cut
  // itself can leave a space or full stop at the end.
  if (joined.size() > kMaxLabelChars) joined.resize(kMaxLabelChars);
  while (!joined.empty() && (joined.back() == U'.' || joined.back() == U' ')) joined.pop_back();
  if (joined.empty()) return "another device";
  return unicode::encode(joined);
}

}  // namespace

std::pair<std::string, std::string> split_file_name_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // "a.tar.gz" splits into "a.tar" and ".gz".
  if (dot == std::string_view::npos || dot == 0) return {std::string(file_name), ""};
  return {std::string(file_name.substr(0, dot)), std::string(file_name.substr(dot))};
}

std::string conflict_copy_name(std::string_view file_name, std::string_view device_label,
                               std::uint32_t n) {
  const auto [stem, extension] = split_file_name_extension(file_name);
  const std::string label = clean_label(device_label);
  if (n <= 1) return fmt::format("{} (conflict from {}){}", stem, label, extension);
  return fmt::format("{} (conflict from {}, {}){}", stem, label, n, extension);
}

}  // namespace tarv::paths
