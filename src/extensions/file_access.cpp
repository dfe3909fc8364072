/*
 * Decides which files an extension may use, and locks and opens them. check_path_access joins a
 * requested path to the base directory, resolves it and weighs the result against the policy's
 * roots, named files and data folder. The host functions then lock the resolved path, pick its
 * folder with place_of and open it with open_beneath, which walks the components anew, so a link
 * that appeared after the check cannot lead the open outside. Locks gather in RequestLocks and
 * last until that table is destroyed. One process-wide flag remembers whether to use openat2.
 */
#include "extensions/file_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "paths/unicode_text.h"
#include "platform/hash/hash.h"
#include "platform/util/os_error.h"

namespace tarv::extensions {

namespace stdfs = std::filesystem;

namespace file_access {

stdfs::path join_to_base(const stdfs::path& base, std::string_view requested) {
  if (!requested.empty() && requested.front() == '/') return stdfs::path(requested);
  // Appending an empty path would leave a trailing separator on the base.
  if (requested.empty()) return base;
  return base / stdfs::path(requested);
}

namespace {

// Works on names alone, without touching the disk: "/a/../../b/./c" becomes "/b/c", since a ".."
// with no name left to take back is dropped.
stdfs::path normalise(const stdfs::path& path) {
  stdfs::path out;
  std::vector<stdfs::path> names;
  for (const auto& part : path) {
    if (part == path.root_path() || part == "/") {
      out = part;
      continue;
    }
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  for (const auto& n : names) out /= n;
  return out;
}

}  // namespace

stdfs::path strip_verbatim_prefix(const stdfs::path& path) { return path; }

stdfs::path resolve_requested_path(const stdfs::path& path) {
  const stdfs::path normalised = normalise(path);
  stdfs::path candidate = normalised;
  std::vector<stdfs::path> aside;
  // Climbs until an ancestor resolves, then appends the names set aside in reverse order. If "/s"
  // links to "/data/s" and "new" does not exist there, "/s/new/a.txt" sets aside "a.txt", then
  // "new", and gives "/data/s/new/a.txt".
  for (;;) {
    std::error_code ec;
    stdfs::path canonical = candidate.empty() ? stdfs::path() : stdfs::canonical(candidate, ec);
    if (!candidate.empty() && !ec) {
      stdfs::path out = strip_verbatim_prefix(canonical);
      for (auto it = aside.rbegin(); it != aside.rend(); ++it) out /= *it;
      return out;
    }
    if (!candidate.has_filename() || !candidate.has_parent_path() || candidate.parent_path() == candidate) {
      return strip_verbatim_prefix(normalised);
    }
    aside.push_back(candidate.filename());
    candidate = candidate.parent_path();
  }
}

// Compares whole components, so "/a/bc" is not within "/a/b". An empty root holds every path.
bool is_within(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

namespace {

std::atomic<bool> g_use_openat2{true};

// One step below the folder `dir`: openat2 beneath it, or openat refusing a link. -1 with
// errno set.
int open_step(int dir, const char* name, int flags) {
  if (g_use_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode that comes without O_CREAT.
    how.mode = (flags & O_CREAT) ? 0666 : 0;
    // Beneath means beneath `dir`, not the root of the walk: a link to "../b" is refused even
    // where "b" lies below that root.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno != ENOSYS) return -1;
      // Remembered for the whole process, so later steps go straight to openat.
      g_use_openat2.store(false, std::memory_order_relaxed);
      break;
    }
    // All eight tries ended in EAGAIN or EINTR; errno still holds the last one.
    if (g_use_openat2.load(std::memory_order_relaxed)) return -1;
  }
  // RESOLVE_BENEATH refuses a ".." from the folder a step starts at; the walk must too.
  if (std::string_view(name) == "..") {
    errno = EXDEV;
    return -1;
  }
  return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
}

}  // namespace

int open_beneath(const stdfs::path& root, const stdfs::path& path, int flags, bool make_parents) {
  const stdfs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    errno = EXDEV;
    return -1;
  }
  int at = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return -1;
  std::vector<stdfs::path> parts(relative.begin(), relative.end());
  if (parts.size() == 1 && parts[0] == ".") parts.clear();
  // Every system call would end a name at a NUL: "..<NUL>" would be "..".
  for (const auto& part : parts)
    if (part.native().find('\0') != std::string::npos) {
      ::close(at);
      errno = EINVAL;
      return -1;
    }
  if (parts.empty()) {  // the root itself
    const int fd = ::openat(at, ".", flags | O_CLOEXEC);
    // close may change errno, so the outcome of the open is kept across it.
    const int err = errno;
    ::close(at);
    errno = err;
    return fd;
  }
  // For "a/b/c.txt" this opens "a" and "b" as folders, each from the descriptor before it; only
  // "c.txt" gets the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = open_step(at, parts[i].c_str(), O_PATH | O_DIRECTORY);
    if (next < 0 && errno == ENOENT && make_parents) {
      // EEXIST is accepted because another process may have made the folder meanwhile. The new
      // open goes through open_step too, so a link put in its place meets the same check.
      if (::mkdirat(at, parts[i].c_str(), 0777) != 0 && errno != EEXIST) next = -1;
      else next = open_step(at, parts[i].c_str(), O_PATH | O_DIRECTORY);
    }
    const int err = errno;
    ::close(at);
    if (next < 0) {
      errno = err;
      return -1;
    }
    at = next;
  }
  const int fd = open_step(at, parts.back().c_str(), flags);
  const int err = errno;
  ::close(at);
  errno = err;
  return fd;
}

namespace testing {
void use_openat2(bool on) { g_use_openat2.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace file_access

// Closing a descriptor drops its flock. The lock files stay on disk, so later runs lock the same
// ones.
RequestLocks::~RequestLocks() {
  for (auto& [path, fd] : held_) ::close(fd);
}

Status lock_path_for_request_impl(RequestLocks& locks, const stdfs::path& path) {
  std::lock_guard guard(locks.mutex_);
  // A second flock through a new descriptor would conflict with the run's own lock and wait out
  // the busy limit.
  if (locks.held_.contains(path)) return {};
  std::error_code ec;
  stdfs::create_directories(locks.lock_folder_, ec);
  if (ec) return fail("could not make the lock folder: " + os_error_text(ec));
  const stdfs::path lock_file = locks.lock_folder_ / wasm_runner::lock_file_name(path);
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail("could not open the lock for " + path.string() + ": " + os_error_text(errno));
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Polled, because a blocking flock has no time limit. The limit is looked at after a failed
    // try, so one try is made even with a limit of zero. It also ends the wait when two runs each
    // hold a file the other wants.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail("could not lock " + path.string() + ": " + os_error_text(err));
    }
    if (std::chrono::steady_clock::now() - started >= locks.busy_limit_) {
      ::close(fd);
      return fail(path.string() + " is busy: another command is still changing it. Try again.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  locks.held_[path] = fd;
  return {};
}

namespace wasm_runner {

std::optional<stdfs::path> RequestPathCursor::next_request_path() {
  if (pending_) {
    auto out = std::move(pending_);
    // A moved-from optional still counts as set; without the reset the next call would take this
    // branch again.
    pending_.reset();
    return out;
  }
  while (index_ < args_.size()) {
    const std::string& arg = args_[index_++];
    if (arg.empty()) continue;
    stdfs::path first = file_access::resolve_requested_path(file_access::join_to_base(base_, arg));
    // With base "/w", "--out=/tmp/a" gives "/w/--out=/tmp/a" now and "/tmp/a" on the next call;
    // "--out=" gives only the first.
    if (arg.starts_with("--")) {
      const auto eq = arg.find('=', 2);
      if (eq != std::string::npos && eq + 1 < arg.size()) {
        pending_ = file_access::resolve_requested_path(file_access::join_to_base(base_, arg.substr(eq + 1)));
      }
    }
    return first;
  }
  return std::nullopt;
}

std::vector<stdfs::path> request_files(const std::vector<std::string>& args, const stdfs::path& base) {
  std::vector<stdfs::path> out;
  RequestPathCursor cursor(args, base);
  while (auto p = cursor.next_request_path()) out.push_back(std::move(*p));
  return out;
}

Result<stdfs::path> check_path_access(const ExtensionAccess& policy, std::string_view requested) {
  const stdfs::path joined = file_access::join_to_base(policy.base_directory, requested);
  stdfs::path resolved = file_access::resolve_requested_path(joined);
  const auto within = [&](const stdfs::path& root) { return file_access::is_within(resolved, root); };
  const bool named = std::ranges::find(policy.request_files, resolved) != policy.request_files.end();
  const bool inside = std::ranges::any_of(policy.allowed_roots, within);
  // The data folder overrides roots and named files alike. With root "/h", data folder "/h/d" and
  // opening "/h/d/x", "/h/d/x/f" passes and "/h/d/k" is refused. The test for empty matters
  // because is_within puts every path inside an empty root.
  if ((named || inside) && !policy.data_directory.empty() && within(policy.data_directory) &&
      !std::ranges::any_of(policy.data_openings, within))
    return fail("this extension may not touch " + joined.string() + ": it is Tarv's own data folder");
  if (named || inside) return resolved;
  return fail("this extension may not touch " + joined.string() +
              ": it is outside your spaces, the extension's own data folder and the files this request named");
}

stdfs::path place_of(const ExtensionAccess& policy, const stdfs::path& resolved) {
  // Where roots are nested, the first in the policy's order wins, not the deepest.
  for (const auto& root : policy.allowed_roots)
    if (file_access::is_within(resolved, root)) return root;
  return resolved.parent_path();
}

std::string lock_file_name(const stdfs::path& path) {
  // Runs meet on a lock only if they derive the same name for a path; hashing also keeps
  // separators out of the name.
  const hash::Digest digest = hash::sha256(paths::unicode::to_utf8_lossy(path.native()));
  std::string hex = hash::hex(digest);
  return hex.substr(0, 32) + ".lock";
}

Status lock_path_for_request(RequestLocks& locks, const stdfs::path& path) {
  return lock_path_for_request_impl(locks, path);
}

}  // namespace wasm_runner

}  // namespace tarv::extensions
