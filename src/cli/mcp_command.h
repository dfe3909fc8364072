// `tarv mcp`: a Model Context Protocol server on standard input and output, running core
// requests through the context's transport until its input ends.
#pragma once

#include <istream>

#include "cli/context.h"
#include "platform/util/result.h"

namespace tarv::cli::mcp {

// Serves until `in` ends. Standard output carries only the protocol.
Status run_mcp_server(CliContext& ctx, std::istream& in);

}  // namespace tarv::cli::mcp
