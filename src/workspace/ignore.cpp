/*
 * Turns ignore text into an ordered rule list and tests paths against it. load hands the file's
 * text to parse, which makes at most one rule of a line. is_ignored then goes through the rules in
 * order: a rule with a slash is matched against the whole path, the others against single
 * components.
 */
#include "workspace/ignore.h"

#include "platform/fs/read.h"
#include "platform/util/lines.h"

#include <iterator>
#include <optional>

#include "paths/unicode_text.h"

namespace tarv::workspace {
namespace {

constexpr char kIgnoreFileName[] = ".tarvignore";

std::optional<IgnoreRule> rule_from_line(std::string_view raw_line) {
  const std::u32string chars = paths::unicode::decode_lossy(raw_line);
  std::u32string_view line = paths::unicode::trim(chars);
  if (line.empty() || line.front() == U'#') return std::nullopt;

  IgnoreRule rule;
  if (line.front() == U'!') {
    rule.negated = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == U'/') {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  // Looked up after the trailing slash is gone and before leading ones are: "build/" stays free to
  // match at any depth, while "/build" counts as anchored though its pattern is just "build".
  rule.contains_slash = line.find(U'/') != std::u32string_view::npos;
  while (!line.empty() && line.front() == U'/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  rule.pattern = paths::unicode::encode(line);
  return rule;
}

bool wildcard_match_chars(std::u32string_view pattern, std::u32string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::optional<std::size_t> star;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p;
      star_text = t;
      ++p;
    } else if (star) {
      // The last star takes one more character and matching resumes right after it. With "*ab" on
      // "aab" the star first takes nothing, fails at the second "a", then takes one and matches.
      t = ++star_text;
      p = *star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    // Empty pieces are dropped, so "a//b" gives "a" and "b".
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool matches_some_component(const IgnoreRule& rule, const std::vector<std::string_view>& parts,
                            bool is_dir) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Components before the last are folders by position, so "build/" matches "build/x.o" through
    // "build" but not a plain file named "build".
    if (rule.dir_only && last && !is_dir) continue;
    if (wildcard_match(rule.pattern, parts[i])) return true;
  }
  return false;
}

bool matches_from_root(const IgnoreRule& rule, std::string_view path, bool is_dir) {
  if (wildcard_match(rule.pattern, path)) return !rule.dir_only || is_dir;
  // What lies below a matched folder matches too, whatever is_dir says: "docs/old/" covers the
  // file "docs/old/a.txt".
  const std::string folder = rule.pattern + "/";
  if (path.starts_with(folder)) return true;
  return wildcard_match(rule.pattern + "/*", path);
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) {
  return wildcard_match_chars(paths::unicode::decode_lossy(pattern), paths::unicode::decode_lossy(text));
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  std::vector<IgnoreRule> rules;
  for (std::string_view line : split_lines(text, TrailingCr::BeforeNewlineOnly))
    if (auto rule = rule_from_line(line)) rules.push_back(std::move(*rule));
  return IgnoreRules(std::move(rules));
}

IgnoreRules IgnoreRules::load(const std::filesystem::path& space_root) {
  auto text = fs::read_whole_file(space_root / kIgnoreFileName);
  if (!text || !paths::unicode::is_valid_utf8(*text)) return {};
  return parse(*text);
}

bool IgnoreRules::is_ignored(std::string_view relative_path, bool is_dir) const {
  const std::string_view path = strip_leading_slashes(relative_path);
  const auto parts = components_of(path);
  if (parts.empty() || rules_.empty()) return false;
  bool ignored = false;
  for (const auto& rule : rules_) {
    const bool match = rule.contains_slash ? matches_from_root(rule, path, is_dir)
                                           : matches_some_component(rule, parts, is_dir);
    // A later match overrides an earlier one: after "*.log", the rule "!keep.log" sets keep.log
    // back to not ignored.
    if (match) ignored = !rule.negated;
  }
  return ignored;
}

}  // namespace tarv::workspace
