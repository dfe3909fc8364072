/*
 * Builds the Markdown index, the version comment and the JSON list that describe the installed
 * extensions. The listing of the extensions folder feeds them: its sorted names become entries,
 * and an entry's description comes from the front matter of a skill file or, failing that, from
 * the manifest. The command and app tables are fixed, while the extension part is read from disk
 * on each call, with no cache or shared state. Overloads without a folder pass in
 * paths::extensions_dir(). Read and parse failures turn into empty optionals on the way up, so one
 * broken extension still gets its line.
 */
#include "agents/skill.h"

#include <algorithm>

#include "agents/text.h"
#include "paths/app_paths.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"

namespace tarv::agents::skill {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A loop rather than a single test, so a text that opens with several byte order marks loses them
// all. The result is a view into the caller's text.
std::string_view drop_boms(std::string_view s) {
  while (s.starts_with(kBom)) s.remove_prefix(kBom.size());
  return s;
}

// Invalid UTF-8 gives the same result as a failed read, which lets find_extension_skill_file move
// on to its second file name in both cases.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = tarv::fs::read_whole_file(path);
  if (!bytes || !paths::unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> manifest_description(const fs::path& folder) {
  auto bytes = tarv::fs::read_whole_file(folder / "manifest.json");
  if (!bytes) return std::nullopt;
  auto value = json::parse_lenient(*bytes);
  // The object test comes before the lookup by member name; a manifest whose top level is an array
  // or a string counts as having no description.
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("description");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One table line of the index. `cell` is held unescaped, since append_row escapes it; `what` is
// copied as it stands, so its text must not contain a "|".
struct Row {
  std::string_view cell;
  std::string_view what;
};

// Rows appear in the index in this order.
constexpr Row kCommands[] = {
    {"tarv spaces", "List all registered spaces"},
    {"tarv create <name> [--path <dir>]", "Create a new space"},
    {"tarv ls [path] --space <space>", "List directory contents inside a space"},
    {"tarv cat <file> --space <space>", "Print file contents"},
    {"tarv status", "Sync status and connected peer count"},
    {"tarv discover --space <space>", "Discover peers via mDNS"},
    {"tarv peers", "List currently connected peers"},
    {"tarv connect <peer-id> --space <space>", "Connect to a discovered peer"},
    {"tarv pin <peer-id> accept|reject", "Respond to a pending PIN verification"},
    {"tarv offer <peer-id> accept|reject [path]", "Respond to a pending space offer"},
    {"tarv serve", "Run as a headless daemon hosting P2P connections (useful for agents)"},
    {"tarv ext search|list|info|install|update", "Extension package management"},
    {"tarv ext install-file <path.tre>", "Install an extension from a local package"},
    {"tarv agent list|install|remove", "Manage AI-agent skill integration"},
    {"tarv mcp", "Run as an MCP (Model Context Protocol) server over stdio"},
    {"tarv stop", "Stop sync"},
};

constexpr Row kApps[] = {
    {"tarv text", "Read/edit files in the UI; `tarv text render <md>` prints HTML headlessly"},
    {"tarv vg <path>", "Open a sheet file in the desktop UI"},
    {"tarv htmlviewer <path>", "Open an HTML file in the desktop UI"},
    {"tarv folderbrowser <path>", "Open a folder in the desktop UI"},
};

// "| `cell` | what |", with every "|" of the command cell escaped for the table.
void append_row(std::string& out, const Row& row) {
  out += "| `";
  for (char c : row.cell) {
    // Inside a table a bare "|" would end the cell even between backticks: "accept|reject" is
    // written as "accept\|reject".
    if (c == '|') out += '\\';
    out += c;
  }
  out += "` | ";
  out += row.what;
  out += " |\n";
}

}  // namespace

std::vector<std::string> installed_extensions(const fs::path& extensions_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(extensions_dir, ec);
  if (ec) return names;
  // Bounded by the folder's entries; a failing step ends the walk with what was read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    // Hidden entries are dropped by name before their type is looked up.
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    // The test follows symbolic links, so a link to a folder counts as an installed extension. An
    // entry whose type cannot be read is skipped, and its own error code keeps that from ending
    // the walk.
    if (!it->is_directory(type_ec) || type_ec) continue;
    names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting keeps the generated texts the same as long as the same
  // folders are present.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> find_extension_skill_file(const fs::path& extensions_dir, std::string_view id) {
  // Tested before the id becomes part of a path, so an id that fails the rule causes no file
  // access.
  if (!paths::is_valid_extension_id(id)) return std::nullopt;
  auto folder = extensions_dir / std::string(id);
  if (auto text = read_utf8(folder / "SKILL.md")) return text;
  return read_utf8(folder / "skill.md");
}

std::optional<std::string> find_extension_skill_file(std::string_view id) {
  return find_extension_skill_file(paths::extensions_dir(), id);
}

// Keys match only at the start of a line, with the colon directly after them, and the first match
// wins. For key "description", the line `description: "Edit maps"` has its colon at index 11 and
// gives Edit maps. A key with nothing after the colon gives an empty string, not none, so
// installed_extension_skills then does not turn to the manifest.
std::optional<std::string> front_matter_field(std::string_view text, std::string_view key) {
  text = drop_boms(text);
  if (!text.starts_with("---")) return std::nullopt;
  auto rest = text.substr(3);
  // The search starts right behind the opening dashes, so the first line handed to the loop is
  // whatever follows them on that line, normally nothing.
  auto close = rest.find("\n---");
  if (close == std::string_view::npos) return std::nullopt;
  auto matter = rest.substr(0, close);
  // Bounded by the front matter's length: each step consumes one line.
  while (true) {
    auto nl = matter.find('\n');
    // On the last line `nl` is npos, and substr then takes all that remains.
    auto line = matter.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The size test must stay first: it keeps the index at key.size() inside the line.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      auto value = agents::text::trim(line.substr(key.size() + 1));
      while (value.starts_with('"')) value.remove_prefix(1);
      while (value.ends_with('"')) value.remove_suffix(1);
      return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    matter.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::vector<InstalledExtensionSkill> installed_extension_skills(const fs::path& extensions_dir) {
  std::vector<InstalledExtensionSkill> skills;
  for (auto& id : installed_extensions(extensions_dir)) {
    // The id is copied, not moved, because the two lookups below still need it.
    InstalledExtensionSkill entry{id, std::nullopt, "tarv " + id + " --skill"};
    if (auto file = find_extension_skill_file(extensions_dir, id))
      entry.description = front_matter_field(*file, "description");
    // Reached also for a folder whose name fails the id rule: it has no skill text but is still
    // listed, with its manifest description if there is one.
    if (!entry.description) entry.description = manifest_description(extensions_dir / id);
    skills.push_back(std::move(entry));
  }
  return skills;
}

std::vector<InstalledExtensionSkill> installed_extension_skills() {
  return installed_extension_skills(paths::extensions_dir());
}

// Gives the bare text without comment marks. skill_index_markdown composes the same wording from
// its own listing, so a change of format has to be made in both places.
std::string skill_version_comment(const fs::path& extensions_dir) {
  auto ids = installed_extensions(extensions_dir);
  std::string list;
  for (const auto& id : ids) {
    if (!list.empty()) list += ',';
    list += id;
  }
  return "tarv-skill-version: " + std::string(kProgramVersion) + " | extensions: " + (ids.empty() ? "none" : list);
}

std::string skill_version_comment() { return skill_version_comment(paths::extensions_dir()); }

std::string skill_index_markdown(const fs::path& extensions_dir) {
  auto skills = installed_extension_skills(extensions_dir);
  std::string ids;
  // The separator is chosen before the append, while `ids` is still empty for the first entry: "a"
  // and "b" give "a,b".
  for (const auto& s : skills) ids += (ids.empty() ? "" : ",") + s.id;
  std::string out;
  out += "# Tarv CLI (`tarv`) \u2014 Agent Skill Index\n\n";
  // The comment from the same listing as the entries, so the two never disagree.
  out += "<!-- tarv-skill-version: " + std::string(kProgramVersion) + " | extensions: " +
         (skills.empty() ? std::string("none") : ids) + " -->\n\n";
  out +=
      "Tarv is a local-first collaborative workspace app. The `tarv` CLI gives agents\n"
      "full access to workspaces (\"spaces\"), file sync, peers, and installed extensions.\n"
      "\n"
      "## Conventions\n"
      "\n"
      "- **Machine-readable output**: append `--output json` (or `-o json`) to any command.\n"
      "- **Workspace context**: file commands need `--space <path>` (absolute, or relative to the current "
      "directory).\n"
      "- **Progressive disclosure**: this index is intentionally shallow. Load details on demand with "
      "`tarv <command> --skill` or `tarv <extension> --skill`.\n"
      "\n"
      "## Core commands\n"
      "\n"
      "| Command | What it does |\n"
      "|---|---|\n";
  for (const auto& row : kCommands) append_row(out, row);
  out +=
      "\n"
      "Run `tarv <command> --skill` for the full usage of any command above.\n"
      "\n"
      "## Core apps (always available)\n"
      "\n"
      "| App | What it does |\n"
      "|---|---|\n";
  for (const auto& row : kApps) append_row(out, row);
  out +=
      "\n"
      "These are compiled into `tarv` and present on every machine. Load details with e.g. "
      "`tarv text --skill`.\n"
      "\n"
      "## Installed extensions (this machine)\n"
      "\n";
  if (skills.empty())
    out += "No extensions are currently installed. Browse available ones with `tarv ext search`.\n";
  for (const auto& s : skills) {
    out += "- **" + s.id + "** \u2014 ";
    // The trailing space belongs to the description, so an entry without one goes straight from
    // the dash to "Load:".
    if (s.description) out += *s.description + " ";
    out += "Load: `" + s.load_with + "`\n";
  }
  out += "\nExtensions vary per machine and can change at any time; re-run `tarv --skill` for a fresh list.\n";
  return out;
}

std::string skill_index_markdown() { return skill_index_markdown(paths::extensions_dir()); }

std::string installed_extension_skills_json(const std::vector<InstalledExtensionSkill>& skills) {
  // Created as an array from the start, so an empty input still yields an array and not null.
  json::Json list = json::Json::array();
  for (const auto& s : skills) {
    json::Json entry = json::Json::object();
    entry["id"] = s.id;
    // A missing description is written as null instead of being left out, so readers find the same
    // three members in every entry.
    entry["description"] = s.description ? json::Json(*s.description) : json::Json(nullptr);
    entry["load_with"] = s.load_with;
    list.push_back(std::move(entry));
  }
  return json::to_pretty(list);
}

}  // namespace tarv::agents::skill
