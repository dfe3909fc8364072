// The `agent` words: installing and removing the Tarv skill for local AI agents. Runs before
// the data directory is touched: no lock, no log, no core.
#pragma once

#include <optional>
#include <ostream>

#include "cli/command_tree.h"
#include "platform/util/result.h"

namespace tarv::cli::agent {

Status run_agent_command(const AgentCommand& command, std::optional<OutputFormat> output,
                         std::ostream& out, std::ostream& err);

}  // namespace tarv::cli::agent
