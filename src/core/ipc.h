// The control channel's envelope and frames. A frame is a 4-byte big-endian body length and
// the body, the compact JSON of one `IpcEnvelope`. Readers refuse bodies over 16 MiB before
// reading any of them and grow their buffer only with the bytes that actually arrive.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/commands.h"
#include "core/errors.h"

namespace tarv::core::ipc {

inline constexpr std::uint32_t kMaxFrameBody = 16u * 1024u * 1024u;

namespace message {
struct Command {
  CommandRequest request;
  bool operator==(const Command&) const = default;
};
struct Response {
  CommandResponse response;
  bool operator==(const Response&) const = default;
};
struct Ping { bool operator==(const Ping&) const = default; };
struct Pong { bool operator==(const Pong&) const = default; };
struct Shutdown { bool operator==(const Shutdown&) const = default; };
}  // namespace message

using IpcMessage = std::variant<message::Command, message::Response, message::Ping,
                                message::Pong, message::Shutdown>;

struct IpcEnvelope {
  std::uint64_t id = 0;
  IpcMessage message;
  std::optional<std::uint64_t> sent_at_ms;  // set by the client on requests, absent on replies
  bool operator==(const IpcEnvelope&) const = default;
};

template <class T>
using ChannelResult = std::expected<T, IpcChannelError>;

// Compact JSON: {"id":N,"message":...,"sent_at_ms":N|null}.
std::string encode_envelope(const IpcEnvelope& envelope);
// Object (keys in any order, unknown keys skipped) or array [id, message, sent_at_ms?].
ChannelResult<IpcEnvelope> decode_envelope(std::string_view body);

// Writes the length prefix and the body, each completely. A body of 2^32 bytes or more cannot
// be framed and is refused; larger than the read limit is sent and left to the reader.
ChannelResult<void> write_frame(int fd, std::string_view body);
ChannelResult<void> write_envelope(int fd, const IpcEnvelope& envelope);

// One frame: the envelope, or nullopt when the stream ended within the length prefix.
ChannelResult<std::optional<IpcEnvelope>> read_frame(int fd);

}  // namespace tarv::core::ipc
