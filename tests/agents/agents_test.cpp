/*
 * Exercises the installing, removing and listing of Tarv's instructions for AI agents by running
 * the real functions on files in a temporary folder. Most tests build a Machine, whose Places tell
 * the code where home, configuration, project and extensions lie, so the real home folder stays
 * out of play. Its run() sends an AgentCommand through run_agent_command and returns the printed
 * text, while some tests call install_agent and remove_agent directly. Results are compared with
 * literal strings or golden files, and then the files on disk are read back. Within a test the
 * steps share one Machine, so later expectations often depend on folders left by earlier steps.
 */
#include "test_support/build_paths.h"
#include "agents/agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "agents/skill.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"

namespace tarv::agents {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Points into the source tree rather than the build folder, so a golden file rewritten by
// expect_golden lands where it is kept with the code.
fs::path golden_path(const std::string& name) { return ::tarv::test::source_dir() / "tests" / "agents" / "golden" / name; }

// Compares text with a golden file byte for byte. With TARV_UPDATE_GOLDEN set, to whatever value,
// the file is first overwritten with the actual text, so the comparison then passes for any output
// and only the changed golden file shows what is different.
void expect_golden(const std::string& name, const std::string& actual) {
  if (std::getenv("TARV_UPDATE_GOLDEN")) write_file(golden_path(name), actual);
  EXPECT_EQ(actual, read_file(golden_path(name))) << name;
}

// A machine of its own: home, configuration folder, project and extensions folder in one
// temporary folder.
struct Machine {
  TempDir dir;
  Places places;
  Machine() {
    places.home = dir.path() / "home";
    places.config = dir.path() / "config";
    places.current_dir = dir.path() / "project";
    places.extensions_dir = dir.path() / "extensions";
    // A fixed path that does not depend on the temporary folder, so text that contains it can be
    // the same on every run and be compared with a golden file.
    places.executable = "/opt/tarv/bin/tarv";
    // The extensions folder is left out on purpose of this list: a new Machine has no extensions
    // until a test writes one. No agent's own folder is made either, so nothing is detected at
    // first.
    fs::create_directories(*places.home);
    fs::create_directories(*places.config);
    fs::create_directories(*places.current_dir);
  }
  // These accessors dereference optional places, so they must not be called after a test has reset
  // the matching place.
  const fs::path& home() const { return *places.home; }
  const fs::path& config() const { return *places.config; }
  const fs::path& project() const { return *places.current_dir; }
  // Only computes the path. Neither the file nor its "Claude" folder exists until a test or an
  // install creates it, and that folder is also what makes Claude Desktop count as detected.
  fs::path desktop_config() const { return config() / "Claude" / "claude_desktop_config.json"; }

