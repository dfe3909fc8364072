// The primitives of the wire format, all integers big-endian: u8, u32, u64, a 32-byte hash,
// and length-prefixed bytes and UTF-8 strings (u32 length, then the bytes).
//
// Readers take the payload and a cursor into it, advance the cursor past what they read and
// never look beyond the payload's end. After a failure the cursor is of no further use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/util/result.h"
#include "protocol/message.h"

namespace tarv::protocol {

// Appends primitives to a growing buffer.
class WireWriter {
 public:
  void u8(std::uint8_t value) { out_.push_back(value); }
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void hash(const Hash& value) { raw(value); }
  void raw(std::span<const std::uint8_t> bytes) {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // A field above 4 GiB cannot pass the frame limit anyway; its length is clamped, not
  // wrapped, so such a body is refused when written instead of read back as something else.
  void bytes(std::span<const std::uint8_t> value);
  void string(std::string_view value);
  // A u32 length of 0 and nothing else; reads back as an empty string or empty bytes.
  void write_empty_bytes() { u32(0); }

  Bytes& buffer() { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// "Truncated u32" when fewer than 4 bytes remain.
Result<std::uint32_t> read_wire_u32(std::span<const std::uint8_t> payload, std::size_t& cursor);
// "Truncated u32" without a length, "Truncated string", or "Invalid UTF-8: " + where the
// text stops being UTF-8.
Result<std::string> read_wire_string(std::span<const std::uint8_t> payload, std::size_t& cursor);
// A string that holds a path: read_wire_string, and then no control character (the bytes
// 0x00 to 0x1F and 0x7F). A NUL would cut the path short at every system call, and no
// file name an honest peer sends holds one: "Control character in path: byte 0x<hh> at
// position <i>".
Result<std::string> read_wire_path(std::span<const std::uint8_t> payload, std::size_t& cursor);
// The same for a file id, which names a file of the `.tarv` folder: "Control character in
// file id: byte 0x<hh> at position <i>".
Result<std::string> read_wire_file_id(std::span<const std::uint8_t> payload, std::size_t& cursor);
// "Truncated u32" without a length, "Truncated bytes".
Result<Bytes> read_wire_bytes(std::span<const std::uint8_t> payload, std::size_t& cursor);
// A u32 count that must fit in what remains after it at `min_entry_size` bytes per entry,
// checked before anything is reserved: label + ": declared N entries but only M bytes remain".
Result<std::uint32_t> read_entry_count(std::span<const std::uint8_t> payload, std::size_t& cursor,
                                       std::size_t min_entry_size, std::string_view label);

// Fixed-width reads that fail with the caller's text.
Result<std::uint64_t> read_wire_u64(std::span<const std::uint8_t> payload, std::size_t& cursor,
                                    std::string_view error);
Result<Hash> read_wire_hash(std::span<const std::uint8_t> payload, std::size_t& cursor,
                            std::string_view error);
Result<std::uint8_t> read_wire_u8(std::span<const std::uint8_t> payload, std::size_t& cursor,
                                  std::string_view error);

// None when `text` is valid UTF-8; otherwise a description naming the offending position.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace tarv::protocol
