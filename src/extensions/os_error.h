// The system's error text as extensions report it: the operating system's description
// followed by " (os error N)".
#pragma once

#include <cstring>
#include <string>
#include <system_error>

namespace tarv::extensions {

inline std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}
inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace tarv::extensions
