// Real tarv processes on one data directory: `tarv serve` leads, other invocations forward
// to it over ipc.sock, and the next process takes over when the leader is killed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "cli/tarv_process.h"
#include "platform/json/json.h"
#include "test_support/temp_dir.h"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

class TarvProcesses : public ::testing::Test {
 protected:
  TarvProcesses() {
    data = tmp.path() / "data";
    space = tmp.path() / "space";
    fs::create_directories(space / "docs");
    write_file(space / "hello.txt", "hello");
    env = {{"TARV_DATA_DIR", data.string()}};
  }
  Ran tarv(const std::vector<std::string>& args, const std::string& cwd = {}) {
    return run_tarv(args, env, {}, cwd);
  }
  std::string logging_line() const { return "Logging to: " + (data / "tarv.log").string() + "\n"; }

  // Starts the shell, which leads while its input stays open.
  std::unique_ptr<TarvProcess> lead() {
    auto p = std::make_unique<TarvProcess>(std::vector<std::string>{}, env);
    EXPECT_TRUE(p->wait_for_output("tarv> ")) << p->out_so_far() << p->err_so_far();
    return p;
  }

  // Starts `tarv serve` and waits until it leads.
  std::unique_ptr<TarvProcess> serve() {
    auto p = std::make_unique<TarvProcess>(std::vector<std::string>{"serve"}, env);
    EXPECT_TRUE(p->wait_for_output("Tarv daemon running in background. Press Ctrl+C to exit.\n"))
        << p->out_so_far() << p->err_so_far();
    return p;
  }

  TempDir tmp;
  fs::path data, space;
  Env env;
};

// The listing's lines in a fixed order: the core lists in directory order.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    line.push_back(c);
    if (c == '\n') lines.push_back(std::exchange(line, {}));
  }
  if (!line.empty()) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += l;
  return joined;
}

