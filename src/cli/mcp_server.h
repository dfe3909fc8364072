// The Model Context Protocol server of `tarv mcp`: JSON-RPC 2.0, one message per line, nine
// tools and the skill resources. Every tool that touches a workspace sends its request
// through the process's `Transport`, so the server works the same in the leader and in a
// follower. It keeps no state between messages; each message is answered, written and
// flushed before the next line is read. It writes nothing but replies to its output.
#pragma once

#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "platform/util/result.h"

namespace tarv::cli::mcp {

// Objects keep their keys in ascending byte order, so every reply comes out sorted.
using Json = nlohmann::json;

// Answered when the client asks for a version this server does not know.
inline constexpr std::string_view MCP_PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::string_view kServerName = "tarv";
inline constexpr std::string_view kInstructions =
    "Tarv workspace tools. Start with the tarv://skill/index resource (or the tarv_skill_index tool) to learn the "
    "CLI surface and installed extensions.";

struct McpError {
  int code = 0;
  std::string message;
  bool operator==(const McpError&) const = default;
};

struct ServerOptions {
  // The extensions folder, asked afresh for every message.
  std::function<std::filesystem::path()> extensions_dir;  // default: paths::extensions_dir
  // Whether the run tool may start native extension programs.
  bool allow_native_backend = false;
  // Where an extension's log lines go while the server runs (never the reply stream).
  std::ostream* extension_log = nullptr;  // default: standard error
};

// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
Json jsonrpc_error(const Json& id, int code, std::string_view message);

// The nine tool descriptors, in order.
Json tools_list();
// The two fixed resources, then one skill resource per installed extension.
Json resources_list(const std::filesystem::path& extensions_dir);
// The result of resources/read for `params`.
std::expected<Json, McpError> read_resource(const Json& params, const std::filesystem::path& extensions_dir);

// The string member `name` of `arguments`, else -32602 "Missing required argument '<name>'".
std::expected<std::string, McpError> missing_argument_error(const Json& arguments, std::string_view name);

// Runs one request; its reply's compact JSON, or -32603 when the core failed: a CoreError
// (here) or an `Error` reply (how a follower hears the leader's failure).
std::expected<std::string, McpError> execute_request(core::CommandRequest request, core::Transport& transport);

class McpServer {
 public:
  explicit McpServer(std::shared_ptr<core::Transport> transport, ServerOptions options = {});

  // The reply line to one input line (without its line end), or none when the line gets no
  // reply. An error for a line that is not UTF-8: the conversation ends there.
  Result<std::optional<std::string>> handle_line(std::string_view line);

  // Serves `in` until it ends, writing each reply with a line feed to `out` and flushing it.
  // A read or write failure, or a line that is not UTF-8, ends it with an error.
  Status serve(std::istream& in, std::ostream& out);

 private:
  Json dispatch(const std::string& method, const Json& id, const Json& params);
  std::expected<std::string, McpError> call_tool(const std::string& name, const Json& arguments);
  std::expected<std::string, McpError> run_extension(const Json& arguments);
  std::filesystem::path extensions_dir() const;

  std::shared_ptr<core::Transport> transport_;
  ServerOptions options_;
};

}  // namespace tarv::cli::mcp
