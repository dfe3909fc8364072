/*
 * Runs one command of an installed extension and returns its answer or an error text.
 * run_extension checks the id and picks the back end: a `backend.wasm` goes to the embedded
 * interpreter with an access policy built from the mounted spaces and the extension's own data
 * folder, otherwise a native program is looked up and, if the options allow it, given to
 * run_native_backend. That function spawns the child, collects both output streams through pipes
 * under a time and size limit, waits for the child and turns its exit status into the result.
 */
#include "extensions/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "paths/app_paths.h"
#include "paths/unicode_text.h"
#include "platform/log/log.h"
#include "platform/util/os_error.h"
#include "workspace/registry.h"

extern char** environ;

namespace tarv::extensions {

namespace stdfs = std::filesystem;

namespace {

// An entry of any kind; a link only when its target exists.
bool entry_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

std::string trimmed_lossy(std::string_view bytes) {
  const std::u32string chars = paths::unicode::decode_lossy(bytes);
  return paths::unicode::encode(paths::unicode::trim(chars));
}

std::optional<stdfs::path> running_executable_dir() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Owns both ends of a pipe; -1 marks an end that is not open. Code that closes an end early must
// set it back to -1, or the destructor would close that number again, by then perhaps another
// file's.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

namespace run {

Result<std::string> run_native_backend(const std::string& program, const std::string& command,
                                       const std::vector<std::string>& args, const NativeLimits& limits) {
  auto failed = [&](const std::string& why) {
    return fail("Failed to execute extension '" + program + "': " + why);
  };
  std::vector<std::string> argv_text{program, command};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The program receives its arguments as C strings, so a nul inside one would silently cut it
  // short; it is refused instead.
  for (const auto& a : argv_text) {
    if (a.find('\0') != std::string::npos) return failed("nul byte found in provided data");
  }
  // These pointers lead into argv_text, so argv_text may not change until the child is spawned.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return failed(os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  // Its own process group, so that a limit ends whatever the program started too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid, which is what kill(-pid) below
  // relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const bool bare = program.find('/') == std::string::npos;
  const int rc = bare ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                      : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failed(os_error_text(rc));
  ::close(out.fd[1]);
  // The parent has to give up its write ends: while it held one, read would never report end of
  // file and the loop would run into the time limit.
  out.fd[1] = -1;
  ::close(err.fd[1]);
  err.fd[1] = -1;

  std::string captured[2];
  const auto deadline = std::chrono::steady_clock::now() + limits.wall_clock;
  std::string stop_reason;
  bool open[2] = {true, true};
  while ((open[0] || open[1]) && stop_reason.empty()) {
    pollfd fds[2];
    int n = 0;
    // Maps a slot in fds back to its stream: once standard output has ended, standard error sits
    // in slot 0 and which[0] is 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      fds[n] = {(i == 0 ? out.fd[0] : err.fd[0]), POLLIN, 0};
      which[n++] = i;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      stop_reason = "Extension ran past its time limit of " + std::to_string(limits.wall_clock.count()) + " ms";
      break;
    }
    // One poll waits at most a second, which also keeps the value within an int; after a timeout
    // or EINTR the loop looks at the deadline afresh.
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      stop_reason = "Failed to execute extension '" + program + "': " + os_error_text(errno);
      break;
    }
    for (int k = 0; k < n && ready > 0; ++k) {
      // A stream closed without further data may report only POLLHUP; it has to be read too, so
      // that the 0 marks it as ended.
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        open[which[k]] = false;
        continue;
      }
      std::string& into = captured[which[k]];
      into.append(buf, static_cast<std::size_t>(got));
      if (into.size() > limits.max_output) {
        stop_reason = "Extension wrote more than " + std::to_string(limits.max_output) + " bytes of output";
      }
    }
  }
  // Has to come before waitpid, which would otherwise block on a child that is still running, and
  // which frees the pid for reuse.
  if (!stop_reason.empty()) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(os_error_text(errno));
  }
  if (!stop_reason.empty()) return fail(stop_reason);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return trimmed_lossy(captured[0]);
  // Standard error is preferred and standard output is used only when it is empty. Death by a
  // signal lands here too.
  const std::string& chosen = captured[1].empty() ? captured[0] : captured[1];
  return fail("Extension exited with error: " + trimmed_lossy(chosen));
}

Result<std::string> run_extension(const stdfs::path& extensions_dir, const std::string& extension_id,
                                  stdfs::path base_directory, const std::string& command,
                                  const std::vector<std::string>& args, const RunOptions& options) {
  // The id becomes a folder name and part of a program name below, so it is checked before either
  // is built.
  if (!paths::is_valid_extension_id(extension_id)) return fail("Invalid extension id: " + extension_id);
  const stdfs::path extension_folder = extensions_dir / extension_id;
  const stdfs::path module_path = extension_folder / "backend.wasm";

  if (!entry_exists(module_path)) {
    // Native back ends, first match wins.
    const stdfs::path in_folder = extension_folder / "backend";
    const std::string program_name = "tarv-ext-" + extension_id;
    std::string program;
    if (entry_exists(in_folder)) {
      // A refusal here ends the run; it does not fall back to a program beside the executable or
      // on PATH. When this is allowed, allow_native_backend must still be true.
      if (!options.allow_extension_folder_backend) {
        log::warn("[EXT] run_extension: refused a native program in the extension folder",
                  {{"op", "run_extension"}, {"extension_id", extension_id}});
        return fail(extension_id +
                    " has a native program (backend) in its folder, which Tarv does not run: a native program "
                    "could reach every file on this computer. Ask its author for a version with only a "
                    "WebAssembly backend.");
      }
      program = in_folder.string();
    } else if (auto dir = running_executable_dir(); dir && entry_exists(*dir / program_name)) {
      program = (*dir / program_name).string();
    } else {
      program = program_name;
    }
    if (!options.allow_native_backend) {
      return fail(extension_id +
                  " has no WebAssembly backend, and native extension programs are not started here without an "
                  "explicit opt-in");
    }
    return run_native_backend(program, command, args, options.native);
  }

  const stdfs::path data_dir = extensions_dir.has_parent_path() ? extensions_dir.parent_path() : extensions_dir;
  ExtensionAccess access;
  access.base_directory = base_directory;
  for (const auto& mount : workspace::SpacesRegistry::load(data_dir).mounted) {
    access.allowed_roots.push_back(file_access::resolve_requested_path(mount.path));
  }
  // Pushed last, because data_openings below takes this folder from allowed_roots.back().
  access.allowed_roots.push_back(
      file_access::resolve_requested_path(data_dir / "extension-data" / extension_id));
  access.request_files = wasm_runner::request_files(args, base_directory);
  access.data_directory = file_access::resolve_requested_path(data_dir);
  access.data_openings = {access.allowed_roots.back(), file_access::resolve_requested_path(data_dir / "Tarv")};

  // `access` is moved from here, so everything in it must be filled in before.
  HostState state(std::move(access), data_dir / "locks", options.busy_limit);
  state.bounds = options.bounds;
  state.log_sink = options.log_sink;
  return wasm_runner::run_module(module_path, state, command, args, options);
}

}  // namespace run

}  // namespace tarv::extensions