  // Runs one command and returns what it printed. A caller that expects a refusal passes status
  // and checks it itself; without status a refused command fails the test here, with the error as
  // message. The output is returned in both cases, so a test can also check that a refusal printed
  // nothing.
  std::string run(AgentCommand command, bool json, Status* status = nullptr) {
    std::ostringstream out;
    auto result = run_agent_command(command, json, out, places);
    if (status) *status = result;
    else EXPECT_TRUE(result) << result.error();
    return out.str();
  }
};

// Without a target the command is meant for the detected agents; with global left false it works
// on the project folder.
AgentCommand install(std::optional<std::string> target, bool global = false) {
  return {AgentCommand::Action::Install, std::move(target), global, std::nullopt};
}
AgentCommand remove(std::optional<std::string> target, bool global = false) {
  return {AgentCommand::Action::Remove, std::move(target), global, std::nullopt};
}

// Installs each agent in the scopes it supports on one shared machine, where none of the target
// files exists beforehand, so the result is purely what Tarv writes.
TEST(AgentInstall, EveryAgentWritesItsGoldenFile) {
  Machine m;
  // One installed extension, so the texts are produced with a list of extensions that is not
  // empty.
  write_file(m.places.extensions_dir / "tarv--sheets" / "SKILL.md", "---\ndescription: s\n---\n");
  struct Case {
    const char* id;
    bool global;
    fs::path target;
    const char* golden;
  };
  // Both scopes of one agent share a golden file, as do Copilot, OpenCode and Gemini, so the text
  // must depend neither on the scope nor on which of those three it is for. OpenCode's global file
  // lies under the home folder's .config, not under places.config, which is a different folder
  // here.
  const Case cases[] = {
      {"claude", false, m.project() / ".claude/skills/tarv/SKILL.md", "claude_SKILL.md"},
      {"claude", true, m.home() / ".claude/skills/tarv/SKILL.md", "claude_SKILL.md"},
      {"cursor", false, m.project() / ".cursor/rules/tarv.mdc", "cursor_tarv.mdc"},
      {"copilot", false, m.project() / ".github/copilot-instructions.md", "block_only.md"},
      {"opencode", false, m.project() / "AGENTS.md", "block_only.md"},
      {"opencode", true, m.home() / ".config/opencode/AGENTS.md", "block_only.md"},
      {"gemini", false, m.project() / "GEMINI.md", "block_only.md"},
      {"gemini", true, m.home() / ".gemini/GEMINI.md", "block_only.md"},
      {"claude-desktop", true, m.desktop_config(), "claude_desktop_new.json"},
  };
  for (const auto& c : cases) {
    auto out = m.run(install(c.id, c.global), false);
    // The printed line names the exact target path, so this also checks that the command reports
    // the place it wrote to.
    EXPECT_EQ(out, std::string("  ") + c.id + " \u2014 installed: " + c.target.string() + "\n");
    expect_golden(c.golden, read_file(c.target));
  }
}

// A scope the agent lacks, or an unknown id, ends the whole command with an error instead of a
// printed line. This differs from a run without a target, where an agent's refusal is printed as
// "skipped" and the command still succeeds.
TEST(AgentInstall, ScopeAndNameRefusals) {
  Machine m;
  struct Case {
    AgentCommand command;
    const char* error;
  };
  // Ids are matched with their case: "Claude" is unknown although "claude" is the first in the
  // list. Removing checks the id just as installing does.
  const Case cases[] = {
      {install("claude-desktop"), "Claude Desktop is configured globally via its MCP config \u2014 use --global"},
      {install("cursor", true),
       "Cursor does not support a global Tarv skill (its global rules are managed in the app itself) \u2014 install "
       "per project instead"},
      {install("copilot", true),
       "GitHub Copilot does not support a global Tarv skill (its global rules are managed in the app itself) \u2014 "
       "install per project instead"},
      {install("Claude"), "Unknown agent 'Claude'. Known agents: claude, claude-desktop, cursor, copilot, opencode, gemini"},
      {remove("gpt"), "Unknown agent 'gpt'. Known agents: claude, claude-desktop, cursor, copilot, opencode, gemini"},
  };
  for (const auto& c : cases) {
    Status status;
    // Nothing may reach the output when the command is refused; the message travels only in the
    // status.
    EXPECT_EQ(m.run(c.command, false, &status), "");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
  }
  // Without a home folder nothing has a global target, Claude Desktop included.
  m.places.home.reset();
  // places.config is still set at this point, so it is the missing home alone that takes away
  // Claude Desktop's target, even though its file lies under the configuration folder.
  EXPECT_EQ(global_target_path(m.places, AgentKind::ClaudeDesktop), std::nullopt);
  // The third argument is true for the project and false for the global scope, the reverse of the
  // global flag in AgentCommand. Gemini does have a global file when a home is known, so the
  // refusal here comes from the missing home.
  auto refused = install_agent(m.places, AgentKind::Gemini, false /*global*/, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Gemini CLI does not support a global Tarv skill (its global rules are managed in the app itself) \u2014 "
            "install per project instead");
  // With neither home nor project left, the project scope fails with a message of its own rather
  // than the one about global support.
  m.places.current_dir.reset();
  auto no_project = install_agent(m.places, AgentKind::Gemini, true, std::nullopt);
  ASSERT_FALSE(no_project);
  EXPECT_EQ(no_project.error(), "Cannot determine project directory");
}

// Install into, and remove from, a shared instruction file in every arrangement of its
// markers.
TEST(AgentInstall, MarkedBlockMerges) {
  Machine m;
  // The managed block runs from the begin marker to the end marker and has no newline after it.
  // The tests add one where the block is written at the end of the file, and leave it out where it
  // replaces an old block in place.
  const std::string b = managed_block(m.places, AgentKind::OpenCode);
  const std::string block = b + "\n";
  const std::string begin(TARV_SKILL_BEGIN_MARKER), end(TARV_SKILL_END_MARKER);
  struct Case {
    const char* what;
    std::optional<std::string> before;  // none: no file
    std::string installed;
    std::optional<std::string> removed;  // none: the file is deleted
    bool stable = true;                  // a second install gives the same text
  };
  // User text gets its trailing newlines cut to one blank line before the block: "Keep me.\n\n\n"
  // becomes "Keep me.\n\n" plus block. An existing block is replaced where it stands, adding no
  // newline: begin + "old" + end becomes exactly b. A lone begin marker is not a block, so a new
  // one is appended; removal then cuts from that first marker to the new end marker and leaves
  // "x\n". When the text left after removal is empty the file goes too, otherwise it ends in one
  // newline.
  const Case cases[] = {
      {"missing file", std::nullopt, block, std::nullopt},
      {"white space only", " \n\t\n", block, std::nullopt},
      {"user text", "# Mine\n\nKeep me.\n\n\n", "# Mine\n\nKeep me.\n\n" + block, "# Mine\n\nKeep me.\n"},
      {"block between texts", "top\n" + begin + "\nold\n" + end + "\nbottom", "top\n" + b + "\nbottom",
       "top\n\nbottom\n"},
      {"stale block only", begin + "old" + end, b, std::nullopt},
      {"end marker before begin", "a " + end + " b " + begin + " c\n", "a " + end + " b " + begin + " c\n\n" + block,
       "a " + end + " b " + begin + " c\n\n" + block, false},
      {"begin marker alone", "x\n" + begin + "\n", "x\n" + begin + "\n\n" + block, "x\n", false},
      {"text after block only", begin + end + "\n\ntail", b + "\n\ntail", "tail\n"},
  };
  for (const auto& c : cases) {
    // All cases use the same file, so it is deleted first; otherwise "missing file" and the others
    // would start from the previous case's result.
    auto file = m.project() / "AGENTS.md";
    fs::remove(file);
    if (c.before) write_file(file, *c.before);
    auto installed = install_agent(m.places, AgentKind::OpenCode, true, std::nullopt);
    ASSERT_TRUE(installed) << c.what << ": " << installed.error();
    EXPECT_EQ(read_file(file), c.installed) << c.what;
    // Installing twice must not add a second block or more blank lines. The cases with stray
    // markers are left out, since their extra marker may pair differently once a full block
    // follows it.
    if (c.stable) {
      ASSERT_TRUE(install_agent(m.places, AgentKind::OpenCode, true, std::nullopt));
      EXPECT_EQ(read_file(file), c.installed) << c.what << " (installed twice)";
    }
    // For stable cases this removes after two installs, so one removal must be enough to undo
    // both.
    ASSERT_TRUE(remove_agent(m.places, AgentKind::OpenCode, true, std::nullopt)) << c.what;
    if (c.removed)
      EXPECT_EQ(read_file(file), *c.removed) << c.what;
    else
      EXPECT_FALSE(fs::exists(file)) << c.what;
  }
}

TEST(AgentInstall, DesktopConfigMergeKeepsOtherServers) {
  Machine m;
  // The keys are not in alphabetical order and the values include null, a fraction and nested
  // lists, so the golden file shows how everything around the "tarv" entry comes through parsing
  // and writing. The old "tarv" entry checks that an install replaces what is there.
  write_file(m.desktop_config(), R"({
  "zeta": {"b": 1, "a": [ {"y": true, "x": null} ]},
  "mcpServers": {
    "other": {"command": "/usr/bin/other", "args": ["--flag"], "env": {"K": "v"}},
    "tarv": {"command": "old-tarv", "args": []}
  },
  "alpha": 1.5
})");
  ASSERT_TRUE(m.run(install("claude-desktop", true), false).find("installed") != std::string::npos);
  expect_golden("claude_desktop_merged.json", read_file(m.desktop_config()));

