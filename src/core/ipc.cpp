/*
 * Turns envelopes into length-prefixed JSON frames and back. Writing goes from write_envelope
 * through encode_envelope to write_frame; reading goes from read_frame through decode_envelope to
 * envelope_from_json, which checks the shape field by field. The code keeps no state between
 * calls, so a descriptor's position in the stream is the only thing that carries over. After a
 * failed read or write that position may lie inside a frame, and the next four bytes need not be a
 * length.
 */
#include "core/ipc.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tarv::core::ipc {
namespace {

using json::Json;

// A variant with content becomes an object with one key, its name; one without content becomes a
// bare string such as "Ping". message_from_json relies on the same names, so a change to one needs
// the same change in the other.
Json message_to_json(const IpcMessage& message) {
  return std::visit(
      [](const auto& m) -> Json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, message::Command>) {
          Json object = Json::object();
          object["Command"] = to_json(m.request);
          return object;
        } else if constexpr (std::is_same_v<M, message::Response>) {
          Json object = Json::object();
          object["Response"] = to_json(m.response);
          return object;
        } else if constexpr (std::is_same_v<M, message::Ping>) {
          return Json("Ping");
        } else if constexpr (std::is_same_v<M, message::Pong>) {
          return Json("Pong");
        } else {
          return Json("Shutdown");
        }
      },
      message);
}

constexpr std::string_view kMessageNames = "`Command`, `Response`, `Ping`, `Pong`, `Shutdown`";

Result<IpcMessage> message_from_json(const Json& v) {
  auto tag = json::enum_tag(v, "IpcMessage");
  if (!tag) return std::unexpected(std::move(tag.error()));
  const std::string& name = tag->name;
  const Json* content = tag->content;
  // Accepts a variant that carries nothing: content that is absent or JSON null passes, while
  // anything else, such as a number, is a type error.
  auto unit = [&](IpcMessage m) -> Result<IpcMessage> {
    if (content && !content->is_null())
      return json::wrong_type(*content, "unit variant");
    return m;
  };
  if (name == "Ping") return unit(message::Ping{});
  if (name == "Pong") return unit(message::Pong{});
  if (name == "Shutdown") return unit(message::Shutdown{});
  if (name == "Command" || name == "Response") {
    // A bare name without content cannot be a Command or a Response, since both need a body to
    // parse.
    if (!content)
      return fail(fmt::format("invalid type: unit variant, expected newtype variant"));
    if (name == "Command") {
      auto r = request_from_json(*content);
      if (!r) return fail(r.error());
      return message::Command{std::move(*r)};
    }
    auto r = response_from_json(*content);
    if (!r) return fail(r.error());
    return message::Response{std::move(*r)};
  }
  return fail(fmt::format("unknown variant `{}`, expected one of {}", name, kMessageNames));
}

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Unsigned values have already returned, so this is for integers held as signed: -5 is refused
  // with its value in the text, while a fraction or a string falls through to the type error.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail(fmt::format("invalid value: integer `{}`, expected u64", i));
  }
  return json::wrong_type(v, "u64");
}

// In the object form both required keys must be present before either value is parsed, so a
// missing `message` is reported even when `id` is malformed. The array form goes by position
// instead. In both, the first error ends the parse and no partly filled envelope is returned.
Result<IpcEnvelope> envelope_from_json(const Json& v) {
  IpcEnvelope envelope;
  if (v.is_object()) {
    auto id = v.find("id");
    if (id == v.end()) return fail("missing field `id`");
    auto message = v.find("message");
    if (message == v.end()) return fail("missing field `message`");
    auto idv = read_u64(*id);
    if (!idv) return fail(idv.error());
    envelope.id = *idv;
    auto m = message_from_json(*message);
    if (!m) return fail(m.error());
    envelope.message = std::move(*m);
    auto sent = v.find("sent_at_ms");
    if (sent != v.end() && !sent->is_null()) {
      auto s = read_u64(*sent);
      if (!s) return fail(s.error());
      envelope.sent_at_ms = *s;
    }
    return envelope;
  }
  if (v.is_array()) {
    // Two elements are enough because the third, the send time, may be left out; one element or
    // four is refused.
    if (v.size() < 2)
      return fail(fmt::format("invalid length {}, expected struct IpcEnvelope with 3 elements",
                              v.size()));
    if (v.size() > 3)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    auto idv = read_u64(v[0]);
    if (!idv) return fail(idv.error());
    envelope.id = *idv;
    auto m = message_from_json(v[1]);
    if (!m) return fail(m.error());
    envelope.message = std::move(*m);
    if (v.size() == 3 && !v[2].is_null()) {
      auto s = read_u64(v[2]);
      if (!s) return fail(s.error());
      envelope.sent_at_ms = *s;
    }
    return envelope;
  }
  return json::wrong_type(v, "struct IpcEnvelope");
}

