// `--skill`: Markdown instructions for AI agents on the whole command line, one command, one
// built-in app or one installed extension. Answered before the command line is parsed: the
// words are only scanned; no data directory, log or lock is touched, and it never fails.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tarv::cli::skill {

// md and none print the same; json changes the form.
enum class Mode { Json, Md, None };

struct SkillRequest {
  std::optional<std::string> topic;  // the first word that is neither an option nor its value
  Mode mode = Mode::None;            // the last output option wins
  bool operator==(const SkillRequest&) const = default;
};

// What a top-level command of the tree shows: its about text and its long help.
struct CommandHelp {
  std::string about;
  std::string long_help;
};
// The help of a top-level command named exactly so, or none.
using SubcommandHelp = std::function<std::optional<CommandHelp>(const std::string&)>;

// True when some argument is exactly "--skill".
bool wants_skill(const std::vector<std::string>& args);

// Scans the words after the program name for the topic and the output mode.
SkillRequest prescan_skill_request(const std::vector<std::string>& args);

// Prints the text for the topic: the index without one, else a built-in app's skill, a
// command's help, an installed extension's skill file, or the not-found line.
void print_command_skill(const std::optional<std::string>& topic, Mode mode, std::ostream& out,
                         const SubcommandHelp& help);

// Answers the request in `args` with the command tree's help, printing to `out`; the exit
// status is 0 whatever was found.
int answer_skill_request(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarv::cli::skill
