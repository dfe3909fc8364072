// Runs a check where permission bits count. Root passes every permission check, so as
// root the check runs in a forked child that first becomes the unprivileged user and
// group 65534; as anyone else it runs in a forked child as that user. The check reports
// through its exit code, since a child's test assertions never reach the parent.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace tarv::test {

// The exit code for "this machine does not let the child drop privileges": skip.
inline constexpr int kCannotDropPrivileges = 97;

// Gives the check's exit code (0 passed), kCannotDropPrivileges, or 99 when the child
// did not exit by itself. `hand_over`, when given, is a folder the unprivileged user must
// own: it and everything below it are given to that user, and its parent is opened to all.
inline int run_unprivileged(const std::function<int()>& check,
                            const std::optional<std::filesystem::path>& hand_over = std::nullopt) {
  constexpr uid_t kNobody = 65534;
  if (hand_over && ::geteuid() == 0) {
    std::error_code ec;
    std::filesystem::permissions(hand_over->parent_path(), std::filesystem::perms::all,
                                 std::filesystem::perm_options::add, ec);
    (void)::lchown(hand_over->c_str(), kNobody, kNobody);
    for (const auto& e : std::filesystem::recursive_directory_iterator(*hand_over, ec))
      (void)::lchown(e.path().c_str(), kNobody, kNobody);
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 99;
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(kCannotDropPrivileges);
    ::_exit(check());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return 99;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

}  // namespace tarv::test
