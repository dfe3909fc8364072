/*
 * Translates the parsed `agent` words into the plain command struct of the agents module, runs it
 * with places read from the environment and hands its status back.
 */
#include "cli/agent_command.h"

#include "agents/agents.h"

namespace tarv::cli::agent {

Status run_agent_command(const AgentCommand& command, std::optional<OutputFormat> output, std::ostream& out,
                         std::ostream& /*err*/) {
  agents::AgentCommand parsed;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, agent_cmd::List>) {
          parsed.action = agents::AgentCommand::Action::List;
        } else {
          // Whatever is not List or Install becomes Remove, so a new alternative needs its own
          // branch.
          parsed.action = std::is_same_v<C, agent_cmd::Install> ? agents::AgentCommand::Action::Install
                                                                 : agents::AgentCommand::Action::Remove;
          parsed.target = c.target;
          parsed.global = c.global;
          if (c.path) parsed.path = std::filesystem::path(*c.path);
        }
      },
      command);
  auto done = agents::run_agent_command(parsed, output == OutputFormat::Json, out, agents::Places::from_environment());
  // Flushed on failure too, so printed output precedes the caller's error text.
  out.flush();
  return done;
}

}  // namespace tarv::cli::agent
