// The ignore file `.tarvignore` at a space's root: one wildcard rule per line, the last
// matching rule deciding, "!" re-including, a trailing "/" naming folders only and a "/"
// inside a rule anchoring it to the root. Rules are read afresh by every caller, so an
// edit of the file counts at the next operation. There are no built-in rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::workspace {

struct IgnoreRule {
  std::string pattern;  // never empty, never beginning with "/"
  bool negated = false;
  bool dir_only = false;
  bool contains_slash = false;
  bool operator==(const IgnoreRule&) const = default;
};

class IgnoreRules {
 public:
  IgnoreRules() = default;
  explicit IgnoreRules(std::vector<IgnoreRule> rules) : rules_(std::move(rules)) {}

  // Reads `.tarvignore` in `space_root`. Never fails: a missing, unreadable or non-UTF-8
  // file gives no rules.
  static IgnoreRules load(const std::filesystem::path& space_root);
  // The rules of an ignore file's text, in line order.
  static IgnoreRules parse(std::string_view text);

  // `relative_path` is "/"-separated; `is_dir` says whether it names a folder.
  bool is_ignored(std::string_view relative_path, bool is_dir) const;

  const std::vector<IgnoreRule>& rules() const { return rules_; }
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<IgnoreRule> rules_;
};

// "*" matches any run of characters ("/" included), "?" exactly one; every other
// character matches itself. Works on Unicode scalar values and is case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace tarv::workspace
