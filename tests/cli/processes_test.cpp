// Real tarv processes on one data directory: `tarv serve` leads, other invocations forward
// to it over ipc.sock, and the next process takes over when the leader is killed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "cli/tarv_process.h"
#include "platform/json/json.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"
#include "workspace/registry.h"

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
  // File requests reach only registered spaces; the registry is written as a create would,
  // without the folder's own .tarv, which listings would show.
  void register_space() {
    workspace::SpacesRegistry registry;
    registry.mounted.push_back({space.string(), utc_timestamp_now()});
    write_file(data / workspace::kRegistryFileName, registry.to_json_text());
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
  register_space();
  auto leader = lead();
  auto ls = tarv({"ls", "--space", space.string()});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(sorted_lines(ls.out), sorted_lines("  docs/\n  hello.txt  5B\n"));
  // Standard output carries the data alone, so `cat > copy` copies the file.
  auto cat = tarv({"--space", space.string(), "cat", "hello.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "hello\n");
  EXPECT_EQ(cat.err, logging_line());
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
  register_space();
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
  EXPECT_EQ(text.err.rfind(logging_line() + "Error: ", 0), 0u) << text.err;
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
  register_space();
  auto leader = lead();  // runs in the test's working directory, not in tmp
  auto ls = tarv({"ls", "--space", "space"}, tmp.path().string());
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(sorted_lines(ls.out), sorted_lines("  docs/\n  hello.txt  5B\n"));
}

// The shell as a follower: a relative path it was given is resolved in its own folder, not
// in the leader's.
TEST_F(TarvProcesses, AFollowingShellResolvesRelativePathsWhereItRuns) {
  auto leader = lead();
  auto shell = run_tarv({}, env, "create Rel rel-space\nquit\n", tmp.path().string());
  EXPECT_EQ(shell.status, 0) << shell.err;
  EXPECT_NE(shell.out.find("Space created \u2014 id: "), std::string::npos) << shell.out << shell.err;
  EXPECT_TRUE(fs::exists(tmp.path() / "rel-space" / ".tarv" / "workspace.json"));
  EXPECT_EQ(leader->finish().status, 0);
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
  EXPECT_EQ(bare.err.rfind("Logging to: bare.log\n", 0), 0u) << bare.err;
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
  register_space();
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
  EXPECT_EQ(r.err.rfind(logging_line() + "Error: ", 0), 0u) << r.err;
  auto json = tarv({"-o", "json", "nosuchext"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(json::parse_strict(json.out).has_value()) << json.out;
  EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
}

}  // namespace
}  // namespace tarv::test

namespace tarv::test {
namespace {

// The executable answers a follower's one-shot command by itself: a copy of it without the
// full program beside it still forwards to the leader, and names what is missing for the rest.
TEST_F(TarvProcesses, TheExecutableAloneForwardsAFollowersCommand) {
  const fs::path alone = tmp.path() / "bin" / "tarv";
  fs::create_directories(alone.parent_path());
  fs::copy_file(::tarv::test::tarv_exe(), alone);
  const auto run_alone = [&](const std::vector<std::string>& args) { return run_tarv(args, env, {}, {}, alone); };

  auto no_leader = run_alone({"-o", "json", "status"});
  EXPECT_EQ(no_leader.status, 1);
  EXPECT_NE(no_leader.err.find("cannot start " + (alone.parent_path() / "tarv-full").string()), std::string::npos)
      << no_leader.err;

  // The same commands through the full program, which forwards them after its whole start-up.
  const auto full_program = (fs::path(::tarv::test::tarv_exe()).parent_path() / "tarv-full").string();
  auto leader = lead();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "json", "status"}, {"ls", "--space", space.string()},
        {"-o", "json", "--space", space.string(), "cat", "missing.txt"}}) {
    auto quick = run_alone(args);
    auto full = run_tarv(args, env, {}, {}, full_program);
    EXPECT_EQ(quick.status, full.status) << args.back();
    EXPECT_EQ(sorted_lines(quick.out), sorted_lines(full.out)) << args.back();
    EXPECT_EQ(quick.err, full.err) << args.back();
  }
  // The home folder is not needed where TARV_DATA_DIR names the data directory: without HOME
  // the command is still answered here. Where it would be needed, this executable does not
  // look the user up (it cannot safely, linked as it is) but leaves that to the full program.
  Env no_home = env;
  no_home["HOME"] = "";
  auto quick = run_tarv({"-o", "json", "status"}, no_home, {}, {}, alone);
  EXPECT_EQ(quick.status, 0) << quick.err;
  EXPECT_EQ(quick.out, run_alone({"-o", "json", "status"}).out);
  auto handed_over = run_tarv({"-u", "TARV_DATA_DIR", alone.string(), "-o", "json", "status"},
                              {{"HOME", ""}, {"XDG_DATA_HOME", ""}}, {}, {}, "/usr/bin/env");
  EXPECT_EQ(handed_over.status, 1);
  EXPECT_NE(handed_over.err.find("cannot start " + (alone.parent_path() / "tarv-full").string()),
            std::string::npos)
      << handed_over.err;
  auto version = run_alone({"--version"});  // answered by the full program only
  EXPECT_EQ(version.status, 1);
  EXPECT_NE(version.err.find("tarv-full"), std::string::npos) << version.err;
  EXPECT_EQ(leader->finish().status, 0);
}

// What the executable loads at every start: the C and C++ runtimes (and the sanitizers'
// in their build), the log writer and its formatter; nothing of TLS, QUIC, archives,
// Markdown or WebAssembly, which only the full program needs.
TEST(TarvExecutable, LoadsOnlyWhatAFollowerNeeds) {
  auto listed = run_tarv({}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> allowed = {"linux-vdso.so", "ld-linux", "libc.so", "libm.so", "libstdc++.so",
                                            "libgcc_s.so", "libfmt.so", "libspdlog.so", "libasan.so",
                                            "libubsan.so"};
  std::istringstream lines(listed.out);
  std::string line;
  int count = 0;
  for (int guard = 0; guard < 1000 && std::getline(lines, line); ++guard) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    std::string name = line.substr(start, line.find_first_of(" \t", start) - start);
    name = name.substr(name.rfind('/') + 1);
    ++count;
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                            [&](const std::string& a) { return name.rfind(a, 0) == 0; }))
        << name << " is loaded at every start";
  }
  EXPECT_GE(count, 2) << listed.out;  // the listing was read
}

