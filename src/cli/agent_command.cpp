#include "cli/agent_command.h"

namespace tarv::cli::agent {

Status run_agent_command(const AgentCommand& /*command*/, std::optional<OutputFormat> /*output*/,
                         std::ostream& /*out*/, std::ostream& /*err*/) {
  return fail("agent integration is not available in this build of tarv");
}

}  // namespace tarv::cli::agent