  EXPECT_EQ(m.run(remove("claude-desktop", true), false), "  claude-desktop \u2014 removed\n");
  // Removal takes out an entry, not the file: the configuration must still exist and match its
  // golden text, unlike an instruction file that held nothing but the block.
  expect_golden("claude_desktop_removed.json", read_file(m.desktop_config()));
  // Removing again leaves the file as it is.
  m.run(remove("claude-desktop", true), false);
  expect_golden("claude_desktop_removed.json", read_file(m.desktop_config()));
}

// An existing file that cannot be read, or is not what it must be, is refused and kept.
TEST(AgentInstall, RefusesWhatItCannotRead) {
  Machine m;
  const auto agents_md = m.project() / "AGENTS.md";
  struct Case {
    const char* what;
    AgentCommand command;
    fs::path file;
    std::string content;
    std::string error;
  };
  // Each error is only the start of the message, because the JSON parser's own wording follows "is
  // not valid JSON: ". A bad byte in the configuration is reported as invalid JSON, but in an
  // instruction file as a failed read. In "\xC3\x28" the byte C3 opens a two-byte character that
  // needs a second byte from 80 to BF, and 28 is outside that range.
  const Case cases[] = {
      {"config is not JSON", install("claude-desktop", true), m.desktop_config(), "{\"mcpServers\": {",
       m.desktop_config().string() + " is not valid JSON: "},
      {"config holds invalid UTF-8", install("claude-desktop", true), m.desktop_config(), "{\"a\": \"\xFF\"}",
       m.desktop_config().string() + " is not valid JSON: "},
      {"config is an array", install("claude-desktop", true), m.desktop_config(), "[1, 2]",
       m.desktop_config().string() + " is not a JSON object"},
      {"servers not an object", install("claude-desktop", true), m.desktop_config(), R"({"mcpServers": []})",
       "mcpServers in " + m.desktop_config().string() + " is not an object"},
      {"remove from config that is not JSON", remove("claude-desktop", true), m.desktop_config(), "{,",
       m.desktop_config().string() + " is not valid JSON: "},
      {"instructions not UTF-8", install("opencode"), agents_md, "mine \xC3\x28\n",
       "Failed to read " + agents_md.string() + ": stream did not contain valid UTF-8"},
      {"remove from instructions not UTF-8", remove("opencode"), agents_md, "mine \xC3\x28\n",
       "Failed to read " + agents_md.string() + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Several cases write to the same path, so the file of the previous case is cleared first.
    fs::remove_all(c.file);
    write_file(c.file, c.content);
    Status status;
    m.run(c.command, false, &status);
    ASSERT_FALSE(status) << c.what;
    EXPECT_TRUE(status.error().starts_with(c.error)) << c.what << ": " << status.error();
    // The important half of the check: a refusal must come before anything is written, or the
    // user's own settings would be lost.
    EXPECT_EQ(read_file(c.file), c.content) << c.what << ": the file must be left as it was";
  }

  // A folder where the configuration should be: unreadable, refused, still a folder.
  fs::remove_all(m.desktop_config());
  // Reading a folder fails with error 21 on Linux, and the message must carry that cause. The
  // folder made here also stays for the last part of the test.
  fs::create_directories(m.desktop_config());
  Status status;
  m.run(install("claude-desktop", true), false, &status);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Failed to read " + m.desktop_config().string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(m.desktop_config()));

  // Without --target the refusal is reported and the next agent still gets its file.
  fs::create_directories(m.home() / ".gemini");
  // OpenCode is detected by its folder under places.config here, while the listing test detects it
  // by the folder its global install makes under the home folder.
  fs::create_directories(m.config() / "opencode");
  write_file(agents_md, "\xFF");
  // Claude Desktop takes part because its "Claude" folder is left over from the step above. It is
  // skipped for the project scope before its configuration matters. run() gets no status here, so
  // it also checks that skipped agents do not make the command fail.
  auto out = m.run(install(std::nullopt), false);
  EXPECT_EQ(out, "  claude-desktop \u2014 skipped: Claude Desktop is configured globally via its MCP config \u2014 use "
                 "--global\n  opencode \u2014 skipped: Failed to read " + agents_md.string() +
                     ": stream did not contain valid UTF-8\n  gemini \u2014 installed: " +
                     (m.project() / "GEMINI.md").string() + "\n");
  EXPECT_EQ(read_file(agents_md), "\xFF");
}

// A configuration its owner may not read, checked as an unprivileged user.
TEST(AgentInstall, RefusesConfigWithoutReadPermission) {
  Machine m;
  const std::string content = R"({"mcpServers": {"other": {"command": "x"}}})";
  write_file(m.desktop_config(), content);
  // The callback reports through its return value: 1 means the install was accepted, 2 that the
  // message was wrong, 3 that the content changed, and 0 that all is well. Mode 0200 lets the
  // owner write but not read, so an install that ignored the failed read could still replace the
  // file; 0600 is set again to read the content back.
  int code = test::run_unprivileged(
      [&]() {
        ::chmod(m.desktop_config().c_str(), 0200);
        auto installed = install_agent(m.places, AgentKind::ClaudeDesktop, false, std::nullopt);
        if (installed) return 1;
        if (installed.error() != "Failed to read " + m.desktop_config().string() + ": Permission denied (os error 13)")
          return 2;
        ::chmod(m.desktop_config().c_str(), 0600);
        return read_file(m.desktop_config()) == content ? 0 : 3;
      },
      m.dir.path());
  // Skipping is kept apart from failing: this value says that the check never ran, not that it
  // went wrong.
  if (code == test::kCannotDropPrivileges) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(code, 0);
}

// Removal may delete the "tarv" folder that an install made for the skill, but no folder above it
// and none that holds other files.
TEST(AgentRemove, ClaudeSkillAndItsFolder) {
  Machine m;
  ASSERT_TRUE(install_agent(m.places, AgentKind::Claude, true, std::nullopt));
  ASSERT_TRUE(install_agent(m.places, AgentKind::Cursor, true, std::nullopt));
  EXPECT_EQ(m.run(remove("claude"), false), "  claude \u2014 removed\n");
  EXPECT_FALSE(fs::exists(m.project() / ".claude/skills/tarv"));
  EXPECT_TRUE(fs::is_directory(m.project() / ".claude/skills"));
  // Cursor's folder is "rules", not "tarv": it stays.
  EXPECT_EQ(m.run(remove("cursor"), false), "  cursor \u2014 removed\n");
  EXPECT_FALSE(fs::exists(m.project() / ".cursor/rules/tarv.mdc"));
  EXPECT_TRUE(fs::is_directory(m.project() / ".cursor/rules"));
  // A "tarv" folder that holds something else stays too.
  ASSERT_TRUE(install_agent(m.places, AgentKind::Claude, true, std::nullopt));
  // The user's file is added after the install, so the skill file goes while the folder, no longer
  // empty, must survive with its content.
  write_file(m.project() / ".claude/skills/tarv/notes.txt", "mine");
  ASSERT_TRUE(remove_agent(m.places, AgentKind::Claude, true, std::nullopt));
  EXPECT_EQ(read_file(m.project() / ".claude/skills/tarv/notes.txt"), "mine");
  // Nothing there: still "removed".
  EXPECT_EQ(m.run(remove("gemini"), false), "  gemini \u2014 removed\n");
}

// On a bare machine a command without a target has nothing to act on, yet still succeeds in every
// form tried here.
TEST(AgentList, NothingDetected) {
  Machine m;
  EXPECT_EQ(m.run({AgentCommand::Action::List, {}, false, {}}, false), "No known AI agents detected on this machine.\n");
  // The temporary folder shows as <root> in the golden file.
  auto listed = m.run({AgentCommand::Action::List, {}, false, {}}, true);
  // Searches from the start after each replacement. This ends because "<root>" does not contain
  // the temporary path, so every pass leaves one occurrence fewer.
  for (auto at = listed.find(m.dir.path().string()); at != std::string::npos; at = listed.find(m.dir.path().string()))
    listed.replace(at, m.dir.path().string().size(), "<root>");
  expect_golden("list_none.json", listed);
  EXPECT_EQ(m.run(install(std::nullopt), false), "No agents detected \u2014 specify one explicitly with --target <agent>.\n");
  // The JSON flag makes no difference here: the same plain sentence is printed. Removal does
  // differ, printing nothing as text and a status object as JSON.
  EXPECT_EQ(m.run(install(std::nullopt), true), "No agents detected \u2014 specify one explicitly with --target <agent>.\n");
  EXPECT_EQ(m.run(remove(std::nullopt), false), "");
  EXPECT_EQ(m.run(remove(std::nullopt), true), "{\"status\":\"ok\"}\n");
}

// Being detected and having the skill installed are separate facts: Cursor has its folder but no
// skill. A plain file named .gemini does not count as Gemini's folder.
TEST(AgentList, DetectedAndInstalled) {
  Machine m;
  fs::create_directories(m.home() / ".claude");
  fs::create_directories(m.config() / "Claude");
  fs::create_directories(m.home() / ".cursor");
  write_file(m.home() / ".gemini", "a file is not a folder");
  ASSERT_TRUE(install_agent(m.places, AgentKind::Claude, false, std::nullopt));
  ASSERT_TRUE(install_agent(m.places, AgentKind::ClaudeDesktop, false, std::nullopt));
  // The global install makes the folder that detects OpenCode.
  ASSERT_TRUE(install_agent(m.places, AgentKind::OpenCode, false, std::nullopt));
  auto text = m.run({AgentCommand::Action::List, {}, false, {}}, false);
  // The id is padded to 10 characters, the name to 16 and the state to 12, each followed by a
  // space. An id that is too long is not cut: "claude-desktop" has 14 characters and pushes the
  // rest of its row 4 places to the right.
  EXPECT_EQ(text,
            "  claude     Claude Code      detected     skill installed\n"
            "  claude-desktop Claude Desktop   detected     skill installed\n"
            "  cursor     Cursor           detected     skill not installed\n"
            "  copilot    GitHub Copilot   not found    skill not installed\n"
            "  opencode   OpenCode         detected     skill installed\n"
            "  gemini     Gemini CLI       not found    skill not installed\n");
  auto json = m.run({AgentCommand::Action::List, {}, false, {}}, true);
  auto parsed = json::parse_strict(json);
  ASSERT_TRUE(parsed);
  // The listing has an entry for each known agent, detected or not, so the indexes used below
  // follow the fixed order of agents.
  ASSERT_EQ(parsed->size(), 6U);
  // dump() gives the keys in the order they were printed, with "id" first, so this pins the order
  // as well as the values.
  EXPECT_EQ((*parsed)[1].dump(), R"({"id":"claude-desktop","name":"Claude Desktop","installed":true,"skill_installed":true,"global_target":")" +
                                     m.desktop_config().string() + "\"}");
  // Cursor has no global scope, which shows as an explicit null rather than a path.
  EXPECT_EQ((*parsed)[2]["global_target"], nullptr);

  // Without --target the detected agents are installed in order; JSON keys sorted.
  auto installed = m.run(install(std::nullopt), true);
  // Claude Desktop is in the list with a "reason" in place of a "path", since it was detected but
  // has no project scope. Copilot and Gemini were not detected and do not appear at all.
  EXPECT_EQ(installed, "[\n  {\n    \"agent\": \"claude\",\n    \"path\": \"" +
                           (m.project() / ".claude/skills/tarv/SKILL.md").string() +
                           "\",\n    \"status\": \"installed\"\n  },\n  {\n    \"agent\": \"claude-desktop\",\n"
                           "    \"reason\": \"Claude Desktop is configured globally via its MCP config \u2014 use "
                           "--global\",\n    \"status\": \"skipped\"\n  },\n  {\n    \"agent\": \"cursor\",\n"
                           "    \"path\": \"" +
                           (m.project() / ".cursor/rules/tarv.mdc").string() +
                           "\",\n    \"status\": \"installed\"\n  },\n  {\n    \"agent\": \"opencode\",\n    \"path\": \"" +
                           (m.project() / "AGENTS.md").string() + "\",\n    \"status\": \"installed\"\n  }\n]\n");
}

