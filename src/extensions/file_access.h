// Where a WebAssembly extension may read and write: its user's spaces, its own data
// folder, and the files its request named. Requested paths are normalised lexically and
// then resolved through their nearest existing ancestor, so a path of which nothing exists
// yet is still judged by where it would land, and a link out of an allowed place leads
// out of it. Every file the host functions touch is also locked for the run, through
// lock files shared by every process that uses the data directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::extensions {

namespace file_access {

// A text that begins with "/" unchanged; anything else appended to `base`.
std::filesystem::path join_to_base(const std::filesystem::path& base, std::string_view requested);

// Lexical normalisation ("." dropped, ".." takes back the last name and never climbs
// above the root), then the canonical form of the nearest ancestor that exists, with the
// rest appended again. Never fails.
std::filesystem::path resolve_requested_path(const std::filesystem::path& path);

// Canonical paths on this platform carry no verbatim prefix: unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Component-wise: `root` itself and everything below it.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Opens `path`, which lies below `root`, one component at a time from a descriptor of
// `root`, each step resolved by the kernel beneath the folder it starts from (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS; where the kernel lacks it, openat with
// O_NOFOLLOW, which refuses every link). A link that leads out fails with EXDEV (ELOOP on
// the walk); `make_parents` makes the missing folders on the way. The descriptor, or -1
// with errno set. Blocking.
int open_beneath(const std::filesystem::path& root, const std::filesystem::path& path, int flags,
                 bool make_parents);

namespace testing {
// Off: the walk of O_NOFOLLOW opens, as on a kernel without openat2.
void use_openat2(bool on);
}  // namespace testing

}  // namespace file_access

struct ExtensionAccess {
  std::filesystem::path base_directory;
  std::vector<std::filesystem::path> allowed_roots;  // resolved
  std::vector<std::filesystem::path> request_files;  // resolved, allowed exactly
  // Tarv's data folder (resolved) is refused whatever allows it, but for the folders in
  // it that stay open (the extension's own data folder, the spaces kept there).
  std::filesystem::path data_directory;
  std::vector<std::filesystem::path> data_openings;  // resolved
};

// The locks one run holds, one lock file per path in the data directory's `locks` folder,
// kept until the table is dropped.
class RequestLocks {
 public:
  RequestLocks(std::filesystem::path lock_folder, std::chrono::milliseconds busy_limit)
      : lock_folder_(std::move(lock_folder)), busy_limit_(busy_limit) {}
  ~RequestLocks();
  RequestLocks(const RequestLocks&) = delete;
  RequestLocks& operator=(const RequestLocks&) = delete;

  const std::filesystem::path& lock_folder() const { return lock_folder_; }
  std::chrono::milliseconds busy_limit() const { return busy_limit_; }

 private:
  friend Status lock_path_for_request_impl(RequestLocks&, const std::filesystem::path&);
  std::filesystem::path lock_folder_;
  std::chrono::milliseconds busy_limit_;
  std::mutex mutex_;
  std::map<std::filesystem::path, int> held_;  // path -> open lock file
};

inline constexpr std::chrono::milliseconds kRequestBusyLimit{10'000};

namespace wasm_runner {

// Turns a request's arguments into the files it names, one at a time: each non-empty
// argument joined to the base directory and resolved, and for "--name=value" also the
// value (when not empty), right after it.
class RequestPathCursor {
 public:
  RequestPathCursor(const std::vector<std::string>& args, std::filesystem::path base)
      : args_(args), base_(std::move(base)) {}
  std::optional<std::filesystem::path> next_request_path();

 private:
  const std::vector<std::string>& args_;
  std::filesystem::path base_;
  std::size_t index_ = 0;
  std::optional<std::filesystem::path> pending_;
};

std::vector<std::filesystem::path> request_files(const std::vector<std::string>& args,
                                                 const std::filesystem::path& base);

// The resolved path to operate on, or the refusal text.
Result<std::filesystem::path> check_path_access(const ExtensionAccess& policy, std::string_view requested);

// The folder a checked path is opened beneath: the allowed root it lies in, else (a request
// file) its own folder.
std::filesystem::path place_of(const ExtensionAccess& policy, const std::filesystem::path& resolved);

// The lock file that stands for `path`: 32 hex digits of its SHA-256, then ".lock".
std::string lock_file_name(const std::filesystem::path& path);

// Takes (or finds already held) the run's exclusive lock on `path`, waiting up to the
// busy limit while another run holds it.
Status lock_path_for_request(RequestLocks& locks, const std::filesystem::path& path);

}  // namespace wasm_runner

}  // namespace tarv::extensions
