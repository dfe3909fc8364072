// The home folder from the user database, for a process whose environment has no HOME. Kept
// in a file of its own so that the statically linked `tarv` executable, which never looks a
// user up, does not link the user-database code at all.
#include <pwd.h>
#include <unistd.h>

#include "cli/environment.h"

namespace tarv::cli {
namespace {

OptText user_database_home() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::string(found->pw_dir);
  return std::nullopt;
}

}  // namespace

Environment Environment::from_process() {
  Environment env = from_variables();
  if (!env.home) env.home = user_database_home();
  return env;
}

}  // namespace tarv::cli
