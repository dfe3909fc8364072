// The package installer: a `.tre` package (a zip archive) becomes the folder
// `<extensions dir>/<id>`. Everything is unpacked into a private staging folder
// `.installing-<uuid>` first and only a final rename makes it visible, so a refused or broken
// package never leaves a half-installed extension behind.
//
// Archives come from outside: entry names may not leave the staging folder, nothing but
// plain files and folders is ever created (a link entry becomes a file holding its text),
// modes keep only the permission bits (no setuid, setgid or sticky bit) under the umask,
// and the entry count, the unpacked size and each entry's size and compression ratio are
// capped; an entry past its caps is refused before any of it is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/util/result.h"

namespace tarv::extensions::store {

struct InstallLimits {
  // The package file itself; it is read whole before anything is unpacked.
  std::uint64_t max_archive_bytes = 1ULL << 30;
  // The sum of all unpacked file sizes.
  std::uint64_t max_unpacked_bytes = 2ULL << 30;
  std::uint64_t max_entries = 100'000;
  // One entry's unpacked size, as declared and as it unpacks.
  std::uint64_t max_entry_bytes = 256ULL << 20;
  // Unpacked bytes per compressed byte of an entry larger than `ratio_applies_above`.
  std::uint64_t max_ratio = 100;
  std::uint64_t ratio_applies_above = 1ULL << 20;
};

struct InstallOptions {
  // Lowercase or uppercase hexadecimal SHA-256 that the package bytes must have.
  std::optional<std::string> expected_sha256;
  InstallLimits limits;
  // Called with the staging folder just before it is renamed into place (tests use it to
  // make that rename fail).
  std::function<void(const std::filesystem::path&)> before_put_in_place;
};

// Owns one staging folder: removes it with everything in it when released while armed.
class StagingDir {
 public:
  StagingDir() = default;
  explicit StagingDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagingDir();
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&& other) noexcept;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder now lives on elsewhere: nothing is removed.
  void disarm() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

struct Unpacked {
  StagingDir staging;
  std::string id;
};

// Unpacks the open package `fd` (closed here, whatever happens) into a new staging folder
// under `extensions_dir` and finds and checks its id.
Result<Unpacked> unpack_archive(int fd, const std::filesystem::path& extensions_dir,
                                const InstallOptions& options = {});

// Unpacks and puts the extension in place; returns its id. An installed copy of the same id
// is moved aside first and comes back when the new one cannot be put in place.
Result<std::string> install_archive(int fd, const std::filesystem::path& extensions_dir,
                                    const InstallOptions& options = {});

// The string value of top-level `key` in the JSON object stored in `folder/file_name`;
// none when anything about it is missing or of another kind.
std::optional<std::string> read_json_string_field(const std::filesystem::path& folder,
                                                  std::string_view file_name, std::string_view key);

// `text` in double quotes with quotes, backslashes, control characters and combining marks
// escaped, the way ids are shown in refusals.
std::string quoted(std::string_view text);

// "Invalid extension id <quoted id>: an id may hold only letters, digits, '-' and '_'".
std::string invalid_id_message(std::string_view id);

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// True when `expected` (surrounding white space ignored, either letter case) names `actual_hex`.
bool fingerprint_matches(std::string_view expected, std::string_view actual_hex);

}  // namespace tarv::extensions::store