TEST_F(TarvProcesses, FollowersForwardToTheLeader) {
  auto leader = lead();
  auto ls = tarv({"ls", "--space", space.string()});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(sorted_lines(ls.out), sorted_lines(logging_line() + "  docs/\n  hello.txt  5B\n"));
  auto cat = tarv({"--space", space.string(), "cat", "hello.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, logging_line() + "hello\n");
  auto status = tarv({"status", "-o", "json"});
  EXPECT_EQ(status.status, 0) << status.err;
  auto parsed = json::parse_strict(status.out);
  ASSERT_TRUE(parsed.has_value()) << status.out;
  EXPECT_TRUE(parsed->contains("SyncStatus")) << status.out;
  // None of these took the lock: the serving process still owns the directory.
  std::string owner = read_file(data / "instance-owner.txt");
  EXPECT_EQ(owner.substr(0, owner.find('\n')), std::to_string(leader->pid()));

  auto ended = leader->finish();  // the end of input ends the shell
  EXPECT_EQ(ended.status, 0);
}

TEST_F(TarvProcesses, TheNextCommandLeadsAfterTheLeaderIsKilled) {
  auto leader = lead();
  leader->signal(SIGKILL);
  leader->finish();
  auto status = tarv({"-o", "json", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\"SyncStatus\":{\"status\":\"not started\",\"peers\":0}}\n");
  auto again = lead();
  auto ls = tarv({"ls", "--space", space.string()});
  EXPECT_EQ(ls.status, 0) << ls.err;
}

TEST_F(TarvProcesses, JsonFailuresHaveOneShapeFromLeaderAndFollower) {
  std::vector<std::string> args{"-o", "json", "--space", space.string(), "cat", "missing.txt"};
  auto alone = tarv(args);  // this process leads
  auto leader = lead();
  auto forwarded = tarv(args);
  for (const auto& r : {alone, forwarded}) {
    EXPECT_EQ(r.status, 1);
    auto parsed = json::parse_strict(r.out);
    ASSERT_TRUE(parsed.has_value()) << r.out;
    ASSERT_EQ(parsed->size(), 1u) << r.out;
    EXPECT_TRUE((*parsed)["error"].is_string()) << r.out;
  }
  EXPECT_EQ(alone.out, forwarded.out);
  // In text mode the failure goes to standard error.
  auto text = tarv({"--space", space.string(), "cat", "missing.txt"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err.rfind("Error: ", 0), 0u) << text.err;
}

TEST_F(TarvProcesses, ARefusedSpacePreambleStopsTheCommand) {
  auto leader = lead();
  auto peers = tarv({"peers", "--space", (tmp.path() / "no-such-space").string()});
  EXPECT_EQ(peers.status, 1);
  EXPECT_NE(peers.err.find("Error: "), std::string::npos) << peers.err;
  EXPECT_EQ(peers.out.find("No connected peers."), std::string::npos) << peers.out;
}

TEST_F(TarvProcesses, ServeInAFollowerReportsTheRefusalAndEnds) {
  auto leader = lead();
  auto second = run_tarv({"serve", "--space", (tmp.path() / "no-such-space").string()}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Error: "), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("Tarv daemon running"), std::string::npos) << second.out;
}

TEST_F(TarvProcesses, RelativePathsAreResolvedWhereTheyWereTyped) {
  auto leader = lead();  // runs in the test's working directory, not in tmp
  auto ls = tarv({"ls", "--space", "space"}, tmp.path().string());
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(sorted_lines(ls.out), sorted_lines(logging_line() + "  docs/\n  hello.txt  5B\n"));
}

TEST_F(TarvProcesses, TheDataDirectoryIsPrivate) {
  env["TARV_DATA_DIR"] = (tmp.path() / "nested" / "data").string();
  auto r = tarv({"status"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st{};
  ASSERT_EQ(::stat((tmp.path() / "nested" / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "nested" / "data" / "instance.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TarvProcesses, LoggingFollowsTheOutputMode) {
  auto json = tarv({"-o", "json", "status"});
  EXPECT_EQ(json.status, 0);
  EXPECT_FALSE(fs::exists(data / "tarv.log"));
  auto md = tarv({"--output", "md", "status"});
  EXPECT_EQ(md.out.find("Logging to:"), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "tarv.log"));

  // A bare file name lands in the working directory; a missing folder is created.
  env["TARV_LOG_PATH"] = "bare.log";
  auto bare = tarv({"status"}, tmp.path().string());
  EXPECT_EQ(bare.out.rfind("Logging to: bare.log\n", 0), 0u) << bare.out;
  EXPECT_TRUE(fs::exists(tmp.path() / "bare.log"));
  env["TARV_LOG_PATH"] = (tmp.path() / "logs" / "deep" / "t.log").string();
  EXPECT_EQ(tarv({"status"}).status, 0);
  EXPECT_TRUE(fs::exists(tmp.path() / "logs" / "deep" / "t.log"));
  // A folder in the way of the log file ends start-up with the cause.
  fs::create_directories(tmp.path() / "in-the-way.log");
  env["TARV_LOG_PATH"] = (tmp.path() / "in-the-way.log").string();
  auto blocked = tarv({"status"});
  EXPECT_NE(blocked.status, 0);
  EXPECT_NE(blocked.err.find("in-the-way.log"), std::string::npos) << blocked.err;
}

}  // namespace
}  // namespace tarv::test

namespace tarv::test {
namespace {

TEST_F(TarvProcesses, TextRenderPrintsHtmlWhateverTheOutputMode) {
  write_file(space / "r.md", "| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done\n");
  auto r = tarv({"-o", "json", "--space", space.string(), "text", "render", "r.md"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* part : {"<table>", "<td>1</td>", "<del>old</del>", "type=\"checkbox\""})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  EXPECT_EQ(r.out.find("FileContent"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarv::test

namespace tarv::test {
namespace {

TEST_F(TarvProcesses, AnUnknownWordRunsAsAnExtensionAndFailsAsOne) {
  auto r = tarv({"../escape", "run", "a"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  auto json = tarv({"-o", "json", "nosuchext"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json::parse_strict(json.out).has_value()) << json.out;
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
}

}  // namespace
}  // namespace tarv::test
