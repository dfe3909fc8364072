/*
 * Answers a `--skill` request with Markdown or JSON. answer_skill_request scans the words for a
 * topic and mode, wraps the command tree in a help lookup, and passes both to print_command_skill.
 * That function tries the sources in a fixed order and stops at the first match: the index when
 * there is no topic, the built-in texts, command help, extension skill files, then a not-found
 * message. The order therefore decides which text wins when a name exists in several places.
 */
#include "cli/skill.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agents/skill.h"
#include "cli/command_tree.h"
#include "cli/output.h"

namespace tarv::cli::skill {
namespace {

// Sorted keys: the index and extension answers list their members in byte order.
using SortedJson = nlohmann::json;

// Invalid UTF-8 is replaced rather than rejected: with the library's default handler, dump would
// throw on a skill file holding a broken byte sequence. Non-ASCII characters are written as they
// are, not as escapes.
std::string pretty(const SortedJson& value) { return value.dump(2, ' ', false, SortedJson::error_handler_t::replace); }

constexpr std::string_view kTextSkill =
    "# Skill: tarv text\n"
    "\n"
    "Work with text and Markdown files through Tarv.\n"
    "\n"
    "## Commands\n"
    "\n"
    "| Command | What it does |\n"
    "|---|---|\n"
    "| `tarv text read <path>` | Open the file read-only in the Tarv desktop app (prints a `tarv://` deep link in "
    "headless mode) |\n"
    "| `tarv text edit <path>` | Open the file for editing in the Tarv desktop app |\n"
    "| `tarv text render <path>` | Render a Markdown file to HTML and print it to stdout |\n"
    "\n"
    "## Notes for agents\n"
    "\n"
    "- `render` is the only fully headless subcommand \u2014 it prints HTML directly, so use it when you need file "
    "content transformed without the UI.\n"
    "- `read`/`edit` print a deep link (`tarv://text/?path=\u2026`); a running desktop instance intercepts it and "
    "opens the file for the user. Use these to *show* something to the user, not to read content yourself \u2014 for "
    "raw content use `tarv cat <file> --space <space>`.\n"
    "- Combine with `--output json` for machine-readable responses.\n";

constexpr std::string_view kSheetSkill =
    "# Skill: tarv vg\n"
    "\n"
    "Open a Tarv Sheets data file in the desktop UI.\n"
    "\n"
    "## Commands\n"
    "\n"
    "| Command | What it does |\n"
    "|---|---|\n"
    "| `tarv vg <path>` | Open the given sheet file (`.trcsv`, `.csv`) in the Tarv desktop app |\n"
    "\n"
    "## Notes for agents\n"
    "\n"
    "- This launches the visual spreadsheet UI for the user (via a `tarv://vg/?path=\u2026` deep link); it does not "
    "return sheet data.\n"
    "- For headless, structured access to sheet data (rows, columns, cells, formulas), use the `tarv-sheets` "
    "extension instead: `tarv tarv--sheets --skill`.\n";

constexpr std::string_view kHtmlViewerSkill =
    "# Skill: tarv htmlviewer\n"
    "\n"
    "Open an HTML file in Tarv's built-in viewer.\n"
    "\n"
    "## Commands\n"
    "\n"
    "| Command | What it does |\n"
    "|---|---|\n"
    "| `tarv htmlviewer <path>` | Open the given HTML file in the Tarv desktop app's HTML viewer |\n"
    "\n"
    "## Notes for agents\n"
    "\n"
    "- Launches the viewer for the user via a `tarv://htmlviewer/?path=\u2026` deep link; it does not return page "
    "content.\n"
    "- To produce HTML to view, `tarv text render <markdown-file>` prints rendered HTML to stdout.\n";

constexpr std::string_view kFolderBrowserSkill =
    "# Skill: tarv folderbrowser\n"
    "\n"
    "Open a folder in Tarv's visual folder browser.\n"
    "\n"
    "## Commands\n"
    "\n"
    "| Command | What it does |\n"
    "|---|---|\n"
    "| `tarv folderbrowser <path>` | Open the given folder in the Tarv desktop app's folder browser |\n"
    "\n"
    "## Notes for agents\n"
    "\n"
    "- Launches the browser UI for the user via a `tarv://folderbrowser/?path=\u2026` deep link.\n"
    "- For headless directory listings use `tarv ls [path] --space <space>` (add `--output json` for structured "
    "output).\n";

// These four topics are also listed by hand as core_apps in the JSON index, so a new one has to be
// added in both places.
std::optional<std::string_view> core_app_skill(std::string_view topic) {
  if (topic == "text") return kTextSkill;
  if (topic == "vg") return kSheetSkill;
  if (topic == "htmlviewer") return kHtmlViewerSkill;
  if (topic == "folderbrowser") return kFolderBrowserSkill;
  return std::nullopt;
}

// The match is exact: `JSON` or an unknown word gives None, which prints the text form instead of
// raising an error.
Mode mode_of(std::string_view value) {
  if (value == "json") return Mode::Json;
  if (value == "md") return Mode::Md;
  return Mode::None;
}

std::optional<OutputFormat> format_of(Mode mode) {
  if (mode == Mode::Json) return OutputFormat::Json;
  if (mode == Mode::Md) return OutputFormat::Md;
  return std::nullopt;
}

// Strips the trailing line ends of the help text so that the closing code fence follows its last
// line directly, with no blank lines between.
std::string trim_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool wants_skill(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--skill") != args.end();
}

// For `--space ./x ls -o json --skill`, `./x` is skipped as a value, `ls` becomes the topic,
// `json` sets the mode, and `--skill` is passed over like any other option.
SkillRequest prescan_skill_request(const std::vector<std::string>& args) {
  SkillRequest request;
  // One pass over the words; each step consumes one or two.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--output" || word == "-o") {
      // An output option with no value after it ends the scan and keeps the topic and mode found
      // so far.
      if (i + 1 >= args.size()) break;
      // Each occurrence overwrites the mode, even with None: `-o json -o other` ends as text.
      request.mode = mode_of(args[++i]);
    } else if (word.starts_with("--output=")) {
      // 9 is the length of `--output=`, so the view holds just the value, which may be empty.
      request.mode = mode_of(std::string_view(word).substr(9));
    } else if (word == "-s" || word == "--space" || word == "--relay-url") {
      // The value has to be consumed here, or it would be taken for the topic. The joined form
      // `--space=./x` is one word and falls to the next branch.
      if (i + 1 < args.size()) ++i;
    } else if (word.starts_with("-")) {
      continue;
    } else if (!request.topic) {
      // Later bare words are ignored, so `text read --skill` asks about `text` alone.
      request.topic = word;
    }
  }
  return request;
}

