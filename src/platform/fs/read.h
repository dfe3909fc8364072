// Reading a whole small file (stored JSON, keys, records) in one call, with the
// operating system's error kept as an error code so callers can tell "not found" apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace tarv::fs {

// The file's bytes; a folder in its place is EISDIR. Links are followed.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Reads an open file from where it stands to its end, straight into the string (no stack
// buffer: actor threads run on small stacks). The buffer starts one byte larger than
// `expected_size`, so a file whose size holds still is read in one call, and grows when the
// file turns out longer. With `regular` (a regular file, which answers short only at its
// end) the first short read ends it; otherwise only an empty read does. Gives the errno of
// a failed read; the descriptor stays the caller's.
std::expected<std::string, int> read_to_end(int fd, std::size_t expected_size, bool regular);

// A buffer for reading a file block by block, its start on a page boundary. The kernel
// copies file bytes into a buffer that starts at a cache-line boundary about a third faster
// than into one 16 bytes past it, which is where the allocator puts a large block.
class ReadBlock {
 public:
  explicit ReadBlock(std::size_t size);
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t[], Free> data_;
  std::size_t size_;
};

}  // namespace tarv::fs
