#include "cli/mcp_command.h"

namespace tarv::cli::mcp {

Status run_mcp_server(CliContext& /*ctx*/, std::istream& /*in*/) {
  return fail("the MCP server is not available in this build of tarv");
}

}  // namespace tarv::cli::mcp
