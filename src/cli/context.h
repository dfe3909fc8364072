// What a command action of the front end gets to work with: the way to the core, the output
// mode of the command line, the data directory and where to write. Actions write only through
// `out` and `err`, so tests can read what they printed.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "cli/command_tree.h"
#include "core/channel.h"

namespace tarv::cli {

struct CliContext {
  std::shared_ptr<core::Transport> transport;  // the leader's core, here or over ipc.sock
  std::optional<OutputFormat> output;
  std::filesystem::path data_dir;
  std::ostream* out = nullptr;  // standard output
  std::ostream* err = nullptr;  // standard error

  bool json() const { return output == OutputFormat::Json; }
};

}  // namespace tarv::cli
