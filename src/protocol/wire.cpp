/*
 * Turns integers, hashes, byte runs and strings into big-endian wire bytes and back. On the way
 * out, WireWriter appends to its own buffer and puts a u32 length before variable-sized values. On
 * the way in, free functions share the payload and a caller-held cursor: a read measures what is
 * left, refuses when that is too little, then copies and moves the cursor on. Paths and file ids
 * pass through three layers: length check, UTF-8 check, then a search for control characters.
 * Fields must be read in the order they were written, since the bytes carry no field names.
 */
#include "protocol/wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tarv::protocol {
namespace {

// A cursor at or past the end gives 0, so the subtraction cannot wrap to a huge size. Callers
// compare this result with what they need instead of adding to the cursor, which keeps a large
// declared length from overflowing the check.
std::size_t remaining(std::span<const std::uint8_t> payload, std::size_t cursor) {
  return cursor < payload.size() ? payload.size() - cursor : 0;
}

// A size of 4294967296 becomes 4294967295 here; a bare cast would have made it 0.
std::uint32_t clamped_length(std::size_t size) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
}

// Length of a valid UTF-8 sequence starting at text[i], or 0 when it is invalid or cut off.
// `cut_off` tells the two apart.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, bool& cut_off) {
  // char may be signed, and then 0xC3 would compare as a negative number in the range tests below.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead < 0x80) return 1;
  // 0x80 to 0xBF cannot start a sequence, 0xC0 and 0xC1 would only start overlong forms, and 0xF5
  // upwards lies beyond Unicode; all of them end in the final else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Bytes are judged in order, so a wrong byte wins over a missing one: E2 28 at the end of the
  // text is invalid, while E2 82 is cut off.
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      cut_off = true;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const std::uint8_t lo = k == 1 ? low : 0x80;
    const std::uint8_t hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
  }
  return length;
}

}  // namespace

void WireWriter::u32(std::uint32_t value) {
  // The highest byte goes first: 0x01020304 is appended as 01 02 03 04. The shift must be signed,
  // or the loop condition would never turn false.
  for (int shift = 24; shift >= 0; shift -= 8)
    out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void WireWriter::u64(std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8)
    out_.push_back(static_cast<std::uint8_t>(value >> shift));
}

void WireWriter::bytes(std::span<const std::uint8_t> value) {
  u32(clamped_length(value.size()));
  raw(value);
}

