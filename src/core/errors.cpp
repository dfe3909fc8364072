/*
 * Turns the two error types into display and debug text, and display text back into a CoreError.
 * The prefixes are spelled out twice, in CoreError::display() and in the table of from_display(),
 * and the two must agree letter for letter or an error loses its kind on the way back. The debug
 * forms pass the carried text through quoted(), so that line breaks and other control characters
 * stay visible on one line.
 */
#include "core/errors.h"

#include <fmt/format.h>

#include <cstring>

namespace tarv::core {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

CoreError CoreError::from_display(std::string_view shown) {
  static const std::pair<std::string_view, Kind> prefixes[] = {
      {"Sync error: ", Kind::SyncError},
      {"Workspace error: ", Kind::WorkspaceError},
      {"IO error: ", Kind::IoError},
      {"Serialization error: ", Kind::SerializationError},
      {"Path validation error: ", Kind::PathValidationError},
      {"IPC error: ", Kind::IpcError},
      {"Command error: ", Kind::CommandError},
  };
  // This kind carries no text, so the whole string must match; with any other ending it falls
  // through to a command error.
  if (shown == "Path strip error: prefix not found") return path_strip();
  // Just the first prefix is taken off: "IPC error: IO error: broken pipe" gives an IpcError
  // carrying "IO error: broken pipe". No prefix in the table begins another, so their order does
  // not matter.
  for (const auto& [prefix, kind] : prefixes)
    if (shown.starts_with(prefix)) return {kind, std::string(shown.substr(prefix.size()))};
  return command(std::string(shown));
}

std::string CoreError::display() const {
  switch (kind) {
    case Kind::SyncError: return "Sync error: " + text;
    case Kind::WorkspaceError: return "Workspace error: " + text;
    case Kind::IoError: return "IO error: " + text;
    case Kind::SerializationError: return "Serialization error: " + text;
    case Kind::PathValidationError: return "Path validation error: " + text;
    case Kind::PathStripError: return "Path strip error: prefix not found";
    case Kind::IpcError: return "IPC error: " + text;
    case Kind::CommandError: return "Command error: " + text;
  }
  return text;
}

std::string CoreError::debug() const {
  switch (kind) {
    case Kind::SyncError: return "SyncError(" + quoted(text) + ")";
    case Kind::WorkspaceError: return "WorkspaceError(" + quoted(text) + ")";
    case Kind::IoError: return "IoError(" + quoted(text) + ")";
    case Kind::SerializationError: return "SerializationError(" + quoted(text) + ")";
    case Kind::PathValidationError: return "PathValidationError(" + quoted(text) + ")";
    case Kind::PathStripError: return "PathStripError(StripPrefixError(()))";
    case Kind::IpcError: return "IpcError(" + quoted(text) + ")";
    case Kind::CommandError: return "CommandError(" + quoted(text) + ")";
  }
  return text;
}

std::string IpcChannelError::display() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + text;
    case Kind::Serialization: return "Serialization error: " + text;
    case Kind::ProtocolError: return "Protocol error: " + text;
    case Kind::ConnectionError: return "Connection error: " + text;
  }
  return text;
}

std::string IpcChannelError::debug() const {
  switch (kind) {
    case Kind::Io: return "Io(" + quoted(text) + ")";
    case Kind::Serialization: return "Serialization(" + quoted(text) + ")";
    case Kind::ProtocolError: return "ProtocolError(" + quoted(text) + ")";
    case Kind::ConnectionError: return "ConnectionError(" + quoted(text) + ")";
  }
  return text;
}

// Gives the carried text without the prefix that display() puts before it.
std::optional<std::string> IpcChannelError::cause() const {
  if (kind == Kind::Io || kind == Kind::Serialization) return text;
  return std::nullopt;
}

}  // namespace tarv::core
