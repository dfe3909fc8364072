// The official MCP SDK client (npm @modelcontextprotocol/sdk) spawning `tarv mcp` as the
// leader of its data directory, and as a follower of a leader in this test process.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sys/wait.h>

#include "agents/skill.h"
#include "cli/mcp_server.h"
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

// The folder that holds the client script and its node_modules. It is built from the source
// folder, so it does not depend on where the test is started.
const fs::path kInterop = ::tarv::test::source_dir() / "tests" / "interop";

// `status` is the raw wait status from pclose, not the exit code: 0 still means a clean exit with
// code 0, but an exit with code 1 reads as 256 on Linux. It stays -1 when the shell could not be
// started.
struct Outcome {
  int status = -1;
  std::string out;
};

// Runs `command` through the shell and collects standard output only. Standard error goes to the
// test's own unless the command redirects it. Callers put paths in single quotes, so a path must
// not hold one itself.
Outcome run(const std::string& command) {
  Outcome o;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return o;
  char buffer[4096];
  // Reading to the end before pclose matters: a child that fills the pipe would otherwise never
  // get to finish. Appending by count keeps zero bytes.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) o.out.append(buffer, n);
  o.status = ::pclose(pipe);
  return o;
}

// Gives each test its own data folder, with one extension and one registered space. A test hands a
// list of calls to run_plan, which has the Node client carry them out against `tarv mcp` and
// returns its JSON report; check holds what a leader and a follower must both report.
class SdkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes before any set-up and leaves SetUp at once; the test body then does not run.
    if (!fs::exists(kInterop / "node_modules" / "@modelcontextprotocol" / "sdk"))
      GTEST_SKIP() << "the MCP SDK is not installed: run npm ci in tests/interop";
    write_file(space / "a.md", "hello");
    // This also creates `data`, the parent of `ext`. copy_file makes no folders, so it has to come
    // first.
    fs::create_directories(ext / "tool");
    fs::copy_file(::tarv::test::wasm_fixtures() / "tool.wasm", ext / "tool" / "backend.wasm");
    write_file(ext / "tool" / "SKILL.md", "---\ndescription: The test tool.\n---\n# tool\n");
    // Registered on disk before any tarv process starts. A failure here is fatal, so the test body
    // does not run without its space.
    ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, space.string()));
  }

  static Json call(const char* name, Json arguments) { return Json::array({Json(name), std::move(arguments)}); }

  // One call for each of the nine tools, which check counts. The install names a package that does
  // not exist, so it may end in an error. The calls that name `space` follow the one that creates
  // `made`, and AgainstAFollower expects `space` to be current at the end.
  Json session() {
    Json args_echo = Json::array({"echo", "a"});
    // Json::array is needed: in plain braces a list of [string, value] pairs would turn into an
    // object keyed by tool name.
    return run_plan(Json::array({
        call("tarv_list_spaces", Json::object()),
        call("tarv_create_space", Json{{"name", "made"}, {"path", (tmp.path() / "made").string()}}),
        call("tarv_status", Json::object()),
        call("tarv_list_directory", Json{{"space", space.string()}}),
        call("tarv_read_file", Json{{"space", space.string()}, {"file", "a.md"}}),
        call("tarv_trash_list", Json{{"space", space.string()}}),
        call("tarv_install_extension", Json{{"path", (tmp.path() / "none.tre").string()}}),
        call("tarv_run_extension", Json{{"extension", "tool"}, {"args", args_echo}}),
        call("tarv_skill_index", Json::object()),
    }));
  }

  // Calls each tool in `calls` through the SDK client, then the notification check.
  Json run_plan(Json calls) {
    // The file the notification asks the extension to write. It must never appear, which is tested
    // on disk here and through the extension's own read in check.
    const auto probe = (tmp.path() / "notified.txt").string();
    Json plan = Json::object();
    plan["calls"] = std::move(calls);
    Json write_args = Json::array({"write", probe, "x"});
    Json read_args = Json::array({"read", probe});
    Json write_call = Json{{"name", "tarv_run_extension"}, {"arguments", Json{{"extension", "tool"}, {"args", write_args}}}};
    plan["notification"] = Json{{"method", "tools/call"}, {"params", write_call}};
    plan["check_after_notification"] =
        Json{{"name", "tarv_run_extension"}, {"arguments", Json{{"extension", "tool"}, {"args", read_args}}}};
    // The plan travels in a file, so its quotes need no escaping for the shell.
    write_file(tmp.path() / "plan.json", plan.dump());
    // After 100 seconds `timeout` ends a hung client with a non-zero status, so a hang shows as a
    // failure below. The last two arguments are the server program and its `mcp` argument.
    auto got = run("cd '" + tmp.path().string() + "' && TARV_DATA_DIR='" + data.string() + "' timeout 100 node '" +
                   (kInterop / "mcp_client.mjs").string() + "' session '" + (tmp.path() / "plan.json").string() + "' '" +
                   ::tarv::test::tarv_exe() + "' mcp");
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_FALSE(fs::exists(probe)) << "the notification was carried out";
    // Parsing without exceptions gives a discarded value for text that is not JSON, so callers
    // test is_discarded before they index the result.
    return Json::parse(got.out, nullptr, false);
  }

  // A failed ASSERT leaves this method only; the calling test goes on. `out` is const, so indexing
  // cannot add a missing key: the client must have written every key read here.
  void check(const Json& out) {
    ASSERT_FALSE(out.is_discarded());
    EXPECT_EQ(out["stderr"], "");  // nothing went wrong, and nothing was logged there
    // Maps each protocol version asked for to the one answered. Known versions come back
    // unchanged, and the unknown 1999-01-01 gets 2025-06-18. The SDK's own first request is read
    // from the report, since it depends on the SDK installed.
    EXPECT_EQ(out["negotiated"],
              Json({{out["asked"].get<std::string>(), "2025-06-18"}, {"2024-11-05", "2024-11-05"},
                    {"2025-03-26", "2025-03-26"}, {"1999-01-01", "2025-06-18"}}));
    EXPECT_EQ(out["serverInfo"], Json({{"name", "tarv"}, {"version", "0.94.21"}}));
    EXPECT_EQ(out["instructions"], kInstructions);
    // Both objects are empty: the server announces neither list changes nor subscriptions.
    EXPECT_EQ(out["capabilities"], Json({{"resources", Json::object()}, {"tools", Json::object()}}));
    // The tools as the client parsed them: all nine, in order, with their exact schemas.
    EXPECT_EQ(out["tools"], Json::parse(read_file(::tarv::test::source_dir() / "tests/cli/mcp/golden/tools_list.json")));

    // Keyed by tool name, so a tool reported twice would count once. The size is checked before
    // the lookups because indexing this map adds a null entry for a name that is absent.
    std::map<std::string, Json> calls;
    for (const auto& c : out["calls"]) calls[c["name"].get<std::string>()] = c;
    ASSERT_EQ(calls.size(), 9U);
    EXPECT_EQ(calls["tarv_status"]["text"], R"({"SyncStatus":{"status":"not started","peers":0}})");
    EXPECT_EQ(calls["tarv_read_file"]["text"], R"({"FileContent":{"content":"hello"}})");
    EXPECT_NE(calls["tarv_list_directory"]["text"].get<std::string>().find(R"("name":"a.md")"), std::string::npos);
    // The extension's result arrives as it is, without a response name around it as in FileContent
    // above.
    EXPECT_EQ(calls["tarv_run_extension"]["text"], R"(["echo","a"])");
    EXPECT_EQ(calls["tarv_skill_index"]["text"], tarv::agents::skill::skill_index_markdown(ext));
    for (const auto& [name, c] : calls) {
      // Either a result that is no core refusal, or a JSON-RPC error from the core.
      if (c["ok"] == true) {
        EXPECT_EQ(c["isError"], false) << name;
        EXPECT_EQ(c["text"].get<std::string>().find("{\"Error\""), std::string::npos) << name;
      } else {
        // -32603 is JSON-RPC's internal error code.
        EXPECT_EQ(c["code"], -32603) << name << ": " << c.dump();
      }
    }

    // The order counts: the two fixed resources first, then the one for the installed extension.
    std::vector<std::string> uris;
    for (const auto& r : out["resources"]) uris.push_back(r["uri"].get<std::string>());
    EXPECT_EQ(uris, (std::vector<std::string>{"tarv://skill/index", "tarv://extensions/installed", "tarv://skill/tool"}));
    EXPECT_EQ(out["reads"]["tarv://skill/index"][0]["text"], tarv::agents::skill::skill_index_markdown(ext));
    // The description comes from the front matter that SetUp wrote to SKILL.md.
    EXPECT_EQ(out["reads"]["tarv://extensions/installed"][0]["text"],
              "[\n  {\n    \"id\": \"tool\",\n    \"description\": \"The test tool.\",\n    \"load_with\": \"tarv tool --skill\"\n  }\n]");
    EXPECT_EQ(out["reads"]["tarv://skill/tool"][0]["text"], read_file(ext / "tool" / "SKILL.md"));
    EXPECT_EQ(out["reads"]["tarv://skill/tool"][0]["mimeType"], "text/markdown");

    // The read fails because the notification never wrote the file.
    EXPECT_EQ(out["after_notification"], "1:No such file or directory (os error 2)");
  }

  // Members are initialised in this order, and each path is built from one above it, so `tmp` must
  // stay first and `data` before `ext`.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path ext = data / "extensions";
  fs::path space = tmp.path() / "space";
};

