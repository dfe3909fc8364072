// libFuzzer entry for ignore rules: the input's text up to its first NUL is an ignore file,
// each later NUL-separated part a path asked about as a file and as a folder. Run with a
// per-input time limit: matching must stay fast whatever the rules and paths.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "workspace/ignore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nul = text.find('\0');
  const tarv::workspace::IgnoreRules rules = tarv::workspace::IgnoreRules::parse(text.substr(0, nul));
  if (nul == std::string_view::npos) {
    (void)rules.is_ignored("a/b.txt", false);
    return 0;
  }
  text.remove_prefix(nul + 1);
  while (true) {
    const auto end = text.find('\0');
    const std::string_view path = text.substr(0, end);
    (void)rules.is_ignored(path, false);
    (void)rules.is_ignored(path, true);
    for (const auto& rule : rules.rules()) (void)tarv::workspace::wildcard_match(rule.pattern, path);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}
