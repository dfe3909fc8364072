// `tarv ext <action>` and the shell's `ext ...`: search, list, info, install and update
// against the extension store, and install-file for a local package. Installs go to the
// process that owns the data directory as `InstallExtension` through the Transport.
#pragma once

#include <iostream>
#include <optional>
#include <string>
#include <variant>

#include "core/channel.h"
#include "extensions/store_client.h"
#include "platform/util/result.h"

namespace tarv::cli::ext {

struct Search { std::optional<std::string> query; };
struct List {};
struct Info { std::string ext_id; };
struct Install { std::string ext_id; };
struct Update { std::optional<std::string> ext_id; };
struct InstallFile { std::string path; };
using ExtCommand = std::variant<Search, List, Info, Install, Update, InstallFile>;

using store::OutputMode;

// Runs one action, printing on `out` (and the not-found line of `info` on `err`). A
// returned error is for the caller to print ("Error: ..." or {"error": ...}); the process
// then ends with a failure status.
Status run_ext_command(const ExtCommand& command, OutputMode mode, core::Transport* transport,
                       std::ostream& out = std::cout, std::ostream& err = std::cerr);

}  // namespace tarv::cli::ext
