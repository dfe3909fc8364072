// Why a join beneath a root refused or failed, as a kind that callers decide on and the
// operating system's error number where one was met. `text()` renders the words callers
// show and log, so nobody reads the kind back out of the words.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "platform/util/result.h"

namespace tarv::fs {

enum class ErrorKind : std::uint8_t {
  Absolute,        // "refusing `<path>`: an absolute path is not beneath the space"
  NulByte,         // "refusing a path with a NUL byte in it: no file name holds one"
  ControlCharacter,  // "refusing a path with the control character 0x<hh> in it: no name this system shares holds one"
  NoFile,          // "refusing `<path>`: it names no file"
  ParentDir,       // "refusing `<path>`: a `..` component leaves the space"
  RootUnopenable,  // "cannot open the space folder <root>: <os error>"
  Link,            // "refusing `<path>`: `<at>` is a symbolic link; writes never follow links out of the space"
  NotFolder,       // "refusing `<path>`: `<at>` is not a folder"
  IsFolder,        // "refusing `<path>`: `<at>` is a folder, not a file"
  NotRegular,      // "refusing `<path>`: `<at>` is not a regular file"
  CannotCreate,    // "refusing `<path>`: `<at>` could not be created: <os error>"
  CannotOpen,      // "refusing `<path>`: `<at>` cannot be opened: <os error>" (no error number: no suffix)
  CannotExamine,   // "refusing `<path>`: `<at>` cannot be examined: <os error>"
};

class Error {
 public:
  // `path` is the path as the caller gave it (the root's text for RootUnopenable); `at` the
  // part of it where the walk stopped.
  Error(ErrorKind kind, std::string path, std::string at = {}, int os_error = 0)
      : kind_(kind), path_(std::move(path)), at_(std::move(at)), os_error_(os_error) {}

  ErrorKind kind() const { return kind_; }
  // The operating system's error number, or 0 where the refusal is the join's own (the
  // text names it only for the kinds that say "could not" or "cannot").
  int os_error() const { return os_error_; }
  // Something on the disk that a write must not pass: a link, or a file, among the folders.
  bool blocked_on_disk() const { return kind_ == ErrorKind::Link || kind_ == ErrorKind::NotFolder; }
  std::string text() const;

  bool operator==(const Error&) const = default;

 private:
  ErrorKind kind_;
  std::string path_;
  std::string at_;
  int os_error_;
};

// For a caller whose own results carry text.
template <class T>
Result<T> with_text(std::expected<T, Error> result) {
  if (!result) return fail(result.error().text());
  return std::move(*result);
}

}  // namespace tarv::fs
