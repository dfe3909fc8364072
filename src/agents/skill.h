// The skill index: the one Markdown text that tells an AI agent what `tarv` can do on this
// machine (conventions, core commands, core apps and the extensions installed right now),
// the extensions' own skill files and the version comment that marks every skill text the
// program writes. Built fresh on every call from the extensions folder; nothing here fails:
// missing or unreadable files only leave a description or a skill text out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::agents::skill {

// The program version that skill texts and the MCP server report.
inline constexpr std::string_view kProgramVersion = "0.94.21";

struct InstalledExtensionSkill {
  std::string id;
  std::optional<std::string> description;
  std::string load_with;  // "tarv <id> --skill"
  bool operator==(const InstalledExtensionSkill&) const = default;
};

// The names of the folders in `extensions_dir` that do not begin with ".", ascending by
// byte; empty when the folder is missing or unreadable.
std::vector<std::string> installed_extensions(const std::filesystem::path& extensions_dir);

// One entry per installed extension, in the order of installed_extensions. The description
// is the skill file's front-matter "description", else the "description" string of the
// extension's manifest.json, else none.
std::vector<InstalledExtensionSkill> installed_extension_skills(const std::filesystem::path& extensions_dir);
std::vector<InstalledExtensionSkill> installed_extension_skills();  // paths::extensions_dir()

// The text of the extension's "SKILL.md", else of its "skill.md" (each read as UTF-8);
// none for an id that fails the extension id rule or when neither reads.
std::optional<std::string> find_extension_skill_file(const std::filesystem::path& extensions_dir,
                                                     std::string_view id);
std::optional<std::string> find_extension_skill_file(std::string_view id);

// The value of `key` in the front matter ("---" ... "\n---") that opens `text`, trimmed and
// without leading or trailing double quotes; none without front matter or without the key.
std::optional<std::string> front_matter_field(std::string_view text, std::string_view key);

// "tarv-skill-version: 0.94.21 | extensions: a,b" ("none" with no extension).
std::string skill_version_comment(const std::filesystem::path& extensions_dir);
std::string skill_version_comment();

// The whole index text; every line ends in a line feed.
std::string skill_index_markdown(const std::filesystem::path& extensions_dir);
std::string skill_index_markdown();

// The entries as the installed-extensions resource shows them: a pretty JSON array of
// {"id", "description" (or null), "load_with"}, members in that order.
std::string installed_extension_skills_json(const std::vector<InstalledExtensionSkill>& skills);

}  // namespace tarv::agents::skill
