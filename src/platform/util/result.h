// Results are values. Low layers report failures as text; richer error types wrap these.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarv {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

// `return fail("could not open ...")` from any function returning Result<T> or Status.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace tarv
