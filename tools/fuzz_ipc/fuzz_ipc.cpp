// libFuzzer entry for the control channel's request decoder: a frame body as another
// process on the machine may send it. A body that decodes, encoded again, decodes to the
// same envelope, and encoding that gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto envelope = tarv::core::ipc::decode_envelope(body);
  if (!envelope) return 0;
  const std::string text = tarv::core::ipc::encode_envelope(*envelope);
  auto again = tarv::core::ipc::decode_envelope(text);
  if (!again) __builtin_trap();
  if (tarv::core::ipc::encode_envelope(*again) != text) __builtin_trap();
  return 0;
}
