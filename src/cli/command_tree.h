// The parsed command line of `tarv`: the global options, the command words and their
// arguments. Texts stay exactly as typed; paths are resolved by whoever uses them.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/skill.h"
#include "core/commands.h"
#include "platform/util/result.h"

namespace tarv::cli {

enum class OutputFormat { Json, Md };

// `--version` prints the program version, the one the skill texts and the MCP server report.
inline constexpr std::string_view kVersion = ::tarv::agents::skill::kProgramVersion;
inline constexpr std::string_view kDefaultRelayUrl = "http://127.0.0.1:3210";

using OptText = std::optional<std::string>;

namespace folder_cmd {
struct Rename { std::string old_path; std::string new_path; bool operator==(const Rename&) const = default; };
struct Delete { std::string path; bool operator==(const Delete&) const = default; };
}  // namespace folder_cmd
using FolderCommand = std::variant<folder_cmd::Rename, folder_cmd::Delete>;

namespace trash_cmd {
struct List { bool operator==(const List&) const = default; };
struct Restore { std::string id; bool operator==(const Restore&) const = default; };
struct Purge { std::string id; bool operator==(const Purge&) const = default; };
struct Empty { bool yes = false; bool operator==(const Empty&) const = default; };
}  // namespace trash_cmd
using TrashCommand = std::variant<trash_cmd::List, trash_cmd::Restore, trash_cmd::Purge, trash_cmd::Empty>;

namespace text_cmd {
struct Read { std::string path; bool operator==(const Read&) const = default; };
struct Edit { std::string path; bool operator==(const Edit&) const = default; };
struct Render { std::string path; bool operator==(const Render&) const = default; };
}  // namespace text_cmd
using TextCommand = std::variant<text_cmd::Read, text_cmd::Edit, text_cmd::Render>;

namespace ext_cmd {
struct Search { OptText query; bool operator==(const Search&) const = default; };
struct List { bool operator==(const List&) const = default; };
struct Info { std::string ext_id; bool operator==(const Info&) const = default; };
struct Install { std::string ext_id; bool operator==(const Install&) const = default; };
struct Update { OptText ext_id; bool operator==(const Update&) const = default; };
struct InstallFile { std::string path; bool operator==(const InstallFile&) const = default; };
}  // namespace ext_cmd
using ExtCommand = std::variant<ext_cmd::Search, ext_cmd::List, ext_cmd::Info, ext_cmd::Install,
                                ext_cmd::Update, ext_cmd::InstallFile>;

namespace agent_cmd {
struct List { bool operator==(const List&) const = default; };
struct Install {
  OptText target; bool global = false; OptText path;
  bool operator==(const Install&) const = default;
};
struct Remove {
  OptText target; bool global = false; OptText path;
  bool operator==(const Remove&) const = default;
};
}  // namespace agent_cmd
using AgentCommand = std::variant<agent_cmd::List, agent_cmd::Install, agent_cmd::Remove>;

namespace cmd {
struct Ls { OptText path; bool operator==(const Ls&) const = default; };
struct Cat { std::string file; bool operator==(const Cat&) const = default; };
struct Spaces { bool operator==(const Spaces&) const = default; };
struct Create { std::string name; OptText path; bool operator==(const Create&) const = default; };
struct Status { bool operator==(const Status&) const = default; };
struct Perf { bool operator==(const Perf&) const = default; };
struct Stop { bool operator==(const Stop&) const = default; };
struct Discover { bool operator==(const Discover&) const = default; };
struct Peers { bool operator==(const Peers&) const = default; };
struct Connect { std::string peer_id; bool operator==(const Connect&) const = default; };
struct Revoke { std::string peer_id; bool operator==(const Revoke&) const = default; };
struct Disconnect { std::string peer_id; bool operator==(const Disconnect&) const = default; };
struct Pin { std::string peer_id; std::string action; bool operator==(const Pin&) const = default; };
struct Offer {
  std::string peer_id; std::string action; OptText path;
  bool operator==(const Offer&) const = default;
};
struct Doctor { OptText compare; bool operator==(const Doctor&) const = default; };
struct Folder { FolderCommand sub; bool operator==(const Folder&) const = default; };
struct Trash { TrashCommand sub; bool operator==(const Trash&) const = default; };
struct Repl { bool operator==(const Repl&) const = default; };
struct Serve { bool operator==(const Serve&) const = default; };
struct Text { TextCommand sub; bool operator==(const Text&) const = default; };
struct Vg { std::string path; bool operator==(const Vg&) const = default; };
struct Htmlviewer { std::string path; bool operator==(const Htmlviewer&) const = default; };
struct Folderbrowser { std::string path; bool operator==(const Folderbrowser&) const = default; };
struct Ext { ExtCommand sub; bool operator==(const Ext&) const = default; };
struct Agent { AgentCommand sub; bool operator==(const Agent&) const = default; };
struct Mcp { bool operator==(const Mcp&) const = default; };
// Any other first word: that word and every word after it, unchanged.
struct External { std::vector<std::string> words; bool operator==(const External&) const = default; };
}  // namespace cmd

// In the order of the help listing.
using Commands = std::variant<
    cmd::Ls, cmd::Cat, cmd::Spaces, cmd::Create, cmd::Status, cmd::Perf, cmd::Stop,
    cmd::Discover, cmd::Peers, cmd::Connect, cmd::Revoke, cmd::Disconnect, cmd::Pin, cmd::Offer,
    cmd::Doctor, cmd::Folder, cmd::Trash, cmd::Repl, cmd::Serve, cmd::Text, cmd::Vg,
    cmd::Htmlviewer, cmd::Folderbrowser, cmd::Ext, cmd::Agent, cmd::Mcp, cmd::External>;

struct Cli {
  std::optional<OutputFormat> output;
  bool skill = false;
  OptText space;
  std::string relay_url;  // the option, else TARV_RELAY_URL, else the default
  std::optional<Commands> command;
  bool operator==(const Cli&) const = default;
};

// What the parser printed instead of a record: help, version or a refusal, and its status.
struct ParseExit {
  int status = 0;
  std::string out;  // help and version
  std::string err;  // refusals with their usage line
};

// Parses the words after the program name. `relay_env` is TARV_RELAY_URL when it is set.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args,
                                                const OptText& relay_env);
// The same parse with only the words `args` name built, which is much less work: a Cli it
// gives equals parse_command_line's. Its help and refusals are not the full ones, so a
// ParseExit from it means: parse with parse_command_line.
std::variant<Cli, ParseExit> parse_named_words(const std::vector<std::string>& args, const OptText& relay_env);

// The about and long about texts of a top-level word or of "group sub" (e.g. "trash empty");
// empty when the word has none. For help screens and skill texts.
std::string about_text(std::string_view word);
std::string long_about_text(std::string_view word);
// The words of the command tree in help order.
const std::vector<std::string>& command_words();

// True when `action` answers a prompt positively: "accept" in any letter case, nothing else.
bool is_accept(std::string_view action);

// The one core request of a one-shot command. Words handled by the dispatcher itself
// (repl, serve, ext store actions, agent, mcp, extension words) are refused with the reason.
Result<core::CommandRequest> to_command_request(const Commands& command);

}  // namespace tarv::cli
