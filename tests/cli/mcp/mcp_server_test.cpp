/*
 * Feeds JSON-RPC lines to an MCP server and compares the replies, mostly as exact strings. Core
 * sets up a temporary data folder, a registered space and a real leader, and can add a follower
 * whose requests travel to that leader. A test takes a server over one of the two transports,
 * sends lines through reply or call, and builds the expected text with ok_text or err. All servers
 * of one Core share its executor, including the current space, so a call through one can affect
 * the others.
 */
#include "cli/mcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "agents/skill.h"
#include "core/executor.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"
#include "workspace/registry.h"

namespace tarv::cli::mcp {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

fs::path golden_path(const std::string& name) {
  return ::tarv::test::source_dir() / "tests" / "cli" / "mcp" / "golden" / name;
}

// A leader's core in this process, and optionally a follower of it over the real control
// channel; a server over each.
struct Core {
  // Declared in order of dependence: the paths come from tmp, the leader's handler uses executor,
  // and the follower needs the leader. Destruction runs the other way, so both coordinators are
  // gone before the executor and the folder they work on.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path ext = data / "extensions";
  fs::path space = tmp.path() / "space";
  core::Executor executor{std::make_shared<core::CoreState>(data, nullptr)};
  core::ProcessCoordinator leader{[this](core::CommandRequest r) { return executor.execute(std::move(r)); }};
  std::optional<core::ProcessCoordinator> follower;
  std::ostringstream extension_log;

  Core() {
    write_file(space / "a.md", "hello");
    write_file(space / "sub" / "b.txt", "b");
    fs::create_directories(ext);
    // Failures throw because the fatal gtest assertions return from the function and cannot be
    // used in a constructor.
    if (!workspace::SpacesRegistry::add_space(data, space.string())) throw std::runtime_error("no registry");
    auto started = leader.start(data);
    if (!started || !leader.is_leader()) throw std::runtime_error("no leader");
  }
  // Call this only once the leader is running, which the constructor ensures. A second call would
  // replace the coordinator that the first transport came from.
  std::shared_ptr<core::Transport> follower_transport() {
    // This handler only refuses, so a request served in the follower itself would show up as a
    // different reply instead of passing unnoticed.
    follower.emplace([](core::CommandRequest) -> core::CommandResult {
      return std::unexpected(core::CoreError::command("the follower must not serve"));
    });
    auto started = follower->start(data);
    if (!started || follower->is_leader()) throw std::runtime_error("no follower");
    return follower->transport();
  }
  // The options hold a callback on this Core and a pointer to its log, so the server must not
  // outlive the Core.
  McpServer server(std::shared_ptr<core::Transport> transport) {
    ServerOptions options;
    options.extensions_dir = [this] { return ext; };
    options.extension_log = &extension_log;
    return McpServer(std::move(transport), options);
  }
};

// Flattens the three outcomes into one string: a read failure becomes "read error: ...", a line
// that gets no answer becomes "", and anything else is the reply itself.
std::string reply(McpServer& server, const std::string& line) {
  auto got = server.handle_line(line);
  if (!got) return "read error: " + got.error();
  return got->value_or("");
}

// The id is fixed at 1, the same one that ok_text and the default of err expect.
std::string call(McpServer& server, const std::string& tool, const Json& arguments) {
  Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  return reply(server, request.dump());
}

// The text is a string inside the reply, so JSON given here is escaped once more and its key order
// counts. The envelope's own keys come out sorted, whatever order they are written in.
std::string ok_text(const std::string& text) {
  return Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", {{"content", Json::array({{{"text", text}, {"type", "text"}}})}}}}
      .dump();
}

// Uses the server's own builder, so cases written with it check code, message and id; the shape of
// an error is pinned by the replies spelled out as raw strings.
std::string err(int code, const std::string& message, const Json& id = 1) {
  return jsonrpc_error(id, code, message).dump();
}

TEST(McpLines, RawLines) {
  Core c;
  auto server = c.server(c.leader.transport());
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string line;
    std::string reply;  // empty: no reply
  };
  // An id may be a string, a negative number or even an object, and comes back with its keys
  // sorted: {"b":1,"a":[2]} returns as {"a":[2],"b":1}. A null id counts as none, and a request
  // without an id or without a string method gets no reply. Method names are case sensitive, so
  // "Ping" is not found.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {bom + bom + R"(  {"id":"x","method":"ping"}  )", R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":[2]},"method":"ping","params":7})", R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":-3,"method":"Ping"})", R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":-3,"jsonrpc":"2.0"})"},
      {"", ""},
      {" \t ", ""},
      {bom + bom, ""},
      {bom + "\xC2\xA0\xE2\x80\x83", ""},  // no-break and em spaces are white space too
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", ""},  // a batch is not answered
      {R"({"method":"ping"})", ""},
      {R"({"id":null,"method":"ping"})", ""},
      {R"({"id":1,"method":5})", ""},
      {R"({"id":1})", ""},
      {"42", ""},
      {R"({"id":1,"method":"tools/call","params":[1]})", err(-32602, "Missing tool name")},
      {R"({"id":1,"method":"tools/call","params":{"name":3}})", err(-32602, "Missing tool name")},
      {R"({"id":1,"method":"tools/call","params":{"name":"tarv_nope"}})", err(-32602, "Unknown tool: tarv_nope")},
      {R"({"id":1,"method":"resources/read"})", err(-32602, "Missing resource uri")},
      {R"({"id":1,"method":"resources/read","params":{"uri":"tarv://nope"}})", err(-32002, "Unknown resource: tarv://nope")},
  };
  for (const auto& k : cases) EXPECT_EQ(reply(server, k.line), k.reply) << k.line;