TEST_F(SdkClient, AgainstALeader) { check(session()); }

// An agent reaches the registered spaces and nothing else: no other folder of the machine,
// and not the data folder with the device's keys.
TEST_F(SdkClient, FileToolsReachOnlyRegisteredSpaces) {
  // The key file really exists, so a refusal cannot be mistaken for a missing file.
  write_file(data / "device.key", "secret");
  const std::string not_space = "Path validation error: Not a registered space or a folder inside one: ";
  const std::string data_dir = "Path validation error: Tarv's data folder cannot be reached through file requests";
  // Each call is paired with a text its error must contain. For /proc/self only "/proc/" is
  // expected, because that link resolves to a process number that differs on each run. The last
  // case starts in a registered space and tries to climb out of it.
  const std::vector<std::pair<Json, std::string>> cases = {
      {call("tarv_read_file", Json{{"space", "/proc/self"}, {"file", "environ"}}), not_space + "/proc/"},
      {call("tarv_read_file", Json{{"space", "/"}, {"file", "etc/hostname"}}), not_space + "/"},
      {call("tarv_read_file", Json{{"space", "/dev"}, {"file", "zero"}}), not_space + "/dev"},
      {call("tarv_read_file", Json{{"space", data.string()}, {"file", "device.key"}}), data_dir},
      {call("tarv_list_directory", Json{{"space", data.string()}}), data_dir},
      {call("tarv_list_directory", Json{{"space", "/"}}), not_space + "/"},
      {call("tarv_read_file", Json{{"space", space.string()}, {"file", "../data/device.key"}}),
       "Path validation error: Path traversal attempt"},
  };
  Json calls = Json::array();
  for (const auto& [c, _] : cases) calls.push_back(c);
  // A permitted read after all the refusals shows that the server still answers and does not
  // simply refuse everything.
  calls.push_back(call("tarv_read_file", Json{{"space", space.string()}, {"file", "a.md"}}));
  auto out = run_plan(std::move(calls));
  ASSERT_FALSE(out.is_discarded());
  ASSERT_EQ(out["calls"].size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& got = out["calls"][i];
    EXPECT_EQ(got["ok"], false) << got.dump();
    EXPECT_EQ(got["code"], -32603) << got.dump();
    // get would throw on a value that is not a string; an empty text lets the check below report
    // the mismatch instead.
    const auto message = got["message"].is_string() ? got["message"].get<std::string>() : std::string();
    EXPECT_NE(message.find(cases[i].second), std::string::npos) << got.dump();
  }
  EXPECT_EQ(out["calls"][cases.size()]["text"], R"({"FileContent":{"content":"hello"}})");
}

