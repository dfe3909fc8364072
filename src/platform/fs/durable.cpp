/*
 * Makes files and folder entries durable with fsync, and builds missing folder chains with mkdir.
 * Both public functions stop at the first failure and return it. A file is flushed before its
 * folder, so success means both fsync calls went through.
 */
#include "platform/fs/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tarv::fs {
namespace {

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

Status sync_one(const std::filesystem::path& path, int flags, const char* what) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(std::string("could not open ") + what + " " + path.string() + " to flush it: " + os_error(errno));
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::string("could not flush ") + what + " " + path.string() + ": " + os_error(err));
  return {};
}

}  // namespace

Status sync_file_and_folder(const std::filesystem::path& file) {
  if (auto synced = sync_one(file, O_RDONLY, "file"); !synced) return synced;
  std::filesystem::path folder = file.parent_path();
  // A bare name such as "a.txt" has an empty parent path, which open would refuse with ENOENT.
  if (folder.empty()) folder = ".";
  return sync_one(folder, O_RDONLY | O_DIRECTORY, "folder");
}

Status create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(at.string() + " is not a folder");
      break;
    }
    missing.push_back(at);
    // The root is its own parent, so without this stop a root that stat fails on would loop
    // forever.
    if (at == at.parent_path()) break;
  }
  // The list runs deepest first, so it is walked backwards: with only "a" present, "a/b/c" makes
  // "a/b", then "a/b/c".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST passes because another process may make the folder after the stat; "a/b/" also lists
    // "a/b" and meets it on its second mkdir.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
      return fail("could not create " + it->string() + ": " + os_error(errno));
  }
  return {};
}

}  // namespace tarv::fs
