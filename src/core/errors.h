// The two error types of the local control plane. `CoreError` ends a core command, whichever
// transport served it; `IpcChannelError` is the control channel's own (frames, the socket).
// Each kind has a fixed display prefix; the display text is what users and the log see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/util/os_error.h"

namespace tarv::core {

// The refusal of a second sync start while one runs for the same space. A front end that
// only needs sync running for that space takes it as done.
inline constexpr char kSyncAlreadyInitialized[] = "Sync already initialized";

struct CoreError {
  enum class Kind {
    SyncError,
    WorkspaceError,
    IoError,
    SerializationError,
    PathValidationError,
    PathStripError,
    IpcError,
    CommandError,
  };
  Kind kind = Kind::CommandError;
  std::string text;  // what the kind carries; empty for PathStripError

  static CoreError sync(std::string t) { return {Kind::SyncError, std::move(t)}; }
  static CoreError workspace(std::string t) { return {Kind::WorkspaceError, std::move(t)}; }
  static CoreError io(std::string t) { return {Kind::IoError, std::move(t)}; }
  static CoreError io_os(int code) { return {Kind::IoError, os_error_text(code)}; }
  static CoreError serialization(std::string t) { return {Kind::SerializationError, std::move(t)}; }
  static CoreError path_validation(std::string t) { return {Kind::PathValidationError, std::move(t)}; }
  static CoreError path_strip() { return {Kind::PathStripError, {}}; }
  static CoreError ipc(std::string t) { return {Kind::IpcError, std::move(t)}; }
  static CoreError command(std::string t) { return {Kind::CommandError, std::move(t)}; }

  // The error whose display() is `shown`: the kind from its prefix (an unknown prefix is a
  // command error carrying the whole text). How a follower turns the leader's Error reply
  // back into the error the leader had.
  static CoreError from_display(std::string_view shown);

  // Prefix and carried text, e.g. "Command error: Command not yet implemented: Discriminant(1)".
  std::string display() const;
  // Variant name and content for diagnosis: SyncError("text").
  std::string debug() const;
  // A core error reports no cause: its display text already holds the lower one's.
  std::optional<std::string> cause() const { return std::nullopt; }

  bool operator==(const CoreError&) const = default;
};

struct IpcChannelError {
  enum class Kind { Io, Serialization, ProtocolError, ConnectionError };
  Kind kind = Kind::Io;
  std::string text;
  // The channel is served by a process of another user: asking again will not change it.
  bool another_user = false;

  static IpcChannelError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static IpcChannelError served_by_another_user(std::string t) { return {Kind::Io, std::move(t), true}; }
  static IpcChannelError io_os(int code) { return {Kind::Io, os_error_text(code)}; }
  static IpcChannelError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static IpcChannelError protocol(std::string t) { return {Kind::ProtocolError, std::move(t)}; }

  std::string display() const;
  std::string debug() const;
  // Io reports its I/O error, Serialization its JSON error; the others have none.
  std::optional<std::string> cause() const;
  // The follower's view of a channel failure: an IpcError with both prefixes.
  CoreError to_core() const { return CoreError::ipc(display()); }

  bool operator==(const IpcChannelError&) const = default;
};

}  // namespace tarv::core
