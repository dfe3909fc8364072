// A folder held open, and reads and atomic replacements beneath it that never follow a
// link. A path below the held folder is resolved by the kernel in one call (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; a walk of O_NOFOLLOW opens where the kernel
// lacks openat2), so a link anywhere on the way, or at the end, is met and refused
// instead of followed, and nothing outside the folder is reached. A path with a control
// character is refused (EINVAL) by either way before any system call could cut it short
// at a NUL. Holding the folder
// open lets one task read a file, read its sidecar and save the sidecar with a handful of
// system calls, instead of resolving every absolute path from the top each time.
// Stateless apart from the descriptor: any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/util/result.h"

namespace tarv::fs {

class Folder {
 public:
  // The folder at `path`, which is trusted: it may itself be reached through links.
  static Result<Folder> open(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // A real folder below this one ("/"-separated, no "..", no link on the way); the
  // operating system's error number when there is none.
  std::expected<Folder, int> open_beneath(std::string_view relative) const;

  int fd() const { return fd_; }

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

enum class ReadFailure : std::uint8_t {
  Missing,     // nothing there
  NotRegular,  // a link (on the way or at the end), a folder, a device, or a path leading out
  Failed,      // anything else the operating system said
};

struct ReadError {
  ReadFailure kind = ReadFailure::Failed;
  int os_error = 0;
  std::string message() const;  // the operating system's text, or "not a regular file"
};

// The bytes of the regular file at `relative` below `folder`, read without following
// any link. A named pipe or device there is refused without being waited on. `opened`,
// when given, receives the file's metadata as it was opened, before the read.
std::expected<std::string, ReadError> read_regular_beneath(const Folder& folder, std::string_view relative,
                                                           struct stat* opened = nullptr);

// Whether the regular file at `relative` below `folder`, opened as read_regular_beneath
// opens it, holds exactly `bytes`: its size is compared first, then its bytes as read,
// through a buffer each thread keeps for these reads rather than a copy of the file.
bool holds_bytes_beneath(const Folder& folder, std::string_view relative, std::string_view bytes);

// The regular file at `relative` below `folder`, opened as read_regular_beneath opens it,
// read block by block through one buffer of `block_size` bytes: `each` gets the file's
// metadata as it was opened and each block in turn (a view valid until it returns), and
// ends the read early by returning false. The file's end, or an early end, is success.
std::expected<void, ReadError> read_blocks_beneath(
    const Folder& folder, std::string_view relative, std::size_t block_size,
    const std::function<bool(const struct stat& opened, std::string_view block)>& each);

// Replaces the entry `name` (one component) of `folder` atomically: the bytes go to a
// fresh ".tarv.tmp.<uuid>" in the same folder, created without following links, which is
// renamed over `name`. A missing `name` is made by writing an unnamed file of the folder
// and linking it in once whole, where the file system allows it (one change of the
// folder's entries instead of two; a reader still sees nothing or the whole file). An existing regular target keeps its permission bits (a new one
// gets 0666 less the umask). A link or anything else than a regular file at `name` is
// refused as join_beneath refuses it ("refusing `<shown>`: `<shown>` is a symbolic link;
// writes never follow links out of the space"), `shown` being how the caller names it.
// With `found_missing` (the caller just found nothing at `name`: a fresh id's file), the
// unnamed file is linked in before `name` is looked at, one call fewer; the link replaces
// nothing, so where something stands there after all it is looked at and replaced or
// refused as without it.
Status replace_beneath(const Folder& folder, std::string_view name, std::span<const std::uint8_t> bytes,
                       std::string_view shown, bool found_missing = false);

// Tests only: the ways taken, which the kernel and the file system otherwise decide.
namespace testing {
// Off: every path below a held folder is resolved by the walk of O_NOFOLLOW opens, as on a
// kernel without openat2. A kernel that lacks openat2 turns it off for good.
void use_openat2(bool on);
// On: openat2 answers ENOSYS, as on a kernel without it, so that the first path resolved
// finds that out and turns to the walk for good. Off: the kernel's openat2 is used again.
void answer_openat2_with_enosys(bool on);
// Whether paths are resolved by openat2 (false once the walk stands in for it).
bool openat2_in_use();
// Off: every new file is written under a temporary name and renamed.
void use_unnamed_files(bool on);
}  // namespace testing

}  // namespace tarv::fs
