// One command word that becomes one core request: the optional `--space` preamble, the
// request, and the printed answer. Kept apart from the rest of the dispatcher so that the
// follower's quick path (cli/follower.h) runs it without the subsystems that only a leading
// process needs.
#pragma once

#include <functional>
#include <optional>

#include "cli/command_tree.h"
#include "cli/context.h"
#include "cli/dispatch.h"
#include "core/commands.h"

namespace tarv::cli {

// Shows a successful answer in place of the usual rendering and gives the exit status, or
// gives nullopt to leave the answer to the usual rendering.
using AnswerHook = std::function<std::optional<int>(const Commands& command, const core::CommandResponse& answer,
                                                    CliContext& ctx, const DispatchHooks& hooks)>;

// Sends the preamble (StartSync for stop, discover, peers and connect, SetCurrentSpace for the
// rest) when a space was given, then the command's request with its paths made absolute here,
// and prints the answer. Returns the exit status; every path ends with hooks.shutdown.
int run_one_shot(const Cli& cli, const Commands& command, CliContext& ctx, const DispatchHooks& hooks,
                 const AnswerHook& answer_hook = {});

// Prints a failure line, shuts down, and gives status 1.
int fail_command(std::string_view text, CliContext& ctx, const DispatchHooks& hooks);

// The working directory, or the empty path when it cannot be read.
std::filesystem::path working_dir();

}  // namespace tarv::cli