  // The 200 nested brackets are balanced and would be valid JSON; they are refused for their
  // depth.
  const std::vector<std::string> unparsable = {"not json", R"({"id":1,"method":"ping")",
                                               std::string(200, '[') + std::string(200, ']')};
  for (const auto& bad : unparsable) {
    auto got = reply(server, bad);
    // Only the two ends are compared, because the middle is the parser's own wording. The id is
    // null even for the second line, where an id is visible, since nothing of an unparsable line
    // is used.
    EXPECT_TRUE(got.starts_with(R"({"error":{"code":-32700,"message":"Parse error: )")) << got;
    EXPECT_TRUE(got.ends_with(R"("},"id":null,"jsonrpc":"2.0"})")) << got;
  }
}

TEST(McpLines, Initialize) {
  Core c;
  auto server = c.server(c.leader.transport());
  // The instructions are put into the expected JSON unescaped, so they must not contain quotes,
  // backslashes or line breaks. The server version is written out and has to change together with
  // the program's.
  EXPECT_EQ(reply(server, R"({"id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{"x":1}}})"),
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"instructions":")" +
                std::string(kInstructions) +
                R"(","protocolVersion":"2024-11-05","serverInfo":{"name":"tarv","version":"0.94.21"}}})");
  for (const char* params : {R"({"protocolVersion":"2025-03-26"})", R"({"protocolVersion":"2025-06-18"})"})
    EXPECT_NE(reply(server, std::string(R"({"id":0,"method":"initialize","params":)") + params + "}")
                  .find(Json::parse(params)["protocolVersion"].get<std::string>()),
              std::string::npos);
  // An unknown version, a number, and params that are an array or null are not errors: the server
  // answers with 2025-06-18 and leaves it to the client to go on or not.
  for (const char* params : {R"({"protocolVersion":"2099-01-01"})", R"({"protocolVersion":20250618})", "[]", "null"}) {
    auto got = Json::parse(reply(server, std::string(R"({"id":0,"method":"initialize","params":)") + params + "}"));
    EXPECT_EQ(got["result"]["protocolVersion"], "2025-06-18") << params;
  }
  EXPECT_EQ(Json::parse(reply(server, R"({"id":0,"method":"initialize"})"))["result"]["protocolVersion"], "2025-06-18");
}