void print_command_skill(const std::optional<std::string>& topic, Mode mode, std::ostream& out,
                         const SubcommandHelp& help) {
  const bool json = mode == Mode::Json;
  if (!topic) {
    auto markdown = tarv::agents::skill::skill_index_markdown();
    if (!json) {
      out << markdown << "\n";
      return;
    }
    SortedJson extensions = SortedJson::array();
    for (const auto& s : tarv::agents::skill::installed_extension_skills()) {
      SortedJson entry = SortedJson::object();
      entry["id"] = s.id;
      // A missing description is written as null, so the key is present in every entry and readers
      // need not test for it.
      entry["description"] = s.description ? SortedJson(*s.description) : SortedJson(nullptr);
      entry["load_with"] = s.load_with;
      extensions.push_back(std::move(entry));
    }
    SortedJson index = SortedJson::object();
    index["command"] = "tarv";
    index["core_apps"] = SortedJson::array({"text", "vg", "htmlviewer", "folderbrowser"});
    index["description"] = "Tarv CLI index skill: base usage, core apps, and currently installed extensions.";
    index["extensions"] = std::move(extensions);
    index["instructions"] = "Run `tarv <command> --skill` or `tarv <extension> --skill` to load details on demand.";
    index["skill_markdown"] = markdown;
    index["version"] = std::string(tarv::agents::skill::kProgramVersion);
    out << pretty(index) << "\n";
    return;
  }
  // Tried before the command tree, so these written texts win over generated help when the tree
  // has a command of the same name.
  if (auto app = core_app_skill(*topic)) {
    output::print_skill(*topic, *app, format_of(mode), out);
    return;
  }
  // An empty std::function would throw when called, so a caller may pass none and skip this
  // source.
  if (help) {
    if (auto found = help(*topic)) {
      std::string text = "# Skill: tarv " + *topic + "\n\n" + found->about + "\n\n```\n" +
                         trim_line_ends(found->long_help) + "\n```\n\n" +
                         "Add `--output json` for machine-readable responses. Run `tarv --skill` for the full "
                         "command index.\n";
      output::print_skill(*topic, text, format_of(mode), out);
      return;
    }
  }
  // Reached only by a topic that is neither a built-in app nor known to the help lookup, so an
  // extension cannot replace the text of either.
  if (auto file = tarv::agents::skill::find_extension_skill_file(*topic)) {
    if (!json) {
      out << *file << "\n";
      return;
    }
    auto description = tarv::agents::skill::front_matter_field(*file, "description");
    SortedJson answer = SortedJson::object();
    answer["command"] = *topic;
    answer["description"] = description ? SortedJson(*description) : SortedJson(nullptr);
    answer["skill_markdown"] = *file;
    out << pretty(answer) << "\n";
    return;
  }
  // Not finding a skill is an ordinary answer: it goes to the same stream as the others, and its
  // JSON form is a single line, unlike the indented ones above.
  if (json) {
    SortedJson error = SortedJson::object();
    error["error"] = "No SKILL.md found for extension '" + *topic + "'";
    out << error.dump(-1, ' ', false, SortedJson::error_handler_t::replace) << "\n";
  } else {
    out << "No SKILL.md found for extension '" << *topic << "'.\n";
  }
}

int answer_skill_request(const std::vector<std::string>& args, std::ostream& out, std::ostream& /*err*/) {
  auto request = prescan_skill_request(args);
  SubcommandHelp help = [](const std::string& word) -> std::optional<CommandHelp> {
    const auto& words = command_words();
    // Returning none for a word outside the tree is what lets print_command_skill go on to the
    // extension files.
    if (std::find(words.begin(), words.end(), word) == words.end()) return std::nullopt;
    CommandHelp found{about_text(word), {}};
    // The long help comes from parsing `<word> --help`: the parser hands back the text it would
    // show as a ParseExit. With any other outcome long_help stays empty and only the about text
    // fills the page.
    auto parsed = parse_command_line({word, "--help"}, std::nullopt);
    if (auto* shown = std::get_if<ParseExit>(&parsed)) found.long_help = shown->out;
    return found;
  };
  print_command_skill(request.topic, request.mode, out, help);
  out.flush();
  return 0;
}

}  // namespace tarv::cli::skill