// Loops because a stream may take only part of the data per call. MSG_NOSIGNAL makes a closed peer
// show up as an error result instead of a SIGPIPE. A size of zero returns at once without touching
// the descriptor.
ChannelResult<void> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
    // send works only on sockets; for another kind of descriptor, such as a pipe, the same bytes
    // go through write, whose own errno the check below then sees.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IpcChannelError::io_os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads up to `size` bytes; returns how many arrived before the stream ended.
ChannelResult<std::size_t> read_up_to(int fd, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IpcChannelError::io_os(errno));
    }
    // The end of the stream is not an error here: the caller compares the count with what it asked
    // for.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::string encode_envelope(const IpcEnvelope& envelope) {
  Json object = Json::object();
  object["id"] = envelope.id;
  object["message"] = message_to_json(envelope.message);
  object["sent_at_ms"] = envelope.sent_at_ms ? Json(*envelope.sent_at_ms) : Json(nullptr);
  return json::to_compact(object);
}

// Malformed JSON and valid JSON of the wrong shape both come back as serialization errors, which
// keeps them apart from I/O and protocol errors.
ChannelResult<IpcEnvelope> decode_envelope(std::string_view body) {
  auto value = parse_value(body);
  if (!value) return std::unexpected(IpcChannelError::serialization(value.error()));
  auto envelope = envelope_from_json(*value);
  if (!envelope) return std::unexpected(IpcChannelError::serialization(envelope.error()));
  return std::move(*envelope);
}

ChannelResult<void> write_frame(int fd, std::string_view body) {
  if (body.size() > 0xFFFFFFFFull)
    return std::unexpected(IpcChannelError::protocol(
        fmt::format("Message too large: {} bytes", body.size())));
  auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first, whatever the machine's own order: a body of 300 bytes (0x12C)
  // gives 00 00 01 2C.
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  // Prefix and body in one call: the reader is woken once, for the whole frame, instead of
  // once for the prefix and again for the body.
  iovec parts[2] = {{const_cast<char*>(prefix), 4}, {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  ssize_t sent = -1;
  for (;;) {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) sent = ::writev(fd, parts, 2);
    // An interrupted call that reports failure has taken no bytes, so repeating it from the start
    // cannot send any twice.
    if (sent >= 0 || errno != EINTR) break;
  }
  if (sent < 0) return std::unexpected(IpcChannelError::io_os(errno));
  // What a full stream did not take goes after it.
  std::size_t done = static_cast<std::size_t>(sent);
  // `done` counts prefix and body together. If 2 bytes went out, the prefix's last 2 follow and
  // then the whole body; if 7 went out, the body resumes at offset 3.
  if (done < 4) {
    if (auto w = write_all(fd, prefix + done, 4 - done); !w) return w;
    done = 4;
  }
  return write_all(fd, body.data() + (done - 4), body.size() - (done - 4));
}

ChannelResult<void> write_envelope(int fd, const IpcEnvelope& envelope) {
  return write_frame(fd, encode_envelope(envelope));
}

ChannelResult<std::optional<IpcEnvelope>> read_frame(int fd) {
  unsigned char prefix[4];
  auto got = read_up_to(fd, reinterpret_cast<char*>(prefix), 4);
  if (!got) return std::unexpected(got.error());
  // A close between frames reads 0 bytes and ends here too; a stream cut inside the body is an
  // error further down.
  if (*got < 4) return std::optional<IpcEnvelope>{};
  // The bytes are unsigned, so one above 0x7F is not sign-extended when widened. 00 01 00 00 gives
  // 65536.
  std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                    (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (n > kMaxFrameBody)
    return std::unexpected(IpcChannelError::protocol(fmt::format("Message too large: {} bytes", n)));
  std::string body;
  constexpr std::size_t kChunk = 64 * 1024;
  // Grows by at most 64 KiB a turn: a declared 150000 bytes is read as 65536, 65536 and 18928. A
  // declared length of 0 skips the loop and leaves the decoder an empty body.
  while (body.size() < n) {
    std::size_t want = std::min<std::size_t>(kChunk, n - body.size());
    std::size_t old = body.size();
    body.resize(old + want);
    auto r = read_up_to(fd, body.data() + old, want);
    if (!r) return std::unexpected(r.error());
    // Drops the part of the chunk that was not filled, so that body.size() is the count of bytes
    // received, which the truncation check and its message use.
    body.resize(old + *r);
    if (*r < want) break;
  }
  if (body.size() < n)
    return std::unexpected(IpcChannelError::protocol(
        fmt::format("Truncated message: declared {} bytes, received {}", n, body.size())));
  auto envelope = decode_envelope(body);
  if (!envelope) return std::unexpected(envelope.error());
  return std::optional<IpcEnvelope>(std::move(*envelope));
}

}  // namespace tarv::core::ipc
