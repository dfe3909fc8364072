// How every layer words a failed system call: the operating system's description of the
// error followed by " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace tarv {

inline std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace tarv
