/*
 * Checks how the skill index is put together from the folder of installed extensions, and how
 * single skill files and front matter fields are read. Each test on extensions lays out its own
 * folder in a temporary directory and passes the path in, so the tests share no state. An
 * extension's description comes from the front matter of its SKILL.md first and from manifest.json
 * only when that gives none. It then flows into the Markdown index and the JSON list, which are
 * compared with golden files or searched for single lines.
 */
#include "test_support/build_paths.h"
#include "agents/skill.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_support/temp_dir.h"

namespace tarv::agents::skill {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Read from the source tree, so the result does not depend on the folder the tests are started
// from.
std::string golden(const std::string& name) {
  return read_file(::tarv::test::source_dir() / "tests" / "agents" / "golden" / name);
}

// Set TARV_UPDATE_GOLDEN=1 to rewrite a golden file from the current output, then review it.
void expect_golden(const std::string& name, const std::string& actual) {
  if (std::getenv("TARV_UPDATE_GOLDEN")) write_file(::tarv::test::source_dir() / "tests" / "agents" / "golden" / name, actual);
  EXPECT_EQ(actual, golden(name)) << name;
}

TEST(SkillIndex, NoExtensionMatchesGolden) {
  TempDir dir;
  auto ext = dir.path() / "extensions";  // missing folder: no extension
  // The product version is part of this expected text, so it must change together with the version
  // itself.
  EXPECT_EQ(skill_version_comment(ext), "tarv-skill-version: 0.94.21 | extensions: none");
  expect_golden("skill_index_none.md", skill_index_markdown(ext));
  EXPECT_EQ(installed_extension_skills_json({}), "[]");
}

TEST(SkillIndex, TwoExtensionsMatchGolden) {
  TempDir dir;
  auto ext = dir.path() / "extensions";
  write_file(ext / "tarv--sheets" / "SKILL.md", "---\nname: sheets\ndescription: \"Rows, columns and formulas.\"\n---\n# Sheets\n");
  // Both files describe the same extension, so the golden output shows which source wins: the
  // front matter of SKILL.md.
  write_file(ext / "tarv--sheets" / "manifest.json", R"({"description": "not this one"})");
  write_file(ext / "acme-notes" / "manifest.json", R"({"id": "acme-notes", "description": "Notes from the manifest."})");
  // Neither a dot folder nor a plain file is an installed extension.
  write_file(ext / ".installing-x" / "manifest.json", "{}");
  write_file(ext / ".tarv-store-address", "http://127.0.0.1:1\n");
  write_file(ext / "stray-file", "");

  // The names come back sorted, although the folders were created the other way round. The version
  // comment joins them in this order, so it stays the same whatever order the file system lists
  // them in.
  EXPECT_EQ(installed_extensions(ext), (std::vector<std::string>{"acme-notes", "tarv--sheets"}));
  EXPECT_EQ(skill_version_comment(ext), "tarv-skill-version: 0.94.21 | extensions: acme-notes,tarv--sheets");
  expect_golden("skill_index_two.md", skill_index_markdown(ext));
  expect_golden("installed_two.json", installed_extension_skills_json(installed_extension_skills(ext)));
}

// Walks through the choice between the two sources of a description. A present but empty value
// counts as found and stops the search, while a missing, unclosed or keyless front matter lets the
// manifest answer.
TEST(SkillIndex, DescriptionSources) {
  struct Case {
    const char* what;
    const char* skill_md;  // nullptr: no SKILL.md
    const char* manifest;  // nullptr: no manifest.json
    std::optional<std::string> description;
  };
  // Double quotes around a value are dropped but single quotes stay as text, so 'It''s' comes back
  // unchanged. The key must start its line and match in case. Byte order marks before the first
  // fence are skipped, even two of them, and the carriage returns of "\r\n" lines do not end up in
  // the value. A manifest that is broken or has the wrong type gives no description, and the
  // extension is still listed.
  const Case cases[] = {
      {"quoted front matter", "---\ndescription: \"Quoted\"\n---\n", nullptr, "Quoted"},
      {"single quotes stay", "---\ndescription: 'It''s'\n---\n", nullptr, "'It''s'"},
      {"empty value is empty, not absent", "---\ndescription:\n---\n", R"({"description":"m"})", ""},
      {"no front matter uses manifest", "# Title\ndescription: x\n", R"({"description":"m"})", "m"},
      {"front matter never closes", "---\ndescription: x\n", R"({"description":"m"})", "m"},
      {"indented key is not the key", "---\n  description: x\n---\n", R"({"description":"m"})", "m"},
      {"key case matters", "---\nDescription: x\n---\n", R"({"description":"m"})", "m"},
      {"byte order marks before the fence", "\xEF\xBB\xBF\xEF\xBB\xBF---\r\ndescription: bom \r\n---\r\n", nullptr, "bom"},
      {"manifest not an object", nullptr, R"(["description"])", std::nullopt},
      {"manifest description not a string", nullptr, R"({"description": 3})", std::nullopt},
      {"malformed manifest", nullptr, "{", std::nullopt},
      {"nothing at all", nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto ext = dir.path() / "extensions";
    // The folder alone makes "x" an installed extension, which is why the last case still finds
    // one skill with neither file present.
    fs::create_directories(ext / "x");
    if (c.skill_md) write_file(ext / "x" / "SKILL.md", c.skill_md);
    if (c.manifest) write_file(ext / "x" / "manifest.json", c.manifest);
    auto skills = installed_extension_skills(ext);
    ASSERT_EQ(skills.size(), 1U) << c.what;
    EXPECT_EQ(skills[0].description, c.description) << c.what;
    // The command is built from the folder name, so it is the same in every case, whatever the
    // files hold.
    EXPECT_EQ(skills[0].load_with, "tarv x --skill");
  }
}

// Shows in print the difference between empty and absent: "a" has an empty description and keeps
// the space after it, giving two spaces before "Load", while "b" has none and gets a single space.
TEST(SkillIndex, EntryLineForms) {
  TempDir dir;
  auto ext = dir.path() / "extensions";
  write_file(ext / "a" / "SKILL.md", "---\ndescription:\n---\n");
  fs::create_directories(ext / "b");
  auto index = skill_index_markdown(ext);
  EXPECT_NE(index.find("- **a** \u2014  Load: `tarv a --skill`\n"), std::string::npos);
  EXPECT_NE(index.find("- **b** \u2014 Load: `tarv b --skill`\n"), std::string::npos);
}

// SKILL.md is tried first and skill.md second. A first file that exists but is not valid UTF-8 is
// passed over in favour of the second.
TEST(SkillFile, Lookup) {
  TempDir dir;
  auto ext = dir.path() / "extensions";
  // The two names differ only in case, so this needs a file system that keeps them apart;
  // otherwise the second write would replace the first.
  write_file(ext / "both" / "SKILL.md", "upper");
  write_file(ext / "both" / "skill.md", "lower");
  write_file(ext / "lower" / "skill.md", "lower only");
  write_file(ext / "bad-utf8" / "SKILL.md", "\xFF\xFE");
  write_file(ext / "bad-utf8" / "skill.md", "fallback");
  // A folder that bears the file's name must count as no skill file.
  fs::create_directories(ext / "dir-in-place" / "SKILL.md");
  fs::create_directories(ext / "none");
  // A real file lies where "../outside" leads from the extensions folder, so a lookup that simply
  // joined the id to the path would find it and fail the check below.
  write_file(dir.path() / "outside" / "SKILL.md", "must not be reached");

  EXPECT_EQ(find_extension_skill_file(ext, "both"), "upper");
  EXPECT_EQ(find_extension_skill_file(ext, "lower"), "lower only");
  EXPECT_EQ(find_extension_skill_file(ext, "bad-utf8"), "fallback");
  EXPECT_EQ(find_extension_skill_file(ext, "dir-in-place"), std::nullopt);
  EXPECT_EQ(find_extension_skill_file(ext, "none"), std::nullopt);
  // These ids could leave the extensions folder, name the folder itself or reach into a subfolder,
  // or hold bytes outside ASCII; the answer is the same as for an extension without a skill file.
  for (const char* id : {"../outside", "..", ".", "", "a/b", "caf\xC3\xA9"})
    EXPECT_EQ(find_extension_skill_file(ext, id), std::nullopt) << id;
}

TEST(FrontMatter, Fields) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string> value;
  };
  // All double quotes at both ends are dropped and inner ones kept: \"\"a\"b\"\" gives a\"b. The
  // first of two equal keys wins, spaces and tabs around a value are cut, and the closing fence
  // needs no newline after it. A key must be followed directly by its colon, so "descriptionx"
  // does not answer for "description", and text after the closing fence is not searched.
  const Case cases[] = {
      {"---\nname: tarv\ndescription: d\n---\nbody", "name", "tarv"},
      {"---\nname: tarv\ndescription: d\n---\nbody", "description", "d"},
      {"---\ndescription: first\ndescription: second\n---\n", "description", "first"},
      {"---\ndescription: \"\"a\"b\"\"\n---\n", "description", "a\"b"},
      {"---\ndescription:   spaced\t\n---\n", "description", "spaced"},
      {"---\ndescription: x\n---", "description", "x"},
      {"---\ndescriptionx: y\n---\n", "description", std::nullopt},
      {"--\ndescription: x\n---\n", "description", std::nullopt},
      {"", "description", std::nullopt},
      {"---\n---\ndescription: after\n", "description", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(front_matter_field(c.text, c.key), c.value) << c.text;
}

}  // namespace
}  // namespace tarv::agents::skill
