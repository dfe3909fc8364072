// The `ext` words: searching, listing, describing, installing and updating extensions.
#pragma once

#include "cli/command_tree.h"
#include "cli/context.h"
#include "platform/util/result.h"

namespace tarv::cli::ext {

// Runs one `ext` word and prints its answer through `ctx` in its output mode. A failure comes
// back as its text; the caller prints it and ends with status 1.
Status run_ext_command(const ExtCommand& command, CliContext& ctx);

}  // namespace tarv::cli::ext
