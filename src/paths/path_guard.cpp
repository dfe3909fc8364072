/*
 * Decides whether a relative path may be joined under a root, and joins it if so. Both join
 * functions run classify first and return its refusal before building a path; join_for_write then
 * hands the accepted text to fs::join_beneath and wraps either kind of failure in a WriteRefusal.
 * The checks share no state, so they can run in any order and on any thread.
 */
#include "paths/path_guard.h"

#include <string>

#include "paths/space_names.h"
#include "platform/fs/beneath.h"

namespace tarv::paths {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Trailing full stops and spaces are dropped by some file systems, so ".tarv. " would
// still open the metadata folder there.
bool names_own_folder(std::string_view component) {
  // ".TARV. " shrinks from 7 characters to 5 and then matches without regard to ASCII case. A name
  // made only of full stops and spaces shrinks to 0 and does not match.
  std::size_t end = component.size();
  while (end > 0 && (component[end - 1] == '.' || component[end - 1] == ' ')) --end;
  constexpr std::string_view kOwn = kTarvDirName;
  if (end != kOwn.size()) return false;
  for (std::size_t i = 0; i < end; ++i)
    if (ascii_lower(component[i]) != kOwn[i]) return false;
  return true;
}

}  // namespace

std::string_view display_text(PathRefusal refusal) {
  switch (refusal) {
    case PathRefusal::EmptyPath: return "empty path";
    case PathRefusal::ParentDir: return "parent-directory (`..`) component";
    case PathRefusal::Absolute: return "absolute path";
    case PathRefusal::DriveOrUnc: return "drive or UNC prefix";
    case PathRefusal::NoFile: return "path names no file";
    case PathRefusal::OwnFolder: return "Tarv's own `.tarv` folder";
    case PathRefusal::ControlCharacter: return "control character in the path";
  }
  // Reached only by a value outside the enumerators. With no default case, a compiler can warn
  // when a new enumerator lacks its text.
  return "refused path";
}

std::ostream& operator<<(std::ostream& out, PathRefusal refusal) {
  return out << display_text(refusal);
}

std::optional<PathRefusal> WriteRefusal::textual() const {
  if (const auto* refusal = std::get_if<PathRefusal>(&why_)) return *refusal;
  return std::nullopt;
}

std::string WriteRefusal::text() const {
  if (const auto* refusal = std::get_if<PathRefusal>(&why_)) return std::string(display_text(*refusal));
  return std::get<fs::Error>(why_).text();
}

namespace path_guard {

bool holds_control_character(std::string_view text) { return fs::control_character_at(text).has_value(); }

std::optional<PathRefusal> classify(std::string_view relative_path) {
  if (relative_path.empty()) return PathRefusal::EmptyPath;
  if (holds_control_character(relative_path)) return PathRefusal::ControlCharacter;
  // The checks read this copy, with backslashes turned into "/", while the join functions use the
  // caller's text.
  std::string text(relative_path);
  for (char& c : text)
    if (c == '\\') c = '/';
  // Tested before the single slash, which would otherwise report "//server/x" as Absolute.
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') return PathRefusal::DriveOrUnc;
  // No slash is needed after the colon, so "c:notes" is refused as well.
  if (text.size() >= 2 && text[1] == ':' && is_ascii_letter(text[0])) return PathRefusal::DriveOrUnc;
  if (text[0] == '/') return PathRefusal::Absolute;

  bool names_something = false;
  std::string_view rest = text;
  // Walks the components from left to right, and the first bad one decides the answer:
  // ".tarv/../x" gives OwnFolder, not ParentDir. Empty and "." components are skipped, so "a//b"
  // and "notes/" pass while "./" ends as NoFile.
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view component = rest.substr(0, slash);
    // Refused even where it would stay inside the root, as in "a/../b".
    if (component == "..") return PathRefusal::ParentDir;
    if (!component.empty() && component != ".") {
      if (names_own_folder(component)) return PathRefusal::OwnFolder;
      names_something = true;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!names_something) return PathRefusal::NoFile;
  return std::nullopt;
}

std::expected<std::filesystem::path, PathRefusal> join_checked(const std::filesystem::path& root,
                                                               std::string_view relative_path) {
  if (auto refusal = classify(relative_path)) return std::unexpected(*refusal);
  // classify has already refused a leading "/", which would make operator/ drop the root.
  return root / std::filesystem::path(std::string(relative_path));
}

std::expected<std::filesystem::path, WriteRefusal> join_for_write(const std::filesystem::path& root,
                                                                  std::string_view relative_path,
                                                                  bool create_parents) {
  if (auto refusal = classify(relative_path)) return std::unexpected(WriteRefusal(*refusal));
  auto beneath = fs::join_beneath(root, relative_path, {.create_parents = create_parents});
  if (!beneath) return std::unexpected(WriteRefusal(std::move(beneath.error())));
  return std::move(*beneath);
}

}  // namespace path_guard
}  // namespace tarv::paths
