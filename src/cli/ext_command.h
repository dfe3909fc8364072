// The `ext` words: searching, listing, describing, installing and updating extensions from
// the extension store, and installing a local package. Installs go to the process that owns
// the data directory as `InstallExtension` through the Transport.
#pragma once

#include <optional>
#include <ostream>

#include "cli/command_tree.h"
#include "cli/context.h"
#include "core/channel.h"
#include "platform/util/result.h"

namespace tarv::cli::ext {

// Runs one `ext` word and prints its answer through `ctx` in its output mode. A failure comes
// back as its text; the caller prints it and ends with status 1.
Status run_ext_command(const ExtCommand& command, CliContext& ctx);

// The same with its parts given one by one: JSON output only for OutputFormat::Json; no
// transport makes installs fail. The not-found line of `info` goes to `err`.
Status run_ext_action(const ExtCommand& command, std::optional<OutputFormat> output, core::Transport* transport,
                      std::ostream& out, std::ostream& err);

}  // namespace tarv::cli::ext
