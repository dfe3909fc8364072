// The interactive shell: `tarv` with no word, or `tarv repl`. One process, one transport,
// many commands; sync notices of a leader appear between prompts.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_tree.h"
#include "cli/context.h"
#include "platform/util/result.h"

namespace tarv::cli {

// One line of the shell. Words are matched exactly; a line that fits no shell word runs as an
// extension (`External`). pin and offer carry "accept" or "reject" as their action.
struct ShellCommand {
  enum class Kind { Run, Help, Quit };
  Kind kind = Kind::Run;
  std::optional<Commands> command;  // with Run
  bool operator==(const ShellCommand&) const = default;
};

// Splits at runs of white space; none for an empty or blank line.
std::vector<std::string> shell_words(std::string_view line);
ShellCommand parse_shell_words(const std::vector<std::string>& words);

void print_shell_help(std::ostream& out);

// Reads lines from `in` until quit, exit or the end of input.
Status run_shell(CliContext& ctx, std::istream& in);

}  // namespace tarv::cli
