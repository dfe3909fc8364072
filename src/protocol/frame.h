// How one body travels on a sync stream: a u32 big-endian length, then the body. Both sides
// refuse a length above MAX_MESSAGE_BYTES, the writer before anything is written and the
// reader before anything is allocated.
//
// The frame logic is written against two tiny stream interfaces so that any transport (a
// QUIC stream, a pipe, a buffer in a test) can drive it; an asynchronous transport uses
// `frame_header` and `frame_body_length` around its own exact reads and writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/util/result.h"
#include "protocol/message.h"

namespace tarv::protocol {

// The largest body that is written or accepted (64 MiB); exactly this many bytes still pass.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 67'108'864;

// A file of `file_size` bytes at a path of `path_size` bytes cannot travel in one message
// (its `FileCreated` adds the path and about a kilobyte of framing): it is kept whole, moved
// as chunks, and has no text document. Everything that decides this asks here, so the
// handshake, the watcher and the reconcile pass draw the line at the same byte.
constexpr bool kept_whole_by_size(std::uint64_t file_size, std::uint64_t path_size) {
  constexpr std::uint64_t kFraming = 1024;
  return file_size + path_size + kFraming > MAX_MESSAGE_BYTES;
}

// The send half of a stream. `write_all` writes every byte or fails with the stream's text.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
};

// The receive half of a stream. `read_exact` fills the whole buffer or fails with the
// stream's text (also when the stream ends first).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Status read_exact(std::span<std::uint8_t> buffer) = 0;
};

// The 4-byte length prefix for a body of `body_size` bytes, or the refusal text when the body
// is larger than MAX_MESSAGE_BYTES.
Result<std::array<std::uint8_t, 4>> frame_header(std::size_t body_size);

// The body length a received prefix declares, or "Message too large: N bytes".
Result<std::uint32_t> frame_body_length(std::span<const std::uint8_t, 4> header);

// Writes one frame: refuses an oversized body before writing anything, then the length and
// the body, each with one write_all.
Status write_message(ByteSink& sink, std::span<const std::uint8_t> body);

// Reads one frame and returns its body. The body buffer is allocated only after the declared
// length has passed the limit. After a failure the stream is out of step and must not be read
// again.
Result<Bytes> read_message(ByteSource& source);

// Why a file message of `encoded_size` bytes cannot be sent, in whole mebibytes rounded up
// ("65 MB is more than can be sent at once (the limit is 64 MB)"); none when it can.
std::optional<std::string> oversize_reason(std::size_t encoded_size);

// A decoded body: the space id of its envelope (none for a plain body) and the message.
struct EnvelopeContents {
  std::optional<std::string> space_id;
  SyncMessage message;
};

// Decodes one body, plain or in a space envelope. A nested envelope yields its innermost
// message with the outermost space id. Bytes after the inner body are not examined.
Result<EnvelopeContents> decode_envelope(std::span<const std::uint8_t> body);

// The kind of the message a body holds, looked up inside its envelopes as decode_envelope
// does without decoding the message; none when the envelopes cannot be opened or the tag
// names no kind.
std::optional<Tag> message_tag(std::span<const std::uint8_t> body);

}  // namespace tarv::protocol