// Covers the install into a given space folder, which takes its target from the argument and not
// from places.current_dir.
TEST(AgentInstall, ProjectFilesOfDetectedAgents) {
  Machine m;
  for (auto folder : {m.home() / ".claude", m.config() / "Claude", m.config() / "github-copilot", m.home() / ".gemini"})
    fs::create_directories(folder);
  auto space = m.dir.path() / "space";
  fs::create_directories(space);
  auto results = install_for_detected_agents(m.places, space);
  // Agents without a project scope are left out of the results, not reported as errors. Copilot is
  // detected by its configuration folder but also needs a .github folder in the space, which the
  // install must not create by itself.
  ASSERT_EQ(results.size(), 2U);  // no Claude Desktop; no Copilot without .github
  EXPECT_EQ(results[0].first, "claude");
  EXPECT_EQ(results[1].first, "gemini");
  EXPECT_TRUE(fs::exists(space / ".claude/skills/tarv/SKILL.md"));
  EXPECT_TRUE(fs::exists(space / "GEMINI.md"));
  EXPECT_FALSE(fs::exists(space / ".github"));
  EXPECT_FALSE(fs::exists(m.desktop_config()));

  fs::create_directories(space / ".github");
  results = install_for_detected_agents(m.places, space);
  // Agents that already have their file are reported again on a second run. Copilot comes between
  // Claude and Gemini because results follow the fixed order of agents, not the order of
  // installing.
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[1].first, "copilot");
  EXPECT_TRUE(fs::exists(space / ".github/copilot-instructions.md"));
}

TEST(AgentPlaces, FromEnvironment) {
  TempDir dir;
  ::setenv("HOME", (dir.path() / "h").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "c").c_str(), 1);
  ::setenv("TARV_DATA_DIR", (dir.path() / "d").c_str(), 1);
  // None of the three folders has been created, so the values are taken from the environment
  // without asking whether they exist.
  auto places = Places::from_environment();
  EXPECT_EQ(places.home, dir.path() / "h");
  EXPECT_EQ(places.config, dir.path() / "c");
  EXPECT_EQ(places.extensions_dir, dir.path() / "d" / "extensions");
  EXPECT_TRUE(fs::path(places.executable).is_absolute());
  // A relative XDG_CONFIG_HOME is not used: the home folder's .config is.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  EXPECT_EQ(Places::from_environment().config, dir.path() / "h" / ".config");
}

}  // namespace
}  // namespace tarv::agents