TEST_F(SdkClient, AgainstAFollower) {
  core::Executor executor(std::make_shared<core::CoreState>(data, nullptr));
  // The handler holds `executor` by reference, so `executor` is declared first and outlives the
  // coordinator.
  core::ProcessCoordinator leader([&](core::CommandRequest r) { return executor.execute(std::move(r)); });
  // Leading must begin before session() starts `tarv mcp`, or that process would find no leader to
  // follow.
  ASSERT_TRUE(leader.start(data));
  ASSERT_TRUE(leader.is_leader());
  check(session());
  // The follower's requests ran here.
  EXPECT_EQ(executor.current_space(), fs::canonical(space));
}

// `tarv mcp` as a process fed raw lines: its standard output holds one reply per answered
// line and nothing else, an extension's log line goes to standard error, and a line that is
// not UTF-8 ends it with an error after the earlier lines were answered.
TEST_F(SdkClient, StandardOutputCarriesOnlyReplies) {
  // Eight lines, four replies: ids 1, 2 and 3, and an error for `{oops`. The notification and the
  // line holding only a byte order mark get none. In the request with id 4, \xC3 opens a two-byte
  // character that the quote cannot complete, so reading stops and id 5 is never answered.
  write_file(tmp.path() / "in.txt",
             "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
             "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
             "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"tarv_run_extension\","
             "\"arguments\":{\"extension\":\"tool\",\"args\":[\"log\",\"0\",\"hello\"]}}}\n"
             "\xEF\xBB\xBF\n"
             "{oops\n"
             "{\"id\":3,\"method\":\"ping\"}\n"
             "{\"id\":4,\"method\":\"\xC3\"}\n"
             "{\"id\":5,\"method\":\"ping\"}\n");
  auto got = run("cd '" + tmp.path().string() + "' && TARV_DATA_DIR='" + data.string() + "' timeout 60 '" + ::tarv::test::tarv_exe() +
                 "' mcp < '" + (tmp.path() / "in.txt").string() + "' 2> '" + (tmp.path() / "err.txt").string() + "'");
  // A timeout would pass this check too; the UTF-8 message looked for at the end tells the two
  // apart.
  EXPECT_NE(got.status, 0);
  std::vector<Json> replies;
  std::istringstream lines(got.out);
  // A stray line that is not JSON still adds an entry, so the count below catches it.
  for (std::string line; std::getline(lines, line);) replies.push_back(Json::parse(line, nullptr, false));
  ASSERT_EQ(replies.size(), 4U) << got.out;
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["result"]["content"][0]["text"], "ok");
  EXPECT_EQ(replies[2]["error"]["code"], -32700);
  // The id is null because none could be read from the broken line.
  EXPECT_EQ(replies[2]["id"], nullptr);
  EXPECT_EQ(replies[3].dump(), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  auto err = read_file(tmp.path() / "err.txt");
  EXPECT_NE(err.find("[WASM INFO] hello\n"), std::string::npos) << err;
  EXPECT_NE(err.find("stream did not contain valid UTF-8"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarv::cli::mcp
