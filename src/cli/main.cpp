// The tarv executable. A one-shot command while another process leads the data directory is
// forwarded to it here (cli/follower.h), with only the code that takes; every other run
// becomes the full program: `tarv-full` from this executable's own folder replaces this
// process (same id, arguments, environment and open files).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli/follower.h"

namespace {

// The folder of this executable, from the kernel's record of it: not argv[0] or $PATH, which
// the caller chooses.
std::string own_folder() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The environment alone: where the data directory's place would need the user database
  // (no HOME), the full program looks it up.
  auto env = tarv::cli::Environment::from_variables();
  if (env.home || !env.needs_home()) {
    if (auto status = tarv::cli::forward_to_running_leader(args, env, std::cout, std::cerr)) return *status;
  }
  std::string full = own_folder() + "/tarv-full";
  std::vector<char*> full_argv;
  full_argv.push_back(full.data());
  for (int i = 1; i < argc; ++i) full_argv.push_back(argv[i]);
  full_argv.push_back(nullptr);
  ::execv(full.c_str(), full_argv.data());
  int code = errno;
  std::cerr << "Error: cannot start " << full << ": " << std::strerror(code) << '\n';
  return 1;
}
