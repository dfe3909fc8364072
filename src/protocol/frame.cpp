/*
 * Moves bodies over a byte stream as length-prefixed frames and looks inside bodies that are
 * wrapped in space envelopes. `write_message` and `read_message` rest on `frame_header` and
 * `frame_body_length`, which apply the same limit in both directions. `decode_envelope` and
 * `message_tag` both start with `open_envelope`, which peels down to a plain body without copying
 * it; the first then decodes that body, while the second looks only at its first byte. No state is
 * kept between calls.
 */
#include "protocol/frame.h"

#include "protocol/wire.h"

namespace tarv::protocol {

Result<std::array<std::uint8_t, 4>> frame_header(std::size_t body_size) {
  if (body_size > MAX_MESSAGE_BYTES) {
    return fail("Refusing to send a " + std::to_string(body_size) +
                "-byte message; a peer accepts at most " + std::to_string(MAX_MESSAGE_BYTES));
  }
  // The limit check above must come first: it is what makes this narrowing lossless. A size of 300
  // then gives the bytes 0, 0, 1, 44.
  const auto length = static_cast<std::uint32_t>(body_size);
  return std::array<std::uint8_t, 4>{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Result<std::uint32_t> frame_body_length(std::span<const std::uint8_t, 4> header) {
  // Each byte is widened to an unsigned 32-bit value before the shift. Left alone it would be
  // promoted to a signed int, and a first byte of 128 or more would be shifted into the sign bit.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > MAX_MESSAGE_BYTES) {
    return fail("Message too large: " + std::to_string(length) + " bytes");
  }
  return length;
}

std::optional<std::string> oversize_reason(std::size_t encoded_size) {
  if (encoded_size <= MAX_MESSAGE_BYTES) return std::nullopt;
  constexpr std::size_t kMebibyte = 1'048'576;
  // Rounds up, so that a body just over the limit is not reported as 64 MB: 67108865 bytes give 64
  // with a remainder of 1, hence 65. An exact multiple gains nothing.
  const std::size_t mebibytes = encoded_size / kMebibyte + (encoded_size % kMebibyte != 0);
  return std::to_string(mebibytes) + " MB is more than can be sent at once (the limit is " +
         std::to_string(MAX_MESSAGE_BYTES / kMebibyte) + " MB)";
}

Status write_message(ByteSink& sink, std::span<const std::uint8_t> body) {
  auto header = frame_header(body.size());
  if (!header) return std::unexpected(header.error());
  if (auto ok = sink.write_all(*header); !ok) {
    return fail("Failed to write message length: " + ok.error());
  }
  // If this fails, the length has already gone out, so the peer is still waiting for the rest of
  // the body and another frame cannot follow on this stream.
  if (auto ok = sink.write_all(body); !ok) {
    return fail("Failed to write message body: " + ok.error());
  }
  return {};
}

Result<Bytes> read_message(ByteSource& source) {
  std::array<std::uint8_t, 4> header{};
  if (auto ok = source.read_exact(header); !ok) {
    return fail("Failed to read message length: " + ok.error());
  }
  auto length = frame_body_length(header);
  if (!length) return std::unexpected(length.error());
  Bytes body(*length);
  // A zero length is a valid frame and needs no second read. The empty body is refused later, when
  // it is opened or decoded.
  if (body.empty()) return body;
  if (auto ok = source.read_exact(body); !ok) {
    return fail("Failed to read message body: " + ok.error());
  }
  return body;
}

namespace {

// A body with its space envelopes taken off: the space id of the outermost (none for a plain
// body) and the plain body inside, a view into the body given.
struct OpenedEnvelope {
  std::optional<std::string> space_id;
  std::span<const std::uint8_t> body;  // never empty
};

// Bytes after the inner body are not examined.
Result<OpenedEnvelope> open_envelope(std::span<const std::uint8_t> body) {
  std::optional<std::string> outer_space_id;
  // Each pass unwraps one envelope; every pass consumes at least 13 bytes of a finite
  // body, so nesting ends.
  for (;;) {
    // Tested on every pass, since an envelope may hold an inner body of zero length. This is what
    // lets callers read `body[0]` of the result unchecked.
    if (body.empty()) return fail("Empty data");
    if (body[0] != static_cast<std::uint8_t>(Tag::SpaceEnvelope)) return OpenedEnvelope{std::move(outer_space_id), body};
    if (body.size() < 5) return fail("Incomplete header");
    std::size_t at = 1;
    // Kept in 64 bits so that adding 5 in the check below cannot wrap.
    const std::uint64_t length = *read_wire_u32(body, at);
    if (body.size() < 5 + length) return fail("Incomplete envelope");
    const auto envelope = body.subspan(5, static_cast<std::size_t>(length));

    std::size_t cursor = 0;
    auto space_id = read_wire_string(envelope, cursor);
    if (!space_id) return std::unexpected(space_id.error());
    // The inner body is a view into the envelope: no copy however deep the nesting.
    auto inner_length = read_wire_u32(envelope, cursor);
    if (!inner_length) return std::unexpected(inner_length.error());
    // Compares the declared length with the bytes left instead of adding it to the cursor, so no
    // sum can overflow.
    if (envelope.size() - cursor < *inner_length) return fail("Truncated bytes");
    // Only the first pass stores its id. For an envelope "a" around an envelope "b", the result is
    // "a".
    if (!outer_space_id) outer_space_id = std::move(*space_id);
    body = envelope.subspan(cursor, *inner_length);
  }
}

}  // namespace

Result<EnvelopeContents> decode_envelope(std::span<const std::uint8_t> body) {
  auto opened = open_envelope(body);
  if (!opened) return std::unexpected(opened.error());
  auto decoded = SyncMessage::decode(opened->body);
  if (!decoded) return std::unexpected(decoded.error());
  return EnvelopeContents{std::move(opened->space_id), std::move(decoded->message)};
}

// Needs only a first byte in the plain body. A body cut off after a known tag still yields its
// kind here, while `decode_envelope` fails on it.
std::optional<Tag> message_tag(std::span<const std::uint8_t> body) {
  auto opened = open_envelope(body);
  if (!opened) return std::nullopt;
  return message_tag_of(opened->body[0]);
}

}  // namespace tarv::protocol
