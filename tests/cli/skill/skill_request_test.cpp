// `--skill` and `tarv agent`, in process and as the real executable.
#include "cli/skill.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agents/skill.h"
#include "cli/tarv_process.h"
#include "test_support/temp_dir.h"

namespace tarv::cli::skill {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs the scan on bare argument lists, without answering the request.
TEST(SkillRequest, Prescan) {
  struct Case {
    std::vector<std::string> args;
    // None asks for the index; an empty string is a topic of its own, as the last case shows.
    std::optional<std::string> topic;
    Mode mode;
  };
  // The topic may stand before or after `--skill`, and the first plain word wins: "ls", "cat"
  // gives "ls". Options known to take a value swallow the next word, so "./s" after `--space` is
  // no topic, while the unknown `--bogus` swallows nothing and leaves "status" as the topic. An
  // output format other than json or md leaves the mode at None.
  const Case cases[] = {
      {{"--skill"}, std::nullopt, Mode::None},
      {{"--skill", "--output", "json"}, std::nullopt, Mode::Json},
      {{"--skill", "-o", "yaml"}, std::nullopt, Mode::None},
      {{"--output=md", "--skill"}, std::nullopt, Mode::Md},
      {{"--output=json", "--skill", "-o", "md"}, std::nullopt, Mode::Md},  // the later option wins
      {{"-o", "json", "--skill", "-o"}, std::nullopt, Mode::Json},          // no value: the scan ends
      {{"text", "--skill"}, "text", Mode::None},
      {{"--skill", "text"}, "text", Mode::None},
      {{"--space", "./s", "--skill", "ls"}, "ls", Mode::None},
      {{"-s", "x", "--relay-url", "y", "--skill", "ls"}, "ls", Mode::None},
      {{"--skill", "ls", "--output", "json"}, "ls", Mode::Json},
      {{"--skill", "ls", "cat"}, "ls", Mode::None},
      {{"--skill", "--space"}, std::nullopt, Mode::None},
      {{"--skill", "--bogus", "status"}, "status", Mode::None},
      {{"--space=x", "--skill", "status"}, "status", Mode::None},
      {{"--skill", ""}, "", Mode::None},
  };
  for (const auto& c : cases) {
    auto got = prescan_skill_request(c.args);
    EXPECT_EQ(got.topic, c.topic) << testing::PrintToString(c.args);
    EXPECT_EQ(got.mode, c.mode) << testing::PrintToString(c.args);
  }
}

// Gives each test a data directory of its own with two extensions, and answers requests in
// process. "plain" has no front matter and "fancy" has a description, which covers both forms of
// the JSON description field.
class SkillAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TARV_DATA_DIR", data.c_str(), 1);
    write_file(ext / "plain" / "SKILL.md", "# Plain\n");
    // The lower-case file name must be found as well as SKILL.md.
    write_file(ext / "fancy" / "skill.md", "---\ndescription: \"Fancy things\"\n---\n# Fancy\n");
  }
  // Every request made through here must return 0 and leave the error stream empty, including
  // those for an extension that does not exist.
  std::string answer(std::vector<std::string> args) {
    std::ostringstream out, err;
    EXPECT_EQ(answer_skill_request(args, out, err), 0);
    EXPECT_EQ(err.str(), "");
    return out.str();
  }
  TempDir tmp;
  // Members are initialised in the order they are declared, so `tmp`, `data` and `ext` must keep
  // this order.
  fs::path data = tmp.path() / "data";
  fs::path ext = data / "extensions";
};

