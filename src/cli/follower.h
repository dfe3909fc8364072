// The quick path of `tarv`: a one-shot command while another process leads the data
// directory. Such a run needs the command line, the control channel and the printed answer,
// and none of the subsystems a leader runs, so the `tarv` executable is linked with only this
// much and hands every other run to the full program (the `tarv-full` executable beside it,
// which does the whole start-up of app.h).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/environment.h"

namespace tarv::cli {

// True for the words whose answer the follower can forward and print by itself: every word
// that becomes one core request, except `doctor --compare` and `text render`, whose answers
// need more than printing.
bool forwards_alone(const Commands& command);

// When `args` hold such a word and a live process leads the data directory, runs the rest
// of start-up (trash retention, the extension-folder move, the log) and the command through
// the leader, and gives the exit status. Otherwise gives nullopt having printed, created and
// logged nothing, so the full program can start from the beginning.
std::optional<int> forward_to_running_leader(const std::vector<std::string>& args, const Environment& env,
                                             std::ostream& out, std::ostream& err);

}  // namespace tarv::cli
