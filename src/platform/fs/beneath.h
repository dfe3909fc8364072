// Checked joins beneath a root folder, for every write made on behalf of a peer or a
// command. A relative path that passed the textual path guard can still lead out of the
// space on disk, through a symbolic link in one of its folders ("docs -> /etc"). The
// join opens each parent folder in turn relative to the one before, refusing to follow
// any symbolic link, so the folder the caller writes into is known to lie beneath the
// root.
//
// Contract of join_beneath(root, relative):
// - `root` itself is trusted and may be reached through links; nothing below it is.
// - `relative` is "/"-separated; empty and "." components are skipped; an absolute path,
//   a ".." component or a control character anywhere is refused (a system call would end
//   the name at a NUL, so "..<NUL>" would climb out although no component is ".."; the
//   other control characters are in no name this system shares, and a peer's name with
//   terminal escapes is never made on the disk).
// - Every component but the last must be a real folder beneath the root. With
//   `create_parents`, missing ones are created (mode 0777 less the umask), again without
//   following links; without it, a missing folder is an error.
// - The last component is not resolved. Callers replace it by rename (which replaces a
//   link rather than following it) or open it with O_NOFOLLOW; a leaf that is a folder or
//   a link is theirs to judge, unless they ask for `file_leaf`: then the last component
//   must be missing or a regular file, and a link, folder or other kind there is refused.
// - Gives root / relative, as given, on success. The check and the caller's write are
//   two steps: the join protects against links that exist before the write, not against
//   a local process swapping folders in between.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fs/error.h"

namespace tarv::fs {

// Whether `relative` holds a NUL byte, which no name on the disk can hold.
bool holds_nul(std::string_view relative);

// The position of the first control character (0x00 to 0x1F, or 0x7F) in `text`, if any.
std::optional<std::size_t> control_character_at(std::string_view text);

// The components of a "/"-separated relative path, empty and "." ones skipped; ".." is
// kept for the caller to refuse. The views point into `relative`.
std::vector<std::string_view> path_components(std::string_view relative);

struct BeneathOptions {
  bool create_parents = false;
  bool file_leaf = false;
};

// Errors say what was found where, as a kind; their text names the relative path, e.g.
// "refusing `a/b.txt`: `a` is a symbolic link; writes never follow links out of the space".
std::expected<std::filesystem::path, Error> join_beneath(const std::filesystem::path& root,
                                                         std::string_view relative,
                                                         BeneathOptions options = {});

}  // namespace tarv::fs
