/*
 * Speaks JSON-RPC over text lines: serve reads a line, handle_line checks and parses it, dispatch
 * picks the method, and the reply goes out before the next line is read. Tool calls pass through
 * call_tool, which turns most of them into core requests on the shared transport; running an
 * extension and the skill index do not use it. Failures below dispatch travel as McpError and
 * become error replies, so serving goes on, while invalid UTF-8 or a broken stream ends it.
 * Nothing records that initialize was called, so the other methods work without it.
 */
#include "cli/mcp_server.h"

#include <exception>
#include <iostream>

#include "agents/skill.h"
#include "agents/text.h"
#include "extensions/run.h"
#include "paths/app_paths.h"
#include "paths/unicode_text.h"

namespace tarv::cli::mcp {
namespace {

namespace fs = std::filesystem;

// Clients compare these values: the first four are fixed by JSON-RPC 2.0, and the last is the code
// MCP uses for a missing resource.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kResourceNotFound = -32002;

// The deepest nesting of arrays and objects a line may hold; deeper lines are refused before
// they are parsed, so that no reply is built from a value too deep to write back.
constexpr int kMaxDepth = 128;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kSkillPrefix = "tarv://skill/";
// initialize echoes a client's version only when it is in this list, so adding one promises that
// the replies suit it.
constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

// Writes without indentation, so a reply stays on one line, as the line-based protocol needs; line
// breaks inside strings are escaped. Invalid UTF-8 is replaced instead of throwing.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::unexpected<McpError> error(int code, std::string message) {
  return std::unexpected(McpError{code, std::move(message)});
}

// Wraps a tool's answer in the shape MCP expects: "hi" becomes
// {"content":[{"type":"text","text":"hi"}]}.
Json text_result(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(item)});
  return result;
}

