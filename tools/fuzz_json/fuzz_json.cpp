// libFuzzer entry for the strict JSON reader and the space manifest: any text read both
// ways. The invariants: what the reader accepts, written compactly, reads back to the same
// value; a manifest that reads, written, reads back to the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/json/json.h"
#include "workspace/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    auto value = strict ? tarv::json::parse_strict(text) : tarv::json::parse_lenient(text);
    if (!value) continue;
    const std::string compact = tarv::json::to_compact(*value);
    auto back = tarv::json::parse_strict(compact);
    if (!back || tarv::json::to_compact(*back) != compact) __builtin_trap();
    (void)tarv::json::to_pretty(*value);
  }
  if (auto manifest = tarv::workspace::SpaceManifest::parse(text)) {
    auto back = tarv::workspace::SpaceManifest::parse(manifest->to_json_text());
    if (!back || !(*back == *manifest)) __builtin_trap();
  }
  return 0;
}
