#include "cli/mcp_command.h"

#include "cli/mcp_server.h"

namespace tarv::cli::mcp {

Status run_mcp_server(CliContext& ctx, std::istream& in) {
  ServerOptions options;
  options.extension_log = ctx.err;  // standard output carries only replies
  McpServer server(ctx.transport, options);
  return server.serve(in, *ctx.out);
}

}  // namespace tarv::cli::mcp