Json property(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

struct Prop {
  const char* name;
  const char* type;
  const char* description;
};

// Builds a tool's entry with a JSON Schema for its arguments. The schema only informs the client;
// call_tool checks the arguments itself, so the two must be changed together.
Json tool(const char* name, const char* description, std::initializer_list<Prop> props,
          std::initializer_list<const char*> required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  for (const auto& p : props) {
    Json one = property(p.type, p.description);
    // Arrays are described as lists of strings, the only element type run_extension takes.
    if (std::string_view(p.type) == "array") one["items"] = Json{{"type", "string"}};
    schema["properties"][p.name] = std::move(one);
  }
  // A tool without mandatory arguments gets no "required" key at all, not an empty list.
  if (required.size() > 0) {
    schema["required"] = Json::array();
    for (const char* r : required) schema["required"].push_back(r);
  }
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  return t;
}

Json resource(std::string uri, std::string name, std::string description, const char* mime) {
  Json r = Json::object();
  r["uri"] = std::move(uri);
  r["name"] = std::move(name);
  r["description"] = std::move(description);
  r["mimeType"] = mime;
  return r;
}

// An optional string argument: taken only when it is a string.
std::optional<std::string> optional_string(const Json& arguments, const char* name) {
  // The params of a message can be any JSON value, so a list or number has to count as having no
  // such argument.
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Packs the request as JSON inside RunInSpace, so the space and the action reach the core as one
// request.
core::CommandRequest in_space(std::string space, core::CommandRequest request) {
  return core::request::RunInSpace{std::move(space), core::to_json(request)};
}

}  // namespace

Json jsonrpc_error(const Json& id, int code, std::string_view message) {
  Json e = Json::object();
  e["code"] = code;
  e["message"] = std::string(message);
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(e);
  return reply;
}

// Every name here needs its branch in call_tool; a listed tool without one would be answered as
// unknown.
Json tools_list() {
  Json tools = Json::array();
  tools.push_back(tool("tarv_list_spaces", "List all registered Tarv spaces (workspaces).", {}, {}));
  tools.push_back(tool("tarv_create_space", "Create a new Tarv space.",
                       {{"name", "string", "Space name"},
                        {"path", "string", "Optional filesystem path for the space directory"}},
                       {"name"}));
  tools.push_back(tool("tarv_status", "Get sync status and connected peer count.", {}, {}));
  tools.push_back(tool("tarv_list_directory", "List directory contents inside a space.",
                       {{"space", "string", "Path of the space"},
                        {"path", "string", "Sub-path within the space (default: root)"}},
                       {"space"}));
  tools.push_back(tool("tarv_read_file", "Read a file inside a space.",
                       {{"space", "string", "Path of the space"}, {"file", "string", "File path within the space"}},
                       {"space", "file"}));
  tools.push_back(tool("tarv_trash_list",
                       "List this device's trash in a space: what Tarv removed (its own deletes and peers'), newest "
                       "first, with where each was and why. Read-only; restoring is `tarv trash restore <id>` on the "
                       "command line.",
                       {{"space", "string", "Path of the space"}}, {"space"}));
  tools.push_back(tool("tarv_install_extension", "Install a Tarv extension from a local .tre package.",
                       {{"path", "string", "Path to the .tre package"}}, {"path"}));
  tools.push_back(tool("tarv_run_extension",
                       "Run an installed Tarv extension command. Read tarv://skill/{extension} first for its CLI "
                       "surface. Example: extension=tarv--sheets, args=[\"row\",\"list\",\"./data.trcsv\"].",
                       {{"extension", "string", "Extension id (see tarv://extensions/installed)"},
                        {"args", "array", "CLI arguments passed to the extension"}},
                       {"extension", "args"}));
  tools.push_back(tool("tarv_skill_index",
                       "Get the Tarv skill index: base CLI usage, core apps, and currently installed extensions.", {},
                       {}));
  return tools;
}

Json resources_list(const fs::path& extensions_dir) {
  Json list = Json::array();
  list.push_back(resource("tarv://skill/index", "Tarv skill index",
                          "Base tarv CLI usage, core apps, and currently installed extensions.", "text/markdown"));
  list.push_back(resource("tarv://extensions/installed", "Installed extensions",
                          "The extensions currently installed on this machine.", "application/json"));
  for (const auto& id : tarv::agents::skill::installed_extensions(extensions_dir))
    list.push_back(resource(std::string(kSkillPrefix) + id, id + " skill",
                            "Agent skill documentation for the " + id + " extension.", "text/markdown"));
  return list;
}

// Finds the text behind a resource address. A missing or non-string uri is a parameter error,
// while an address that leads nowhere is a resource error.
std::expected<Json, McpError> read_resource(const Json& params, const fs::path& extensions_dir) {
  auto uri = optional_string(params, "uri");
  if (!uri) return error(kInvalidParams, "Missing resource uri");
  std::string text;
  const char* mime = "text/markdown";
  // This exact test must come before the prefix test: the address also starts with kSkillPrefix,
  // and "index" would be looked up as an extension id.
  if (*uri == "tarv://skill/index") {
    text = tarv::agents::skill::skill_index_markdown(extensions_dir);
  } else if (*uri == "tarv://extensions/installed") {
    text = tarv::agents::skill::installed_extension_skills_json(tarv::agents::skill::installed_extension_skills(extensions_dir));
    mime = "application/json";
  } else if (uri->starts_with(kSkillPrefix)) {
    auto id = uri->substr(kSkillPrefix.size());
    auto file = tarv::agents::skill::find_extension_skill_file(extensions_dir, id);
    if (!file) return error(kResourceNotFound, "No SKILL.md for extension '" + id + "'");
    text = std::move(*file);
  } else {
    return error(kResourceNotFound, "Unknown resource: " + *uri);
  }
  Json content = Json::object();
  content["uri"] = *uri;
  content["mimeType"] = mime;
  content["text"] = std::move(text);
  Json result = Json::object();
  result["contents"] = Json::array({std::move(content)});
  return result;
}

// Gives the argument's value on success, despite the name; the error is for one that is absent or
// not a string. An empty string passes as present.
std::expected<std::string, McpError> missing_argument_error(const Json& arguments, std::string_view name) {
  if (arguments.is_object()) {
    auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) return it->get<std::string>();
  }
  return error(kInvalidParams, "Missing required argument '" + std::string(name) + "'");
}

// Merges two kinds of failure into one internal error: a request the transport could not complete,
// and a reply in which the core reports an Error. Any other reply is returned as JSON text.
std::expected<std::string, McpError> execute_request(core::CommandRequest request, core::Transport& transport) {
  auto reply = transport.execute(std::move(request));
  if (!reply) return error(kInternalError, reply.error().display());
  if (auto* failed = std::get_if<core::response::Error>(&*reply)) return error(kInternalError, failed->message);
  return core::to_json_text(*reply);
}

