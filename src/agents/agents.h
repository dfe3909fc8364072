// Instructions for AI coding agents: `tarv agent list|install|remove` and the project files a
// new space gets. Each supported agent gets a skill file, a rule file, a marked block in a
// shared instruction file, or (Claude Desktop) an MCP server entry in its configuration.
// Only those files are touched; no agent is run or contacted.
//
// Nothing is overwritten unread: an existing configuration that cannot be read or is not
// JSON, and a shared instruction file that is not readable text, are refused and left as
// they are. Only a missing file starts empty.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/util/result.h"

namespace tarv::agents {

enum class AgentKind { Claude, ClaudeDesktop, Cursor, Copilot, OpenCode, Gemini };

// Every kind in the order of listings and of the default selection.
inline constexpr std::array<AgentKind, 6> kAgentKinds = {AgentKind::Claude,  AgentKind::ClaudeDesktop,
                                                        AgentKind::Cursor,  AgentKind::Copilot,
                                                        AgentKind::OpenCode, AgentKind::Gemini};

inline constexpr std::string_view TARV_SKILL_BEGIN_MARKER = "<!-- BEGIN TARV SKILL -->";
inline constexpr std::string_view TARV_SKILL_END_MARKER = "<!-- END TARV SKILL -->";

std::string_view agent_id(AgentKind kind);      // "claude", "claude-desktop", ...
std::string_view display_name(AgentKind kind);  // "Claude Code", "Claude Desktop", ...

// Where the agents live and what the installs write: read from the environment once, or
// given by a test.
struct Places {
  std::optional<std::filesystem::path> home;    // the user's home folder
  std::optional<std::filesystem::path> config;  // the per-user configuration folder
  std::optional<std::filesystem::path> current_dir;
  std::filesystem::path extensions_dir;  // for the version comment
  std::string executable;                // what Claude Desktop starts

  // HOME (else the password database), XDG_CONFIG_HOME when absolute (else home/.config),
  // the working folder, paths::extensions_dir() and /proc/self/exe ("tarv" if unknown).
  static Places from_environment();
};

// Absent: the detected agents, in order (maybe none). Present: the kind with exactly that
// id, else "Unknown agent '<id>'. Known agents: claude, claude-desktop, ...".
Result<std::vector<AgentKind>> parse_agent_id(const Places& places, const std::optional<std::string>& target);

// One of the kind's detection folders exists as a folder.
bool is_detected(const Places& places, AgentKind kind);

std::optional<std::filesystem::path> global_target_path(const Places& places, AgentKind kind);

// The file an install in this scope writes, or the scope's refusal.
Result<std::filesystem::path> project_target_path(const Places& places, AgentKind kind, bool project_scope,
                                                  const std::optional<std::filesystem::path>& project_folder);

// The document written for `kind`: the instructions with the version comment, with the
// Claude or Cursor front matter in front for those two.
std::string skill_document(const Places& places, AgentKind kind);

// The managed block of shared instruction files: markers around the trimmed document.
std::string managed_block(const Places& places, AgentKind kind);

// The configuration file parsed; none when it does not exist; an error when it exists but
// cannot be read ("Failed to read <path>: <error>") or is not JSON ("<path> is not valid
// JSON: <reader's text>").
Result<std::optional<json::Json>> read_json_config(const std::filesystem::path& path);

// Writes the kind's file for the scope; gives the path written.
Result<std::filesystem::path> install_agent(const Places& places, AgentKind kind, bool project_scope,
                                            const std::optional<std::filesystem::path>& project_folder);

// Takes out what install_agent wrote; nothing at the target is no error.
Status remove_agent(const Places& places, AgentKind kind, bool project_scope,
                    const std::optional<std::filesystem::path>& project_folder);

// Whether `list` shows the skill as installed globally.
bool is_installed_globally(const Places& places, AgentKind kind);

// The project files of every detected agent in `folder` (Claude Desktop never; Copilot only
// when the folder holds ".github"): one (agent id, path or error) per agent tried.
std::vector<std::pair<std::string, Result<std::filesystem::path>>> install_for_detected_agents(
    const Places& places, const std::filesystem::path& folder);
std::vector<std::pair<std::string, Result<std::filesystem::path>>> install_for_detected_agents(
    const std::filesystem::path& folder);

// The parsed `tarv agent` command.
struct AgentCommand {
  enum class Action { List, Install, Remove };
  Action action = Action::List;
  std::optional<std::string> target;
  bool global = false;
  std::optional<std::filesystem::path> path;
};

// Runs the command, printing to `out`; an error text fails the process.
Status run_agent_command(const AgentCommand& command, bool json_output, std::ostream& out, const Places& places);

}  // namespace tarv::agents