TEST_F(TarvProcesses, TheVersionIsTheProgramVersion) {
  auto r = tarv({"--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tarv 0.94.21\n");
}

// Spaces registered before the leader started, listed by a follower in both forms; a
// registered folder whose configuration is gone shows as "unknown" under its folder name.
TEST_F(TarvProcesses, AFollowerListsTheRegisteredSpaces) {
  const fs::path notes = tmp.path() / "notes", gone = tmp.path() / "gone";
  auto created = tarv({"create", "Notes", "--path", notes.string()});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string prefix = "Space created \u2014 id: ";
  ASSERT_EQ(created.out.rfind(prefix, 0), 0u) << created.out;
  const std::string id = created.out.substr(prefix.size(), created.out.size() - prefix.size() - 1);
  ASSERT_EQ(tarv({"create", "Gone", "--path", gone.string()}).status, 0);
  fs::remove(gone / ".tarv" / "workspace.json");

  auto leader = lead();
  auto text = tarv({"spaces"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "  [" + id + "]  Notes  \u2014  " + notes.string() + "\n" +
                          "  [unknown]  gone  \u2014  " + gone.string() + "\n");
  auto json = tarv({"-o", "json", "spaces"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"SpacesList\":{\"spaces\":[{\"id\":\"" + id + "\",\"name\":\"Notes\",\"path\":\"" +
                          notes.string() + "\",\"mounted\":true},{\"id\":\"unknown\",\"name\":\"gone\",\"path\":\"" +
                          gone.string() + "\",\"mounted\":true}]}}\n");
  EXPECT_EQ(leader->finish().status, 0);
}

// The report's line for `path` with one of its columns (0 bytes, 1 content hash, 2 history)
// replaced; the path itself and the other lines stay.
std::string with_field(const std::string& report, const std::string& path, std::size_t column,
                       const std::string& value) {
  std::string out, line;
  std::istringstream in(report);
  while (std::getline(in, line)) {
    if (!line.starts_with('#') && line.ends_with("  " + path)) {
      std::istringstream words(line);
      std::vector<std::string> w(3);
      words >> w[0] >> w[1] >> w[2];
      w[column] = value;
      line = w[0] + "  " + w[1] + "  " + w[2] + "  " + path;
    }
    out += line + "\n";
  }
  return out;
}

std::string without_line(const std::string& report, const std::string& path) {
  std::string out, line;
  std::istringstream in(report);
  while (std::getline(in, line))
    if (line.starts_with('#') || !line.ends_with("  " + path)) out += line + "\n";
  return out;
}

TEST_F(TarvProcesses, DoctorGradesThisDeviceAgainstAnotherReport) {
  write_file(space / "docs" / "b.md", "bee\n");
  auto leader = lead();
  auto own = tarv({"-o", "md", "--space", space.string(), "doctor"});
  ASSERT_EQ(own.status, 0) << own.err;
  const std::string& report = own.out;
  ASSERT_NE(report.find("  hello.txt\n"), std::string::npos) << report;

  const std::string header = "# tarv doctor \u2014 this device vs other.txt\n\n";
  struct Case {
    std::string name, there, expected;  // expected: the whole output, or a part of it
    bool whole;
  };
  const Case cases[] = {
      {"same", report,
       header + "OK \u2014 the two devices agree on every file, byte for byte and\n     history for history.\n\n", true},
      {"content", with_field(report, "hello.txt", 1, "0123456789abcdef"),
       "DIVERGED \u2014 1 file(s) hold DIFFERENT CONTENT on the two devices.\n", false},
      {"here only", without_line(report, "hello.txt"),
       "MISSING \u2014 1 file(s) exist on only one device.\nUsually just means they have not synced yet.\n\n"
       "  here only:  hello.txt\n",
       false},
      {"there only", report + "       3  0123456789abcdef  <not_in_manifest>         extra.txt\n",
       "  there only: extra.txt\n", false},
      // A name in the other device's report is shown with its control characters escaped.
      {"there only, a hostile name", report + "       3  0123456789abcdef  <not_in_manifest>  \x1b]0;owned\x07\x1b[2Jx.txt\n",
       "  there only: \\x1b]0;owned\\x07\\x1b[2Jx.txt\n", false},
      {"history", with_field(report, "docs/b.md", 2, "77:3"),
       "LATENT \u2014 1 file(s) have identical content but unrelated edit\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp.path() / "other.txt", c.there);
    auto graded = tarv({"-o", "md", "--space", space.string(), "doctor", "--compare", "other.txt"}, tmp.path().string());
    EXPECT_EQ(graded.status, 0) << graded.err;
    if (c.whole) {
      EXPECT_EQ(graded.out, c.expected);
    } else {
      EXPECT_EQ(graded.out.rfind(header, 0), 0u) << graded.out;
      EXPECT_NE(graded.out.find(c.expected), std::string::npos) << graded.out;
      EXPECT_EQ(graded.out.find("OK \u2014"), std::string::npos) << graded.out;
    }
  }
  auto unreadable = tarv({"--space", space.string(), "doctor", "--compare", "missing.txt"}, tmp.path().string());
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.err, logging_line() + "Could not read missing.txt: No such file or directory (os error 2)\n");
  EXPECT_EQ(leader->finish().status, 0);
}

}  // namespace
}  // namespace tarv::test

namespace tarv::test {
namespace {

// A space made while the leader runs is listed by the next `spaces` at once.
TEST_F(TarvProcesses, ASpaceCreatedWhileTheLeaderRunsIsListedAtOnce) {
  auto leader = lead();
  const fs::path notes = tmp.path() / "notes";
  ASSERT_EQ(tarv({"create", "Notes", "--path", notes.string()}).status, 0);
  auto listed = tarv({"spaces"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("]  Notes  \u2014  " + notes.string() + "\n"), std::string::npos) << listed.out;
  EXPECT_EQ(leader->finish().status, 0);
}

// A registry of spaces that cannot be read ends start-up: listing nothing would look like
// every space had been forgotten.
TEST_F(TarvProcesses, AnUnreadableRegistryOfSpacesEndsStartUp) {
  fs::create_directories(data);
  write_file(data / "spaces-registry.json", "{ not json");
  auto listed = tarv({"spaces"});
  EXPECT_EQ(listed.status, 1) << listed.out;
  EXPECT_EQ(listed.out.find("No spaces registered."), std::string::npos) << listed.out;
  EXPECT_NE(listed.err.find("spaces-registry.json"), std::string::npos) << listed.err;
}

// What fails exits non-zero and names what it was about, leader or follower.
TEST_F(TarvProcesses, FailuresExitNonZeroAndNameWhatTheyAreAbout) {
  struct Case {
    std::vector<std::string> args;
    std::string named;  // a text the error must hold
  };
  const std::string family = (tmp.path() / "family notes").string();
  const std::vector<Case> cases = {
      {{"--space", space.string(), "cat", "docs"}, "docs"},
      {{"--space", space.string(), "cat", "missing.txt"}, "missing.txt"},
      {{"--space", family, "ls"}, "family notes"},
      {{"--space", family, "cat", "a.md"}, "family notes"},
  };
  for (bool with_leader : {false, true}) {
    auto leader = with_leader ? lead() : nullptr;
    for (const auto& c : cases) {
      auto r = tarv(c.args);
      EXPECT_EQ(r.status, 1) << c.args[2] << " " << c.args.back() << ": " << r.out;
      EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    }
    if (leader) {
      EXPECT_EQ(leader->finish().status, 0);
    }
  }
}

// `--space` names the space a command works in. The one the daemon serves already is fine
// for every command; another, or one that does not exist, is refused in one line naming both.
TEST_F(TarvProcesses, TheSpacePreambleAcceptsTheServedSpaceAndNamesBothOtherwise) {
  ASSERT_EQ(tarv({"create", "Served", "--path", space.string()}).status, 0);
  const fs::path other = tmp.path() / "other";
  ASSERT_EQ(tarv({"create", "Other", "--path", other.string()}).status, 0);
  auto daemon = std::make_unique<TarvProcess>(std::vector<std::string>{"serve", "--space", "./space"}, env,
                                              tmp.path().string());
  ASSERT_TRUE(daemon->wait_for_output("Tarv daemon running in background. Press Ctrl+C to exit.\n"))
      << daemon->out_so_far() << daemon->err_so_far();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"discover", "--space", "./space"}, {"peers", "--space", space.string()},
        {"--space", "./space", "ls"}}) {
    auto r = tarv(args, tmp.path().string());
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  const fs::path missing = tmp.path() / "missing";
  for (const fs::path& named : {other, missing}) {
    auto r = tarv({"discover", "--space", named.string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find(named.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(space.string()), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "the logging line and one more: " << r.err;
  }
  auto stopped = tarv({"stop", "--space", "./space"}, tmp.path().string());
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("Sync stopped."), std::string::npos) << stopped.out;
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->finish().status, 0);
}

// A peer command that matches nothing says so and fails, rather than answering as if done.
TEST_F(TarvProcesses, PeerCommandsThatMatchNothingSaySo) {
  auto daemon = serve();
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::string id(64, 'a');
  for (const Case& c : std::vector<Case>{{{"revoke", id}, "No trusted peer " + id},
                                         {{"revoke", "aaaa"}, "No trusted peer aaaa"},
                                         {{"disconnect", id}, "No connected peer " + id}}) {
    auto r = tarv(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << ": " << r.out;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->finish().status, 0);
}

}  // namespace
}  // namespace tarv::test