// The transport must not be null, because call_tool dereferences it before looking at the tool's
// name.
McpServer::McpServer(std::shared_ptr<core::Transport> transport, ServerOptions options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

// Asked anew for each use, so a folder function given in the options may change its answer between
// requests.
fs::path McpServer::extensions_dir() const {
  return options_.extensions_dir ? options_.extensions_dir() : paths::extensions_dir();
}

// Runs the extension within the request, so no further line is read until it finishes. The id is
// checked before it is used to find anything on disk.
std::expected<std::string, McpError> McpServer::run_extension(const Json& arguments) {
  auto id = missing_argument_error(arguments, "extension");
  if (!id) return std::unexpected(id.error());
  if (!paths::is_valid_extension_id(*id)) return error(kInvalidParams, "Invalid extension id");
  std::vector<std::string> words;
  if (arguments.is_object()) {
    auto args = arguments.find("args");
    // Entries that are not strings are dropped without an error: ["row", 3, "list"] runs "row"
    // with the single argument "list". A missing or non-array value means no words.
    if (args != arguments.end() && args->is_array())
      for (const auto& word : *args)
        if (word.is_string()) words.push_back(word.get<std::string>());
  }
  std::string command = words.empty() ? std::string() : words.front();
  // With no words both ends are words.end(), since stepping past begin() of an empty vector is
  // undefined.
  std::vector<std::string> rest(words.empty() ? words.end() : words.begin() + 1, words.end());
  std::error_code ec;
  fs::path base = fs::current_path(ec);
  // Without a readable working directory the extension gets an empty base path instead of an
  // error.
  if (ec) base.clear();
  extensions::RunOptions run_options;
  run_options.allow_native_backend = options_.allow_native_backend;
  // Whatever stream the extension asks for, its log lines stay off the reply stream.
  std::ostream* log = options_.extension_log ? options_.extension_log : &std::cerr;
  // Lines are written as they come, with no line break added here. The stream is captured by
  // pointer and must last for the whole run.
  run_options.log_sink = [log](int /*stream*/, std::string_view line) {
    log->write(line.data(), static_cast<std::streamsize>(line.size()));
    log->flush();
  };
  // An exception becomes an ordinary error reply; otherwise it would leave serve and end the
  // session.
  try {
    auto output = extensions::run::run_extension(extensions_dir(), *id, base, command, rest, run_options);
    if (!output) return error(kInternalError, "Extension '" + *id + "' failed: " + output.error());
    return std::move(*output);
  } catch (const std::exception& e) {
    return error(kInternalError, std::string("Extension task failed: ") + e.what());
  }
}

// Matches the name exactly and checks the mandatory arguments before sending the tool's request.
// An unknown name is a parameter error, because the method tools/call itself exists.
std::expected<std::string, McpError> McpServer::call_tool(const std::string& name, const Json& arguments) {
  namespace rq = core::request;
  core::Transport& t = *transport_;
  if (name == "tarv_list_spaces") return execute_request(rq::ListSpaces{}, t);
  if (name == "tarv_create_space") {
    auto space_name = missing_argument_error(arguments, "name");
    if (!space_name) return std::unexpected(space_name.error());
    return execute_request(rq::CreateSpace{*space_name, optional_string(arguments, "path")}, t);
  }
  if (name == "tarv_status") return execute_request(rq::GetSyncStatus{}, t);
  // The space tools send their space with the request, so another front end that sets the
  // current space in between cannot make them act on its space.
  if (name == "tarv_list_directory") {
    auto space = missing_argument_error(arguments, "space");
    if (!space) return std::unexpected(space.error());
    return execute_request(in_space(*space, rq::ListDirectory{optional_string(arguments, "path")}), t);
  }
  // With both arguments missing, the space is the one reported. With only the file missing, a
  // failure to set the space is reported in its place.
  if (name == "tarv_read_file") {
    auto space = missing_argument_error(arguments, "space");
    if (!space) return std::unexpected(space.error());
    auto file = missing_argument_error(arguments, "file");
    if (!file) {
      // The space is set before the missing file is reported.
      if (auto set = execute_request(rq::SetCurrentSpace{*space}, t); !set) return set;
      return std::unexpected(file.error());
    }
    return execute_request(in_space(*space, rq::ReadFile{*file}), t);
  }
  if (name == "tarv_trash_list") {
    auto space = missing_argument_error(arguments, "space");
    if (!space) return std::unexpected(space.error());
    return execute_request(in_space(*space, rq::TrashList{}), t);
  }
  if (name == "tarv_install_extension") {
    auto path = missing_argument_error(arguments, "path");
    if (!path) return std::unexpected(path.error());
    return execute_request(rq::InstallExtension{*path}, t);
  }
  if (name == "tarv_run_extension") return run_extension(arguments);
  if (name == "tarv_skill_index") return tarv::agents::skill::skill_index_markdown(extensions_dir());
  return error(kInvalidParams, "Unknown tool: " + name);
}

// Always produces a reply that carries the caller's id unchanged, which is how the client pairs it
// with its request.
Json McpServer::dispatch(const std::string& method, const Json& id, const Json& params) {
  auto ok = [&](Json result) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
  };
  if (method == "initialize") {
    // A known version is echoed and anything else gets the server's own: "2025-03-26" comes back
    // as it is, while "1.0" is answered with MCP_PROTOCOL_VERSION.
    std::string version(MCP_PROTOCOL_VERSION);
    if (auto asked = optional_string(params, "protocolVersion"))
      for (auto known : kKnownVersions)
        if (*asked == known) version = *asked;
    Json result = Json::object();
    result["protocolVersion"] = version;
    // An empty object announces the capability without any of its optional features.
    result["capabilities"] = Json{{"tools", Json::object()}, {"resources", Json::object()}};
    result["serverInfo"] = Json{{"name", kServerName}, {"version", tarv::agents::skill::kProgramVersion}};
    result["instructions"] = kInstructions;
    return ok(std::move(result));
  }
  if (method == "ping") return ok(Json::object());
  if (method == "tools/list") return ok(Json{{"tools", tools_list()}});
  if (method == "tools/call") {
    auto name = optional_string(params, "name");
    if (!name) return jsonrpc_error(id, kInvalidParams, "Missing tool name");
    Json arguments = Json::object();
    // Finding a name proved that params is an object. The arguments themselves may be any JSON
    // value, which the tools check when they read them.
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
    auto text = call_tool(*name, arguments);
    // A failed tool is answered as a JSON-RPC error, not as a result that carries the error text.
    if (!text) return jsonrpc_error(id, text.error().code, text.error().message);
    return ok(text_result(std::move(*text)));
  }
  if (method == "resources/list") return ok(Json{{"resources", resources_list(extensions_dir())}});
  if (method == "resources/read") {
    auto result = read_resource(params, extensions_dir());
    if (!result) return jsonrpc_error(id, result.error().code, result.error().message);
    return ok(std::move(*result));
  }
  return jsonrpc_error(id, kMethodNotFound, "Method not found: " + method);
}

