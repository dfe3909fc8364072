// After start-up: runs the one command of the command line against the core and prints the
// outcome. Returns the exit status.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/context.h"
#include "core/commands.h"

namespace tarv::cli {

struct DispatchHooks {
  std::function<void()> shutdown;  // stops serving the control channel (leader)
  // Blocks until the process is asked to stop (serve mode); set by start-up.
  std::function<void()> wait_for_interrupt;
  bool leader = false;  // this process owns the data directory
};

int dispatch(const Cli& cli, CliContext& ctx, std::istream& in, const DispatchHooks& hooks);

// Runs an installed extension: the first word is its id, the second the action (empty when
// none), the rest its arguments; in the working directory.
Result<std::string> run_extension_words(const std::vector<std::string>& words);

// A path the user typed, made absolute against `cwd` when it is relative; the empty text and
// absolute paths stay as they are. The leader may run in another folder.
std::string absolute_text(const std::string& path, const std::filesystem::path& cwd);
// The same for every path of a request that names something outside the space.
void absolutize_paths(core::CommandRequest& request, const std::filesystem::path& cwd);

}  // namespace tarv::cli
