/*
 * Renders a refused or failed join as one sentence. Kinds that concern the whole path return
 * straight from the switch in text(). The others share one form: the path, the part where the walk
 * stopped, and a phrase from what_is_at, with the system's error text added for three kinds.
 */
#include "platform/fs/error.h"

#include <system_error>

namespace tarv::fs {
namespace {

std::string os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Each phrase continues a sentence whose subject is the quoted part of the path. Kinds that text()
// words by itself get an empty phrase.
std::string_view what_is_at(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Link: return "is a symbolic link; writes never follow links out of the space";
    case ErrorKind::NotFolder: return "is not a folder";
    case ErrorKind::IsFolder: return "is a folder, not a file";
    case ErrorKind::NotRegular: return "is not a regular file";
    case ErrorKind::CannotCreate: return "could not be created";
    case ErrorKind::CannotOpen: return "cannot be opened";
    case ErrorKind::CannotExamine: return "cannot be examined";
    default: return "";
  }
}

// The first control character of `path` (C0 or DEL), in the words the join refuses it with.
std::string control_character_text(std::string_view path) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char byte = 0;
  // Without the cast, a UTF-8 byte such as 0xc3 would be negative where char is signed and would
  // count as below 0x20.
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      byte = static_cast<unsigned char>(c);
      break;
    }
  // High half first: a tab gives 0x09, DEL gives 0x7f. The path itself is left out, so the raw
  // control byte does not end up in the message.
  return std::string("refusing a path with the control character 0x") + kDigits[byte >> 4] + kDigits[byte & 0xF] +
         " in it: no name this system shares holds one";
}

}  // namespace

std::string Error::text() const {
  switch (kind_) {
    case ErrorKind::Absolute: return "refusing `" + path_ + "`: an absolute path is not beneath the space";
    case ErrorKind::NulByte: return "refusing a path with a NUL byte in it: no file name holds one";
    case ErrorKind::ControlCharacter: return control_character_text(path_);
    case ErrorKind::NoFile: return "refusing `" + path_ + "`: it names no file";
    case ErrorKind::ParentDir: return "refusing `" + path_ + "`: a `..` component leaves the space";
    case ErrorKind::RootUnopenable: return "cannot open the space folder " + path_ + ": " + os_text(os_error_);
    default: break;
  }
  // For path "a/b/c" stopped at "a/b" with NotFolder this reads: refusing `a/b/c`: `a/b` is not a
  // folder.
  std::string out = "refusing `" + path_ + "`: `" + at_ + "` " + std::string(what_is_at(kind_));
  const bool says_os_error = kind_ == ErrorKind::CannotCreate || kind_ == ErrorKind::CannotOpen ||
                             kind_ == ErrorKind::CannotExamine;
  // Number 0 means no system error was met, and its text would describe success, so the suffix is
  // dropped.
  if (says_os_error && os_error_ != 0) out += ": " + os_text(os_error_);
  return out;
}

}  // namespace tarv::fs
