// The relative-path guard. Paths that come from outside (a peer's changes, a trash
// record's origin, a pulled kept-whole file's landing place) must stay inside the space,
// name something, and keep out of the space's own `.tarv` folder before they are joined
// under a space root. The guard works on the text alone and never looks at the disk;
// backslashes are read as "/" for the checks. A refusal is a value for the caller to act
// on; the refused path is never touched.
//
// For writes, join_for_write adds the on-disk half: after the textual check it resolves
// the parent folders beneath the root without following symbolic links (fs::join_beneath).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "platform/fs/error.h"

namespace tarv::paths {

// Declared order; `classify` tests in its own order (empty, control character, drive/UNC,
// absolute, walk). A control character (0x00 to 0x1F, 0x7F) is refused anywhere in the
// path: a NUL would end the name at every system call, so ".tarv<NUL>" would open `.tarv`
// and "..<NUL>" the parent, while the text compares equal to neither.
enum class PathRefusal { EmptyPath, ParentDir, Absolute, DriveOrUnc, NoFile, OwnFolder, ControlCharacter };

// "empty path", "parent-directory (`..`) component", "absolute path",
// "drive or UNC prefix", "path names no file", "Tarv's own `.tarv` folder",
// "control character in the path".
std::string_view display_text(PathRefusal refusal);
std::ostream& operator<<(std::ostream& out, PathRefusal refusal);

// Why a path may not be written to: the text's refusal, or what the walk beneath the root
// met on the disk (with its error number).
class WriteRefusal {
 public:
  WriteRefusal(PathRefusal refusal) : why_(refusal) {}
  WriteRefusal(fs::Error error) : why_(std::move(error)) {}

  // The textual refusal, when the path was refused before the disk was looked at.
  std::optional<PathRefusal> textual() const;
  // The disk's refusal or failure, when the text passed.
  const fs::Error* on_disk() const { return std::get_if<fs::Error>(&why_); }
  // A link, or something other than a folder, stands among the path's folders.
  bool blocked_on_disk() const { return on_disk() && on_disk()->blocked_on_disk(); }
  // The refusal's display text, or the join's error text.
  std::string text() const;

 private:
  std::variant<PathRefusal, fs::Error> why_;
};

namespace path_guard {

// None when the path is accepted.
std::optional<PathRefusal> classify(std::string_view relative_path);

// Whether `text` holds a byte 0x00 to 0x1F or 0x7F, which `classify` refuses anywhere.
bool holds_control_character(std::string_view text);

// `root` / `relative_path` as given (a backslash stays a backslash), or the refusal.
std::expected<std::filesystem::path, PathRefusal> join_checked(const std::filesystem::path& root,
                                                               std::string_view relative_path);

// classify, then fs::join_beneath: the path to write to, with its parent folders checked
// (and, with `create_parents`, made) beneath `root` without following links.
std::expected<std::filesystem::path, WriteRefusal> join_for_write(const std::filesystem::path& root,
                                                                  std::string_view relative_path,
                                                                  bool create_parents);

}  // namespace path_guard
}  // namespace tarv::paths
