// Where the process's log records go: a file for people running the command line, the shell
// or the daemon; a quiet console on standard error when standard output carries data.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/log/log.h"
#include "platform/util/result.h"

namespace tarv::cli {

// The file log: `log_path` (its folder created when missing, the data directory when it has
// none), records at the level the filter names ("info" when it is unset or does not parse).
// Prints "Logging to: PATH" on `out`, which is standard error: standard output carries the
// answers alone, so that a script can take them as they are.
Status setup_file_log(const std::filesystem::path& log_path, const std::filesystem::path& data_dir,
                      const std::optional<std::string>& filter, std::ostream& out);

// The level a filter text names: its default directive ("debug", "warn,quic=trace"), or info.
log::Level filter_level(const std::optional<std::string>& filter);

}  // namespace tarv::cli
