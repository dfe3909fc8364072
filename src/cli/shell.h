// The interactive shell: `tarv` with no word, or `tarv repl`. One process, one transport,
// many commands; sync notices of a leader appear between prompts.
#pragma once

#include <istream>

#include "cli/context.h"
#include "platform/util/result.h"

namespace tarv::cli {

// Reads lines from `in` until quit, exit or the end of input.
Status run_shell(CliContext& ctx, std::istream& in);

}  // namespace tarv::cli
