// mcp_node DATA_DIR: takes DATA_DIR's instance lock and serves its control channel, or
// follows the process that holds it, then serves MCP on standard input and output until
// the input ends. Standard error says "leader" or "follower" first.
#include <iostream>
#include <memory>

#include "cli/mcp_server.h"
#include "core/executor.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mcp_node DATA_DIR\n";
    return 2;
  }
  auto executor = std::make_shared<tarv::core::Executor>();
  tarv::core::ProcessCoordinator coordinator(
      [executor](tarv::core::CommandRequest request) { return executor->execute(std::move(request)); });
  if (auto started = coordinator.start(argv[1]); !started) {
    std::cerr << "mcp_node: " << started.error().display() << "\n";
    return 1;
  }
  std::cerr << (coordinator.is_leader() ? "leader" : "follower") << std::endl;
  tarv::cli::mcp::McpServer server(coordinator.transport());
  auto served = server.serve(std::cin, std::cout);
  coordinator.shutdown();
  if (!served) {
    std::cerr << "mcp_node: " << served.error() << "\n";
    return 1;
  }
  return 0;
}