TEST_F(SkillAnswers, Texts) {
  EXPECT_EQ(answer({"--skill"}), tarv::agents::skill::skill_index_markdown(ext) + "\n");
  // An unsupported format falls back to the plain text answer instead of failing.
  EXPECT_EQ(answer({"--skill", "-o", "yaml"}), tarv::agents::skill::skill_index_markdown(ext) + "\n");

  auto text = answer({"text", "--skill"});
  EXPECT_TRUE(text.starts_with("# Skill: tarv text\n\nWork with text and Markdown files through Tarv.\n")) << text;
  EXPECT_TRUE(text.ends_with("- Combine with `--output json` for machine-readable responses.\n\n")) << text;
  EXPECT_EQ(answer({"--skill", "text"}), text);  // the built-in skill, not the subcommand's help
  EXPECT_TRUE(answer({"vg", "--skill"}).starts_with("# Skill: tarv vg\n"));
  EXPECT_TRUE(answer({"htmlviewer", "--skill"}).starts_with("# Skill: tarv htmlviewer\n"));
  EXPECT_TRUE(answer({"folderbrowser", "--skill"}).starts_with("# Skill: tarv folderbrowser\n"));

  // A subcommand without a built-in skill gets its usage text inside a code fence, with a heading
  // before it and a hint after it.
  auto ls = answer({"--space", "./s", "--skill", "ls"});
  EXPECT_TRUE(ls.starts_with("# Skill: tarv ls\n\n")) << ls;
  EXPECT_NE(ls.find("\n\n```\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("Usage: tarv ls"), std::string::npos) << ls;
  EXPECT_TRUE(ls.ends_with("\n```\n\nAdd `--output json` for machine-readable responses. Run `tarv --skill` for the full "
                           "command index.\n\n"))
      << ls;
  EXPECT_EQ(answer({"--skill", "ls", "cat"}), ls);
  EXPECT_TRUE(answer({"--skill", "--bogus", "status"}).starts_with("# Skill: tarv status\n"));
  auto ls_json = nlohmann::json::parse(answer({"--skill", "ls", "--output", "json"}));
  EXPECT_EQ(ls_json["command"], "ls");
  // Printing adds one newline that the JSON field does not hold, hence the "\n" put back before
  // comparing.
  EXPECT_EQ(ls_json["skill_markdown"].get<std::string>() + "\n", ls);

  // The file's own newline plus the one added by printing give the two at the end.
  EXPECT_EQ(answer({"--skill", "plain"}), "# Plain\n\n");
  // A missing skill is answered on standard output; the JSON form below is a compact single line,
  // unlike the indented answer for a skill that is found.
  EXPECT_EQ(answer({"--skill", "nosuchthing"}), "No SKILL.md found for extension 'nosuchthing'.\n");
  EXPECT_EQ(answer({"--skill", "../plain", "-o", "json"}), "{\"error\":\"No SKILL.md found for extension '../plain'\"}\n");
  EXPECT_EQ(answer({"--skill", "plain", "-o", "json"}),
            "{\n  \"command\": \"plain\",\n  \"description\": null,\n  \"skill_markdown\": \"# Plain\\n\"\n}\n");
  // The description comes from the front matter, without its quotation marks.
  EXPECT_EQ(nlohmann::json::parse(answer({"fancy", "--skill", "-o", "json"}))["description"], "Fancy things");
}

TEST_F(SkillAnswers, JsonIndex) {
  auto out = answer({"--skill", "--output", "json"});
  auto index = nlohmann::json::parse(out);
  // nlohmann's default object sorts its keys, so parsing and dumping again gives the same bytes
  // only if the answer was already sorted and indented by two.
  EXPECT_EQ(out, index.dump(2) + "\n");  // pretty, keys in byte order
  EXPECT_EQ(index["command"], "tarv");
  EXPECT_EQ(index["core_apps"], nlohmann::json::array({"text", "vg", "htmlviewer", "folderbrowser"}));
  EXPECT_EQ(index["description"], "Tarv CLI index skill: base usage, core apps, and currently installed extensions.");
  EXPECT_EQ(index["instructions"], "Run `tarv <command> --skill` or `tarv <extension> --skill` to load details on demand.");
  EXPECT_EQ(index["skill_markdown"], tarv::agents::skill::skill_index_markdown(ext));
  // The version is written out here, so this line has to change together with the version the
  // program reports.
  EXPECT_EQ(index["version"], "0.94.21");
  // Extensions are listed by id, "fancy" before "plain", although the fixture creates them the
  // other way round.
  EXPECT_EQ(index["extensions"].dump(),
            R"([{"description":"Fancy things","id":"fancy","load_with":"tarv fancy --skill"},)"
            R"({"description":null,"id":"plain","load_with":"tarv plain --skill"}])");
}

// `tarv agent` as a process under its own HOME and XDG_CONFIG_HOME: it writes the agents'
// files and nothing of the data directory.
TEST(AgentProcess, InstallListRemove) {
  TempDir tmp;
  auto home = tmp.path() / "home", config = tmp.path() / "config", project = tmp.path() / "project";
  // This is the one agent folder made under HOME, and the install without a target below reports
  // gemini alone.
  fs::create_directories(home / ".gemini");
  fs::create_directories(project);
  write_file(project / "GEMINI.md", "# My notes\n");
  // These entries replace inherited ones of the same name, so a TARV_DATA_DIR set earlier in this
  // process by the fixture above does not reach the child.
  const test::Env env = {{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"TARV_DATA_DIR", (tmp.path() / "data").string()}};

  // The empty braces stand for no standard input; the last argument is the child's working
  // directory, where the project's GEMINI.md lies.
  auto installed = test::run_tarv({"agent", "install"}, env, {}, project.string());
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "  gemini \u2014 installed: " + (project / "GEMINI.md").string() + "\n");
  auto text = read_file(project / "GEMINI.md");
  // The user's notes stay at the top, and the marked block follows after one blank line.
  EXPECT_TRUE(text.starts_with("# My notes\n\n<!-- BEGIN TARV SKILL -->\n# Tarv (`tarv`)")) << text;

  auto global = test::run_tarv({"agent", "install", "--global", "--target", "claude-desktop", "-o", "json"}, env, {},
                               project.string());
  EXPECT_EQ(global.status, 0) << global.err;
  auto config_file = config / "Claude" / "claude_desktop_config.json";
  auto written = nlohmann::json::parse(read_file(config_file));
  EXPECT_EQ(written["mcpServers"]["tarv"]["args"], nlohmann::json::array({"mcp"}));
  // The written command must be an absolute path, so it does not depend on the working directory
  // or PATH of whoever starts it.
  EXPECT_TRUE(fs::path(written["mcpServers"]["tarv"]["command"].get<std::string>()).is_absolute());

  auto listed = test::run_tarv({"agent", "list", "--output", "json"}, env, {}, project.string());
  auto rows = nlohmann::json::parse(listed.out);
  // Stops the test on a wrong count, so that the fixed indexes below stay in range. In the order
  // of the known-agents message further down, 1 is claude-desktop and 5 is gemini.
  ASSERT_EQ(rows.size(), 6U);
  EXPECT_EQ(rows[1]["skill_installed"], true);
  EXPECT_EQ(rows[5]["installed"], true);

  // Agent names are matched by case: "Claude" is refused although "claude" is known.
  auto refused = test::run_tarv({"agent", "install", "--target", "Claude"}, env, {}, project.string());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: Unknown agent 'Claude'. Known agents: claude, claude-desktop, cursor, copilot, opencode, gemini\n");

  // A configuration that cannot be parsed must make the install fail and leave the file as it was,
  // rather than be replaced by a new one.
  write_file(config_file, "{ not json");
  auto unreadable = test::run_tarv({"agent", "install", "--global", "--target", "claude-desktop"}, env, {},
                                   project.string());
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find(" is not valid JSON: "), std::string::npos) << unreadable.err;
  EXPECT_EQ(read_file(config_file), "{ not json");

  auto removed = test::run_tarv({"agent", "remove", "--target", "gemini"}, env, {}, project.string());
  EXPECT_EQ(removed.out, "  gemini \u2014 removed\n");
  // Removal restores the exact starting text: the blank line added before the block goes with it.
  EXPECT_EQ(read_file(project / "GEMINI.md"), "# My notes\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "data")) << "agent commands touch no data directory";
}

}  // namespace
}  // namespace tarv::cli::skill
