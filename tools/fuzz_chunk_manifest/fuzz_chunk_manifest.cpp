// libFuzzer entry for the stored chunk manifest: the input is a record's bytes. The reader
// takes a whole number of 32-byte hashes (none included) and refuses anything else, and
// what it takes is written back byte for byte. The input is also asked about as a relative
// path, which the record's path either refuses or keeps inside the states folder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "workspace/chunk_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto hashes = tarv::workspace::chunk_manifest::parse(bytes, "f.bin");
  if (hashes.has_value() != (size % 32 == 0)) std::abort();
  if (hashes) {
    const auto back = tarv::workspace::chunk_manifest::encode(*hashes);
    if (back.size() != size || !std::equal(back.begin(), back.end(), data)) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto path = tarv::workspace::chunk_manifest::path_of("/space", text)) {
    const auto shown = path->lexically_normal().string();
    if (!shown.starts_with("/space/.tarv/states/")) std::abort();
  }
  return 0;
}
