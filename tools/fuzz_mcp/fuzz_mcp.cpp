// libFuzzer entry for `tarv mcp`'s message reader: each line of the input is one message as
// an agent may send it, served against a core that answers every request. Every answer is
// one line of JSON, and a line that is no JSON-RPC message never ends the server.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "cli/mcp_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tarv;

class Answering final : public core::Transport {
 public:
  core::CommandResult execute(core::CommandRequest) override { return core::response::Success{"done"}; }
};

const fs::path& extensions() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tarv-fuzz-mcp-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::create_directories(fs::path(pattern) / "extensions");
    return fs::path(pattern) / "extensions";
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::ostringstream log;
  cli::mcp::ServerOptions options;
  options.extensions_dir = [] { return extensions(); };
  options.extension_log = &log;
  cli::mcp::McpServer server(std::make_shared<Answering>(), options);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int lines = 0; !input.empty() && lines < 32; ++lines) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    auto reply = server.handle_line(line);
    if (!reply) break;  // the stream itself was refused (not UTF-8)
    if (!*reply) continue;
    if ((*reply)->find('\n') != std::string::npos) __builtin_trap();
    if (!nlohmann::json::accept(**reply)) __builtin_trap();
  }
  log.str("");
  return 0;
}
