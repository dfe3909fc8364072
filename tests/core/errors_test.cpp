/*
 * Pins the exact texts of core errors and channel errors, and which of them report an underlying
 * cause. Channel errors are turned into core errors by to_core, which keeps their whole display
 * text behind another prefix.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tarv::core {
namespace {

TEST(CoreErrors, DisplayPrefixes) {
  struct Case {
    CoreError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {CoreError::sync("No active sync session"), "Sync error: No active sync session"},
      {CoreError::workspace("w"), "Workspace error: w"},
      {CoreError::serialization("s"), "Serialization error: s"},
      {CoreError::path_validation("Path traversal attempt"), "Path validation error: Path traversal attempt"},
      {CoreError::path_strip(), "Path strip error: prefix not found"},
      {CoreError::ipc("i"), "IPC error: i"},
      {CoreError::command("Command not yet implemented: Discriminant(1)"),
       "Command error: Command not yet implemented: Discriminant(1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // Errors made from a plain text have no underlying cause to report.
    EXPECT_FALSE(c.error.cause());
  }
}

TEST(CoreErrors, OsErrorsShowTheirCode) {
  auto e = CoreError::io_os(ENOENT);
  // The wording comes from strerror, so the test follows the platform's text; just the code 2 for
  // ENOENT is fixed.
  EXPECT_EQ(e.display(), std::string("IO error: ") + std::strerror(ENOENT) + " (os error 2)");
  EXPECT_EQ(CoreError::io("made here").display(), "IO error: made here");
}

TEST(CoreErrors, ChannelErrorsAndTheirWrapping) {
  auto p = IpcChannelError::protocol("Message too large: 16777217 bytes");
  EXPECT_EQ(p.display(), "Protocol error: Message too large: 16777217 bytes");
  EXPECT_EQ(p.to_core().display(), "IPC error: Protocol error: Message too large: 16777217 bytes");
  EXPECT_FALSE(p.cause());
  auto io = IpcChannelError::io_os(EPIPE);
  // The cause is the bare system error text, without the "IO error: " that display adds for such
  // errors.
  EXPECT_EQ(io.cause(), os_error_text(EPIPE));
  EXPECT_EQ(IpcChannelError::serialization("x").cause(), "x");
  EXPECT_EQ(CoreError::sync("a \"b\"").debug(), R"(SyncError("a \"b\""))");
}

}  // namespace
}  // namespace tarv::core