void WireWriter::string(std::string_view value) {
  u32(clamped_length(value.size()));
  raw({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

std::optional<std::string> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    bool cut_off = false;
    const std::size_t length = utf8_sequence_length(text, i, cut_off);
    // The position reported is that of the sequence's first byte, not of the byte that broke it:
    // "a" followed by E2 82 gives "incomplete utf-8 sequence at byte 1". Returning here also
    // matters for the loop, which a length of 0 would not advance.
    if (length == 0) {
      return std::string(cut_off ? "incomplete" : "invalid") + " utf-8 sequence at byte " +
             std::to_string(i);
    }
    i += length;
  }
  return std::nullopt;
}

Result<std::uint32_t> read_wire_u32(std::span<const std::uint8_t> payload, std::size_t& cursor) {
  if (remaining(payload, cursor) < 4) return fail("Truncated u32");
  std::uint32_t value = 0;
  // Each step makes room for the next lower byte: 00 00 01 02 ends as 1 * 256 + 2 = 258.
  for (int k = 0; k < 4; ++k) value = (value << 8) | payload[cursor + k];
  cursor += 4;
  return value;
}

Result<std::uint64_t> read_wire_u64(std::span<const std::uint8_t> payload, std::size_t& cursor,
                                    std::string_view error) {
  if (remaining(payload, cursor) < 8) return fail(std::string(error));
  std::uint64_t value = 0;
  for (int k = 0; k < 8; ++k) value = (value << 8) | payload[cursor + k];
  cursor += 8;
  return value;
}

Result<std::uint8_t> read_wire_u8(std::span<const std::uint8_t> payload, std::size_t& cursor,
                                  std::string_view error) {
  if (remaining(payload, cursor) < 1) return fail(std::string(error));
  return payload[cursor++];
}

Result<Hash> read_wire_hash(std::span<const std::uint8_t> payload, std::size_t& cursor,
                            std::string_view error) {
  Hash value{};
  if (remaining(payload, cursor) < value.size()) return fail(std::string(error));
  std::memcpy(value.data(), payload.data() + cursor, value.size());
  cursor += value.size();
  return value;
}

Result<Bytes> read_wire_bytes(std::span<const std::uint8_t> payload, std::size_t& cursor) {
  std::size_t at = cursor;
  auto length = read_wire_u32(payload, at);
  if (!length) return std::unexpected(length.error());
  // Checked before the copy is allocated, so a declared length of 4 billion in a short payload
  // costs no memory.
  if (remaining(payload, at) < *length) return fail("Truncated bytes");
  Bytes value(payload.begin() + at, payload.begin() + at + *length);
  cursor = at + *length;
  return value;
}

Result<std::string> read_wire_string(std::span<const std::uint8_t> payload, std::size_t& cursor) {
  std::size_t at = cursor;
  auto length = read_wire_u32(payload, at);
  if (!length) return std::unexpected(length.error());
  if (remaining(payload, at) < *length) return fail("Truncated string");
  std::string value(reinterpret_cast<const char*>(payload.data() + at), *length);
  // Validation runs on the copied text, and the caller's cursor moves past the string only once it
  // has passed.
  if (auto error = utf8_error(value)) return fail("Invalid UTF-8: " + *error);
  cursor = at + *length;
  return value;
}

namespace {

// `text`, or the refusal of its first control character (0x00 to 0x1F, 0x7F), named as `what`.
Result<std::string> without_control_characters(Result<std::string> text, std::string_view what) {
  if (!text) return text;
  // Without the cast, a signed char would make the bytes of non-ASCII letters negative, hence
  // below 0x20, and such names would be refused.
  const auto control = std::find_if(text->begin(), text->end(), [](char c) {
    const auto byte = static_cast<std::uint8_t>(c);
    return byte < 0x20 || byte == 0x7F;
  });
  if (control == text->end()) return text;
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto byte = static_cast<std::uint8_t>(*control);
  // For a path of "a", tab, "b" this reads "Control character in path: byte 0x09 at position 1".
  // The position counts bytes, not characters.
  return fail("Control character in " + std::string(what) + ": byte 0x" + kDigits[byte >> 4] + kDigits[byte & 0xF] +
              " at position " + std::to_string(control - text->begin()));
}

}  // namespace

Result<std::string> read_wire_path(std::span<const std::uint8_t> payload, std::size_t& cursor) {
  return without_control_characters(read_wire_string(payload, cursor), "path");
}

Result<std::string> read_wire_file_id(std::span<const std::uint8_t> payload, std::size_t& cursor) {
  return without_control_characters(read_wire_string(payload, cursor), "file id");
}

Result<std::uint32_t> read_entry_count(std::span<const std::uint8_t> payload, std::size_t& cursor,
                                       std::size_t min_entry_size, std::string_view label) {
  auto count = read_wire_u32(payload, cursor);
  if (!count) return count;
  // Measured after the count itself has been consumed. With 100 bytes left and a minimum of 40, a
  // count of 2 passes (80) and 3 is refused (120). A minimum of 0 would let every count through,
  // so callers need a real lower bound; the entries still need their own checks as they are read.
  const std::size_t left = remaining(payload, cursor);
  // 64-bit product of two 32-bit-sized factors: cannot overflow.
  if (static_cast<std::uint64_t>(*count) * min_entry_size > left) {
    return fail(std::string(label) + ": declared " + std::to_string(*count) + " entries but only " +
                std::to_string(left) + " bytes remain");
  }
  return count;
}

}  // namespace tarv::protocol
