// Writing a whole buffer to an open file descriptor, repeating short and interrupted writes.
#pragma once

#include <cstdint>
#include <span>

namespace tarv::fs {

// Writes every byte; 0, or the operating system's error number of the write that failed.
int write_fully(int fd, std::span<const std::uint8_t> bytes);

}  // namespace tarv::fs