// Has three outcomes: a failure, which makes serve stop; no value, when the line deserves no
// reply; or the reply text without its line break.
Result<std::optional<std::string>> McpServer::handle_line(std::string_view line) {
  if (!paths::unicode::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = agents::text::trim(line);
  if (line.empty()) return std::optional<std::string>();
  // The id cannot be known before parsing, so this reply and the one for a parse error carry a
  // null id.
  if (auto deep = core::check_depth(line, kMaxDepth); !deep)
    return std::optional<std::string>(dump(jsonrpc_error(nullptr, kParseError, "Parse error: " + deep.error())));
  Json message;
  try {
    message = Json::parse(line);
  } catch (const Json::exception& e) {
    return std::optional<std::string>(dump(jsonrpc_error(nullptr, kParseError, std::string("Parse error: ") + e.what())));
  }
  // Valid JSON of another kind, a batch array included, is passed over without a reply, as is an
  // object without a string "method".
  if (!message.is_object()) return std::optional<std::string>();
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return std::optional<std::string>();
  // Only a missing or null id marks a notification; 0 and "" are real ids and are answered.
  auto id = message.find("id");
  // A notification (no id, or a null one) is not carried out at all.
  if (id == message.end() || id->is_null()) return std::optional<std::string>();
  Json params = Json::object();
  if (auto p = message.find("params"); p != message.end()) params = *p;
  return std::optional<std::string>(dump(dispatch(method->get<std::string>(), *id, params)));
}

// Handles one request at a time, so replies leave in the order the requests came. A last line
// without a line break is still handled.
Status McpServer::serve(std::istream& in, std::ostream& out) {
  std::string line;
  // Ends with the input: every pass reads one line or stops.
  while (std::getline(in, line)) {
    // getline removes only the line feed, so input with CRLF endings leaves a carriage return
    // behind.
    if (line.ends_with('\r')) line.pop_back();
    auto reply = handle_line(line);
    // The outer result says whether to go on serving, the inner optional whether there is anything
    // to write.
    if (!reply) return fail(reply.error());
    if (!*reply) continue;
    (**reply) += '\n';
    out.write((*reply)->data(), static_cast<std::streamsize>((*reply)->size()));
    // The client may wait for this reply before it sends more, so it must not linger in a buffer.
    out.flush();
    if (!out) return fail("failed to write to standard output");
  }
  // The loop stops both at the end of input and on a read error; only the second sets badbit and
  // counts as a failure.
  if (in.bad()) return fail("failed to read standard input");
  return {};
}

}  // namespace tarv::cli::mcp
