/*
 * Turns environment variables and, failing HOME, the user database into folder paths, without
 * checking that they exist. main_data_dir and extensions_dir fall through the same steps: the
 * override, the platform data directory, then a relative path, so a caller gets a path even
 * without a home folder.
 */
#include "paths/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "paths/unicode_text.h"

namespace tarv::paths {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer.
  return std::string(value);
}

// Set and valid UTF-8; an empty value counts as set.
std::optional<std::filesystem::path> data_dir_override() {
  auto value = env("TARV_DATA_DIR");
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the fallback size. The strings in entry
  // point into this buffer, so it must outlive their use.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found left null, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::filesystem::path> platform_data_dir() {
  if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) return std::filesystem::path(*xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path main_data_dir() {
  if (auto dir = data_dir_override()) return *dir;
  if (auto base = platform_data_dir()) return *base / "tarv";
  return "tarv";
}

std::filesystem::path extensions_dir() {
  if (auto dir = data_dir_override()) return *dir / "extensions";
  if (auto base = platform_data_dir()) return *base / kApplicationIdentifier / "extensions";
  return std::filesystem::path(kApplicationIdentifier) / "extensions";
}

// An id starting with "/" would replace the whole folder, since operator/ discards the left side
// when the right side is absolute.
std::filesystem::path extension_dir(std::string_view id) { return extensions_dir() / std::string(id); }

bool is_valid_extension_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!is_id_char(c)) return false;
  return true;
}

}  // namespace tarv::paths
