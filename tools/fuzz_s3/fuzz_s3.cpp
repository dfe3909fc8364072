// libFuzzer entry for an S3 server's error body: only a short code of letters and digits
// ever comes out of it, and it is found again in a body that holds only it.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/objstore/s3_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string code = tarv::objstore::error_code_of(body);
  if (code.size() > 64) __builtin_trap();
  for (unsigned char c : code)
    if (!std::isalnum(c)) __builtin_trap();
  if (!code.empty() && tarv::objstore::error_code_of("<Error><Code>" + code + "</Code></Error>") != code)
    __builtin_trap();
  return 0;
}