TEST(McpLines, ServeAnswersInOrderAndStopsAtInvalidUtf8) {
  Core c;
  auto server = c.server(c.leader.transport());
  // The first line ends in CR LF and the second is blank, and neither disturbs the answers. The
  // byte FF in the third is not UTF-8, so the fourth request must stay unanswered.
  std::istringstream in("{\"id\":1,\"method\":\"ping\"}\r\n\n{\"id\":2,\"method\":\"ping\"}\n{\"id\":3,\"method\":\"\xFF\"}\n"
                        "{\"id\":4,\"method\":\"ping\"}\n");
  std::ostringstream out;
  auto served = server.serve(in, out);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "stream did not contain valid UTF-8");
  // The replies written before the bad line are kept; the failure only ends the loop.
  EXPECT_EQ(out.str(), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  std::istringstream last("{\"id\":5,\"method\":\"ping\"}");  // no line feed at the end
  std::ostringstream out2;
  // End of input is a normal end, and a last line without a line feed is still answered.
  ASSERT_TRUE(server.serve(last, out2));
  EXPECT_EQ(out2.str(), "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpTools, ListMatchesGolden) {
  auto listed = tools_list().dump(2);
  // In this mode the file is written first and then read back below, so the comparison cannot fail
  // on a changed list.
  if (std::getenv("TARV_UPDATE_GOLDEN")) write_file(golden_path("tools_list.json"), listed);
  EXPECT_EQ(listed, read_file(golden_path("tools_list.json")));
}

// The same calls give the same replies in the leader and in a follower; a failure in the
// core is an error reply in both.
TEST(McpTools, LeaderAndFollowerAlike) {
  Core c;
  auto leader = c.server(c.leader.transport());
  // Both servers end at the same executor; this one reaches it through the control channel.
  auto follower = c.server(c.follower_transport());
  const auto space = c.space.string();
  struct Case {
    const char* tool;
    Json arguments;
    std::string reply;
  };
  // Each case runs twice against the same core, first through the leader and then through the
  // follower, so it must not change anything its second run depends on. A space of the wrong type,
  // 7, is reported just like a missing one. Reading "../a.md" fails like a missing file, while
  // listing ".." is a path validation error.
  const std::vector<Case> cases = {
      {"tarv_read_file", {{"space", space}, {"file", "a.md"}}, ok_text(R"({"FileContent":{"content":"hello"}})")},
      {"tarv_read_file", {{"space", space}, {"file", "missing.md"}},
       err(-32603, "IO error: 'missing.md' in space '" + space + "': No such file or directory (os error 2)")},
      {"tarv_read_file", {{"space", space}, {"file", "../a.md"}},
       err(-32603, "IO error: '../a.md' in space '" + space + "': No such file or directory (os error 2)")},
      {"tarv_list_directory", {{"space", space}, {"path", "sub"}},
       ok_text(R"({"DirectoryListing":{"entries":[{"name":"b.txt","path":"sub/b.txt","is_directory":false,"size":1}]}})")},
      {"tarv_list_directory", {{"space", space}, {"path", ".."}}, err(-32603, "Path validation error: Path outside space")},
      {"tarv_list_directory", {{"path", "sub"}}, err(-32602, "Missing required argument 'space'")},
      {"tarv_list_directory", {{"space", 7}}, err(-32602, "Missing required argument 'space'")},
      {"tarv_status", Json::object(), ok_text(R"({"SyncStatus":{"status":"not started","peers":0}})")},
      {"tarv_create_space", {{"path", "/x"}}, err(-32602, "Missing required argument 'name'")},
      {"tarv_install_extension", Json::object(), err(-32602, "Missing required argument 'path'")},
      {"tarv_trash_list", Json::object(), err(-32602, "Missing required argument 'space'")},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(call(leader, k.tool, k.arguments), k.reply) << k.tool << " " << k.arguments.dump() << " (leader)";
    EXPECT_EQ(call(follower, k.tool, k.arguments), k.reply) << k.tool << " " << k.arguments.dump() << " (follower)";
  }
  // Without "file" the space is still made current before the argument is missed.
  auto other = c.tmp.path() / "other";
  fs::create_directories(other);
  EXPECT_EQ(call(follower, "tarv_read_file", {{"space", other.string()}}), err(-32602, "Missing required argument 'file'"));
  // Compared in canonical form, because the temporary folder may be reached through a symbolic
  // link.
  EXPECT_EQ(c.executor.current_space(), fs::canonical(other));
  // The core's refusal of a request, in either process, is never a successful call.
  for (auto* server : {&leader, &follower}) {
    auto got = Json::parse(call(*server, "tarv_list_spaces", Json::object()));
    // Either outcome is accepted here. What must not happen is a result whose text carries the
    // core's error.
    if (got.contains("result")) {
      EXPECT_EQ(got["result"]["content"][0]["text"].get<std::string>().find("\"Error\""), std::string::npos);
    } else {
      EXPECT_EQ(got["error"]["code"], -32603);
    }
  }
}

// Another front end switching the shared current space cannot make a space tool read there.
TEST(McpTools, SpaceToolsKeepTheirSpace) {
  Core c;
  // Both spaces have an a.md but with different contents, so a read in the wrong space gives
  // "other" and is counted below.
  write_file(c.tmp.path() / "other" / "a.md", "other");
  auto server = c.server(c.follower_transport());
  auto switcher_transport = c.leader.transport();
  std::atomic<bool> stop{false};
  // Switches the space through the leader while the reads come in through the follower, so the two
  // meet in the executor. The bound of 20000 lets the thread end even if stop is never set.
  std::thread switcher([&] {
    for (int i = 0; i < 20000 && !stop; ++i)
      (void)switcher_transport->execute(core::request::SetCurrentSpace{(c.tmp.path() / "other").string()});
  });
  // Counted rather than asserted inside the loop: a return before join would destroy a running
  // std::thread, which terminates the process.
  int wrong = 0;
  for (int i = 0; i < 100; ++i)
    if (call(server, "tarv_read_file", {{"space", c.space.string()}, {"file", "a.md"}}) !=
        ok_text(R"({"FileContent":{"content":"hello"}})"))
      ++wrong;
  stop = true;
  switcher.join();
  EXPECT_EQ(wrong, 0);
}

TEST(McpTools, RunExtension) {
  Core c;
  fs::create_directories(c.ext / "tool");
  // The module is found under the extension's folder by the name backend.wasm, so the fixture is
  // renamed on the way.
  fs::copy_file(::tarv::test::wasm_fixtures() / "tool.wasm", c.ext / "tool" / "backend.wasm");
  auto server = c.server(c.leader.transport());
  struct Case {
    Json arguments;
    std::string reply;
  };
  // Arguments that are not strings are dropped and the rest keep their order: of "echo", 3, "x",
  // null, an object and "", the extension gets "echo", "x" and "". The empty string is kept. Ids
  // with a dot or a slash are refused before anything is run.
  const std::vector<Case> cases = {
      {{{"extension", "tool"}, {"args", {"echo", 3, "x", nullptr, {{"a", 1}}, ""}}}, ok_text(R"(["echo","x",""])")},
      {{{"extension", "tool"}, {"args", {"echo"}}}, ok_text(R"(["echo"])")},
      {{{"extension", "tool"}, {"args", {"log", "0", "to the log"}}}, ok_text("ok")},
      {{{"args", {"echo"}}}, err(-32602, "Missing required argument 'extension'")},
      {{{"extension", "../tool"}, {"args", {"echo"}}}, err(-32602, "Invalid extension id")},
      {{{"extension", "a.b"}}, err(-32602, "Invalid extension id")},
      {{{"extension", "a/b"}}, err(-32602, "Invalid extension id")},
  };
  for (const auto& k : cases) EXPECT_EQ(call(server, "tarv_run_extension", k.arguments), k.reply) << k.arguments.dump();
  // The extension's log line went to the log stream, not into a reply.
  EXPECT_EQ(c.extension_log.str(), "[WASM INFO] to the log\n");

  auto missing = Json::parse(call(server, "tarv_run_extension", {{"extension", "absent"}, {"args", {"x"}}}));
  EXPECT_EQ(missing["error"]["code"], -32603);
  // Only the start is fixed; what follows is the reason given by the runtime.
  EXPECT_TRUE(missing["error"]["message"].get<std::string>().starts_with("Extension 'absent' failed: ")) << missing;
}

TEST(McpResources, ListAndRead) {
  Core c;
  // Three kinds of folder: one with a skill file, one whose name collides with the built-in index,
  // and one without a skill file.
  write_file(c.ext / "b-ext" / "SKILL.md", "---\ndescription: \"B things\"\n---\n# B\n");
  write_file(c.ext / "index" / "SKILL.md", "not the index");
  fs::create_directories(c.ext / "a-ext");
  auto server = c.server(c.leader.transport());
  auto list = Json::parse(reply(server, R"({"id":1,"method":"resources/list"})"))["result"]["resources"];
  // Two fixed entries, then one for each of the three extension folders in order of name. a-ext is
  // listed although it has no SKILL.md.
  ASSERT_EQ(list.size(), 5U);
  EXPECT_EQ(list[0].dump(), R"({"description":"Base tarv CLI usage, core apps, and currently installed extensions.","mimeType":"text/markdown","name":"Tarv skill index","uri":"tarv://skill/index"})");
  EXPECT_EQ(list[1].dump(), R"({"description":"The extensions currently installed on this machine.","mimeType":"application/json","name":"Installed extensions","uri":"tarv://extensions/installed"})");
  EXPECT_EQ(list[2].dump(), R"({"description":"Agent skill documentation for the a-ext extension.","mimeType":"text/markdown","name":"a-ext skill","uri":"tarv://skill/a-ext"})");
  EXPECT_EQ(list[3]["uri"], "tarv://skill/b-ext");
  // The folder called index gets the same uri as the first entry, so the list holds that uri
  // twice.
  EXPECT_EQ(list[4]["uri"], "tarv://skill/index");

  auto read = [&](const std::string& uri) {
    return Json::parse(reply(server, Json{{"id", 1}, {"method", "resources/read"}, {"params", {{"uri", uri}}}}.dump()));
  };
  auto index = read("tarv://skill/index");
  // The generated index wins over the SKILL.md of the folder with the same name, whose text is
  // "not the index".
  EXPECT_EQ(index["result"]["contents"][0]["text"], tarv::agents::skill::skill_index_markdown(c.ext));
  EXPECT_EQ(index["result"]["contents"][0]["mimeType"], "text/markdown");
  auto installed = read("tarv://extensions/installed")["result"]["contents"][0];
  EXPECT_EQ(installed["mimeType"], "application/json");
  EXPECT_EQ(installed["text"], tarv::agents::skill::installed_extension_skills_json(tarv::agents::skill::installed_extension_skills(c.ext)));
  // The file is returned as it stands, front matter included.
  EXPECT_EQ(read("tarv://skill/b-ext")["result"]["contents"][0].dump(),
            R"({"mimeType":"text/markdown","text":"---\ndescription: \"B things\"\n---\n# B\n","uri":"tarv://skill/b-ext"})");
  // Being listed does not promise that there is something to read: the missing file shows only
  // now, as an error.
  EXPECT_EQ(read("tarv://skill/a-ext").dump(), err(-32002, "No SKILL.md for extension 'a-ext'"));
  EXPECT_EQ(read("tarv://skill/../b-ext").dump(), err(-32002, "No SKILL.md for extension '../b-ext'"));
}

}  // namespace
}  // namespace tarv::cli::mcp
