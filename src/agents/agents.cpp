/*
 * Puts the `tarv` instructions where each AI agent looks for them, takes them out again and
 * reports what is installed. The target path is settled first, global or per project, and the
 * agent kind then picks one of three forms: a file written whole, a marked block inside a file
 * that may hold other text, or an entry in a JSON config. The command entry point turns a request
 * into a list of agents and handles them one by one. No state is kept between calls: home, config
 * folder, working folder and executable path travel in one Places value, which must be filled
 * first. File and argument failures come back as results with a message.
 */
#include "agents/agents.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <system_error>

#include "agents/skill.h"
#include "agents/text.h"
#include "paths/app_paths.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/util/os_error.h"

namespace tarv::agents {
namespace {

namespace fs = std::filesystem;

// An empty variable counts as unset, so HOME="" falls through to the password database instead of
// giving an empty path.
std::optional<fs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_folder() {
  if (auto home = env_path("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, hence the fixed fallback.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // folder name points into the local buffer and has to be copied into a path before returning.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// The path ends up as the command in the desktop config. When the link cannot be read, the bare
// name is used, which leaves finding the program to the search path.
std::string running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "tarv";
  return exe.string();
}

// Follows links. The error_code form does not throw for a path it may not look at; such a path
// counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Looks at the link itself, not where it leads, so a dangling link at a target still counts as
// present and can be removed.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// For these kinds the target may hold the user's own text too, so only the part between the
// markers may be replaced or taken out.
bool is_marked_block_kind(AgentKind kind) {
  return kind == AgentKind::Copilot || kind == AgentKind::OpenCode || kind == AgentKind::Gemini;
}

// The file's text; none when it does not exist; an error when it cannot be read or is not
// UTF-8 text.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  auto bytes = tarv::fs::read_whole_file(path);
  if (!bytes) {
    // Absence is a success with no value, which lets callers tell it from a file that exists but
    // is empty.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail("Failed to read " + path.string() + ": " + os_error_text(bytes.error().value()));
  }
  // Install and remove both read before they write, so stopping here leaves a file in another
  // encoding as it was.
  if (!paths::unicode::is_valid_utf8(*bytes)) return fail("Failed to read " + path.string() + ": stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*bytes));
}

// The outcome of a write and the path: nothing on success, else the "Failed to write" text.
Status write_file_error(int err, const fs::path& path) {
  if (err == 0) return {};
  return fail("Failed to write " + path.string() + ": " + os_error_text(err));
}

// One whole-file write, following a link at the target as an editor would.
Status write_whole(const fs::path& path, std::string_view bytes) {
  // O_TRUNC empties the file at open, so a caller that builds on the old content must have read it
  // before this call. The mode is narrowed by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return write_file_error(errno, path);
  std::size_t done = 0;
  int err = 0;
  // write may take fewer bytes than it was offered: of 100 bytes it might take 60, and the next
  // turn offers the 40 from offset 60. An interrupted call is repeated from the same offset.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. An error from the loop is kept in
  // preference, since it came first.
  if (::close(fd) != 0 && err == 0) err = errno;
  return write_file_error(err, path);
}

// Removing a path that is already gone sets no error and counts as success.
Status remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail("Failed to remove " + path.string() + ": " + os_error_text(ec.value()));
  return {};
}

// The same value with every object's keys in ascending byte order, at every depth.
json::Json sorted(const json::Json& value) {
  if (value.is_object()) {
    // The map does the ordering and holds pointers, so each member is copied only once, into the
    // result. The pointers hold because the source value is not changed meanwhile.
    std::map<std::string, const json::Json*> members;
    for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
    json::Json out = json::Json::object();
    for (const auto& [key, member] : members) out[key] = sorted(*member);
    return out;
  }
  // The order of array elements carries meaning and stays; only objects inside them are sorted.
  // For example {"b":1,"a":[{"d":1,"c":2}]} becomes {"a":[{"c":2,"d":1}],"b":1}.
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  return value;
}

// The whole config is laid out afresh, so the file's former spacing and key order are not kept.
Status write_config(const fs::path& path, const json::Json& config) {
  return write_whole(path, json::to_pretty(sorted(config)));
}

// Whether the text holds a managed block: both markers, the first end not before the first
// begin. Gives the begin offset and the offset just past the end marker.
std::optional<std::pair<std::size_t, std::size_t>> find_block(std::string_view text) {
  auto begin = text.find(TARV_SKILL_BEGIN_MARKER);
  auto end = text.find(TARV_SKILL_END_MARKER);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  // With a begin marker at 10 and a 20-byte end marker at 50 this gives {10, 70}: substr(0, 10) is
  // the text before the block and substr(70) the text after it.
  return std::pair{begin, end + TARV_SKILL_END_MARKER.size()};
}

// The part common to all agent kinds; skill_document adds the front matter before it and the
// version line after it.
constexpr std::string_view kInstructions =
    "# Tarv (`tarv`) \u2014 workspace CLI\n"
    "\n"
    "Tarv is a local-first collaborative workspace app installed on this\n"
    "machine. Its CLI `tarv` manages workspaces (\"spaces\"), files, peer sync,\n"
    "and installed extensions.\n"
    "\n"
    "**Before using `tarv`, load the live skill index** \u2014 capabilities depend on\n"
    "which extensions are currently installed:\n"
    "\n"
    "```\n"
    "tarv --skill\n"
    "```\n"
    "\n"
    "Then load details on demand:\n"
    "\n"
    "```\n"
    "tarv <command> --skill      # e.g. tarv create --skill\n"
    "tarv <extension> --skill    # e.g. tarv tarv--sheets --skill\n"
    "```\n"
    "\n"
    "Append `--output json` to any command for machine-readable output.\n"
    "\n";

// Front matter is only recognised at the very top of a file, so this has to come before the
// instructions.
constexpr std::string_view kClaudeFrontMatter =
    "---\n"
    "name: tarv\n"
    "description: Tarv workspace CLI (tarv) \u2014 manage local-first collaborative workspaces, files, sync, and "
    "extensions. Use when working with Tarv spaces or tarv commands.\n"
    "---\n"
    "\n";

// alwaysApply makes Cursor include the rule in every chat, without matching it to open files
// first.
constexpr std::string_view kCursorFrontMatter =
    "---\n"
    "description: Tarv workspace CLI (tarv)\n"
    "alwaysApply: true\n"
    "---\n"
    "\n";

// Handles three states of the file: a block is present, other text is present, or there is nothing
// worth keeping.
Result<std::filesystem::path> install_marked_block(const Places& places, AgentKind kind, const fs::path& target) {
  auto existing = read_text(target);
  if (!existing) return std::unexpected(existing.error());
  std::string old = existing->value_or("");
  auto block = managed_block(places, kind);
  std::string next;
  if (auto found = find_block(old)) {
    // Only the block's own range is swapped, so the text on both sides stays byte for byte. No
    // newline is added, because whatever followed the old end marker is still there; repeated
    // installs therefore do not make the file grow.
    next = old.substr(0, found->first) + block + old.substr(found->second);
  } else if (!text::is_blank(old)) {
    // Trailing blank space is dropped first so that exactly one empty line parts the user's text
    // from the block: "Rules\n\n\n" becomes "Rules\n\n", then the block and a newline.
    next = std::string(text::trim_end(old)) + "\n\n" + block + "\n";
  } else {
    // A missing, empty or whitespace-only file ends up here.
    next = block + "\n";
  }
  if (auto written = write_whole(target, next); !written) return std::unexpected(written.error());
  return target;
}

Result<std::filesystem::path> install_desktop_entry(const Places& places, const fs::path& target) {
  auto read = read_json_config(target);
  if (!read) return std::unexpected(read.error());
  // A missing config starts as an empty object, so installing works before the app has written
  // one. A config of another shape is refused below, before anything is written.
  json::Json config = read->value_or(json::Json::object());
  if (!config.is_object()) return fail(target.string() + " is not a JSON object");
  auto servers = config.find("mcpServers");
  if (servers == config.end()) {
    config["mcpServers"] = json::Json::object();
    // Looked up again because the iterator from before the insertion was the end position and does
    // not refer to the new member.
    servers = config.find("mcpServers");
  }
  if (!servers->is_object()) return fail("mcpServers in " + target.string() + " is not an object");
  json::Json entry = json::Json::object();
  // The entry is built anew and replaces any earlier "tarv" entry whole, so a moved executable is
  // corrected by installing again. Other servers are left alone.
  entry["command"] = places.executable;
  entry["args"] = json::Json::array({"mcp"});
  (*servers)["tarv"] = std::move(entry);
  if (auto written = write_config(target, config); !written) return std::unexpected(written.error());
  return target;
}

// Undoes install_marked_block. A missing file is already in the wanted state and gives success.
Status remove_marked_block(const fs::path& target) {
  auto existing = read_text(target);
  if (!existing) return std::unexpected(existing.error());
  if (!*existing) return {};
  const std::string& old = **existing;
  std::string next = old;
  if (auto found = find_block(old)) {
    // Trimming both sides of the gap takes away the spacing the install put in. "A\n\n", block,
    // "\n\nB\n" gives "A" and "B\n", joined as "A\n\nB\n"; with only one side left, no blank line
    // is put in.
    auto before = text::trim_end(std::string_view(old).substr(0, found->first));
    auto after = text::trim_start(std::string_view(old).substr(found->second));
    next = std::string(before);
    if (!before.empty() && !after.empty()) next += "\n\n";
    next += after;
    if (!next.empty() && !next.ends_with('\n')) next += '\n';
  }
  // A file with nothing but blank space left is deleted, so one that held only the block does not
  // stay behind empty.
  if (!text::is_blank(next)) return write_whole(target, next);
  return remove_file(target);
}

// Text that does not parse is an error, but a valid config without a "tarv" entry, or of an
// unexpected shape, has nothing to remove and is left unwritten. After a removal "mcpServers"
// stays, even when empty.
Status remove_desktop_entry(const fs::path& target) {
  auto read = read_json_config(target);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  json::Json config = std::move(**read);
  if (!config.is_object()) return {};
  auto servers = config.find("mcpServers");
  if (servers == config.end() || !servers->is_object() || !servers->contains("tarv")) return {};
  servers->erase("tarv");
  return write_config(target, config);
}

}  // namespace

// These words are what parse_agent_id compares with and what the JSON output carries, so changing
// one breaks callers that pass or read it.
std::string_view agent_id(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "claude";
    case AgentKind::ClaudeDesktop: return "claude-desktop";
    case AgentKind::Cursor: return "cursor";
    case AgentKind::Copilot: return "copilot";
    case AgentKind::OpenCode: return "opencode";
    case AgentKind::Gemini: return "gemini";
  }
  return "";
}

// For people to read, in the list and in messages; it is not matched against input here.
std::string_view display_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::Claude: return "Claude Code";
    case AgentKind::ClaudeDesktop: return "Claude Desktop";
    case AgentKind::Cursor: return "Cursor";
    case AgentKind::Copilot: return "GitHub Copilot";
    case AgentKind::OpenCode: return "OpenCode";
    case AgentKind::Gemini: return "Gemini CLI";
  }
  return "";
}

Places Places::from_environment() {
  Places places;
  places.home = home_folder();
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and ~/.config is
  // used. With no home either, the config folder stays unset.
  if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute())
    places.config = *xdg;
  else if (places.home)
    places.config = *places.home / ".config";
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  // The working folder may have been deleted; it is then left unset, and only a project install
  // without an explicit folder fails for it.
  if (!ec) places.current_dir = cwd;
  places.extensions_dir = paths::extensions_dir();
  places.executable = running_executable();
  return places;
}

// Without a target the answer is the detected agents, possibly none, which is not an error.
Result<std::vector<AgentKind>> parse_agent_id(const Places& places, const std::optional<std::string>& target) {
  std::vector<AgentKind> kinds;
  if (!target) {
    for (auto kind : kAgentKinds)
      if (is_detected(places, kind)) kinds.push_back(kind);
    return kinds;
  }
  // A named agent need not be detected, so its files can be put in place before the agent itself.
  // The match is exact, including case.
  for (auto kind : kAgentKinds)
    if (agent_id(kind) == *target) return std::vector<AgentKind>{kind};
  std::string known;
  for (auto kind : kAgentKinds) known += (known.empty() ? "" : ", ") + std::string(agent_id(kind));
  return fail("Unknown agent '" + *target + "'. Known agents: " + known);
}

// Goes by the folders an agent leaves behind, and one is enough. Bases that are unknown add no
// candidate, so with neither home nor config the answer is false.
bool is_detected(const Places& places, AgentKind kind) {
  std::vector<fs::path> candidates;
  auto home = [&](const char* name) {
    if (places.home) candidates.push_back(*places.home / name);
  };
  auto config = [&](const char* name) {
    if (places.config) candidates.push_back(*places.config / name);
  };
  switch (kind) {
    case AgentKind::Claude: home(".claude"); break;
    case AgentKind::ClaudeDesktop: config("Claude"); break;
    case AgentKind::Cursor: home(".cursor"); config("Cursor"); break;
    // Both places are tried because XDG_CONFIG_HOME may point away from ~/.config.
    case AgentKind::Copilot: config("github-copilot"); home(".config/github-copilot"); break;
    case AgentKind::OpenCode: config("opencode"); home(".config/opencode"); break;
    case AgentKind::Gemini: home(".gemini"); break;
  }
  for (const auto& candidate : candidates)
    if (is_folder(candidate)) return true;
  return false;
}

// No value means that the agent has no global target here, or that a folder needed to build the
// path is unknown.
std::optional<fs::path> global_target_path(const Places& places, AgentKind kind) {
  if (!places.home) return std::nullopt;
  const fs::path& home = *places.home;
  switch (kind) {
    case AgentKind::Claude: return home / ".claude" / "skills" / "tarv" / "SKILL.md";
    case AgentKind::ClaudeDesktop:
      if (!places.config) return std::nullopt;
      return *places.config / "Claude" / "claude_desktop_config.json";
    case AgentKind::Cursor:
    case AgentKind::Copilot: return std::nullopt;
    case AgentKind::OpenCode: return home / ".config" / "opencode" / "AGENTS.md";
    case AgentKind::Gemini: return home / ".gemini" / "GEMINI.md";
  }
  return std::nullopt;
}

Result<fs::path> project_target_path(const Places& places, AgentKind kind, bool project_scope,
                                     const std::optional<fs::path>& project_folder) {
  if (!project_scope) {
    if (auto target = global_target_path(places, kind)) return *target;
    return fail(std::string(display_name(kind)) +
                " does not support a global Tarv skill (its global rules are managed in the app itself) \u2014 "
                "install per project instead");
  }
  if (kind == AgentKind::ClaudeDesktop)
    return fail("Claude Desktop is configured globally via its MCP config \u2014 use --global");
  // An explicit folder wins over the working folder.
  auto folder = project_folder ? project_folder : places.current_dir;
  if (!folder) return fail("Cannot determine project directory");
  switch (kind) {
    case AgentKind::Claude: return *folder / ".claude" / "skills" / "tarv" / "SKILL.md";
    case AgentKind::Cursor: return *folder / ".cursor" / "rules" / "tarv.mdc";
    case AgentKind::Copilot: return *folder / ".github" / "copilot-instructions.md";
    case AgentKind::OpenCode: return *folder / "AGENTS.md";
    case AgentKind::Gemini: return *folder / "GEMINI.md";
    // Turned away above; listed so that the switch covers each kind.
    case AgentKind::ClaudeDesktop: break;
  }
  return fail("Cannot determine project directory");
}

std::string skill_document(const Places& places, AgentKind kind) {
  std::string out;
  if (kind == AgentKind::Claude) out += kClaudeFrontMatter;
  if (kind == AgentKind::Cursor) out += kCursorFrontMatter;
  out += kInstructions;
  out += "<!-- installed by `tarv agent install`; " + skill::skill_version_comment(places.extensions_dir) + " -->\n";
  return out;
}

// Ends right at the end marker without a newline: callers that start or extend a file add one, and
// a replacement keeps the one already there.
std::string managed_block(const Places& places, AgentKind kind) {
  auto document = skill_document(places, kind);
  return std::string(TARV_SKILL_BEGIN_MARKER) + "\n" + std::string(text::trim_end(document)) + "\n" +
         std::string(TARV_SKILL_END_MARKER);
}

Result<std::optional<json::Json>> read_json_config(const fs::path& path) {
  auto text = tarv::fs::read_whole_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<json::Json>();
    return fail("Failed to read " + path.string() + ": " + os_error_text(text.error().value()));
  }
  auto value = json::parse_lenient(*text);
  // An error rather than an empty value, so an install does not replace a config it could not
  // understand.
  if (!value) return fail(path.string() + " is not valid JSON: " + value.error());
  return std::optional<json::Json>(std::move(*value));
}

// Path first, then its parent folders, then the write in the form the kind needs. Installing again
// is also how an existing copy is refreshed.
Result<fs::path> install_agent(const Places& places, AgentKind kind, bool project_scope,
                               const std::optional<fs::path>& project_folder) {
  auto target = project_target_path(places, kind, project_scope, project_folder);
  if (!target) return target;
  if (auto parent = target->parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("Failed to create " + parent.string() + ": " + os_error_text(ec.value()));
  }
  if (kind == AgentKind::ClaudeDesktop) return install_desktop_entry(places, *target);
  if (is_marked_block_kind(kind)) return install_marked_block(places, kind, *target);
  // Claude and Cursor get a file of their own, which is replaced whole; edits made to it by hand
  // are lost.
  if (auto written = write_whole(*target, skill_document(places, kind)); !written)
    return std::unexpected(written.error());
  return target;
}

Status remove_agent(const Places& places, AgentKind kind, bool project_scope,
                    const std::optional<fs::path>& project_folder) {
  auto target = project_target_path(places, kind, project_scope, project_folder);
  if (!target) return std::unexpected(target.error());
  // Nothing there counts as removed, so removal can be repeated.
  if (!exists_here(*target)) return {};
  if (kind == AgentKind::ClaudeDesktop) return remove_desktop_entry(*target);
  if (is_marked_block_kind(kind)) return remove_marked_block(*target);
  if (auto removed = remove_file(*target); !removed) return removed;
  // Only the Claude layout has a folder named "tarv" around its file. Cursor's file sits in
  // "rules", which other rules share, so that folder is left.
  if (auto folder = target->parent_path(); folder.filename() == "tarv") {
    std::error_code ec;
    fs::remove(folder, ec);  // only when empty; a failure leaves it
  }
  return {};
}

// Answers yes or no only: a file that cannot be read or parsed counts as not installed, so one bad
// config does not stop the list. Cursor and Copilot have no global path and leave at the first
// test.
bool is_installed_globally(const Places& places, AgentKind kind) {
  auto target = global_target_path(places, kind);
  if (!target) return false;
  switch (kind) {
    case AgentKind::Claude:
    case AgentKind::Cursor: return exists_here(*target);
    case AgentKind::ClaudeDesktop: {
      auto config = read_json_config(*target);
      if (!config || !*config || !(*config)->is_object()) return false;
      auto servers = (*config)->find("mcpServers");
      return servers != (*config)->end() && servers->is_object() && servers->contains("tarv");
    }
    default: {
      auto existing = read_text(*target);
      // The begin marker alone is enough here, whereas find_block also wants the end marker.
      return existing && *existing && (*existing)->find(TARV_SKILL_BEGIN_MARKER) != std::string::npos;
    }
  }
}

std::vector<std::pair<std::string, Result<fs::path>>> install_for_detected_agents(const Places& places,
                                                                                 const fs::path& folder) {
  std::vector<std::pair<std::string, Result<fs::path>>> results;
  for (auto kind : kAgentKinds) {
    // Claude Desktop has no project form and would only produce an error entry.
    if (!is_detected(places, kind) || kind == AgentKind::ClaudeDesktop) continue;
    // Copilot's file lives in .github, and install_agent would create that folder; a project
    // without one is passed over.
    if (kind == AgentKind::Copilot && !is_folder(folder / ".github")) continue;
    // Each outcome is kept with its agent's id, so one failure does not stop the others.
    results.emplace_back(std::string(agent_id(kind)), install_agent(places, kind, true, folder));
  }
  return results;
}

std::vector<std::pair<std::string, Result<fs::path>>> install_for_detected_agents(const fs::path& folder) {
  return install_for_detected_agents(Places::from_environment(), folder);
}

Status run_agent_command(const AgentCommand& command, bool json_output, std::ostream& out, const Places& places) {
  using Action = AgentCommand::Action;
  if (command.action == Action::List) {
    if (json_output) {
      json::Json list = json::Json::array();
      for (auto kind : kAgentKinds) {
        json::Json row = json::Json::object();
        row["id"] = agent_id(kind);
        row["name"] = display_name(kind);
        // "installed" tells whether the agent was found on the machine; "skill_installed" tells
        // whether its global target holds the Tarv content.
        row["installed"] = is_detected(places, kind);
        row["skill_installed"] = is_installed_globally(places, kind);
        auto target = global_target_path(places, kind);
        row["global_target"] = target ? json::Json(target->string()) : json::Json(nullptr);
        list.push_back(std::move(row));
      }
      out << json::to_pretty(list) << '\n';
      return {};
    }
    // Only the text form is cut short when no agent is found; the JSON form has a row for each
    // known agent either way.
    bool any = false;
    for (auto kind : kAgentKinds) any = any || is_detected(places, kind);
    if (!any) {
      out << "No known AI agents detected on this machine.\n";
      return {};
    }
    for (auto kind : kAgentKinds) {
      out << fmt::format("  {:<10} {:<16} {:<12} {}\n", agent_id(kind), display_name(kind),
                         is_detected(places, kind) ? "detected" : "not found",
                         is_installed_globally(places, kind) ? "skill installed" : "skill not installed");
    }
    return {};
  }

  auto kinds = parse_agent_id(places, command.target);
  if (!kinds) return std::unexpected(kinds.error());
  // Project scope is the default; global has to be asked for.
  const bool project_scope = !command.global;

  if (command.action == Action::Install) {
    if (kinds->empty()) {
      out << "No agents detected \u2014 specify one explicitly with --target <agent>.\n";
      return {};
    }
    json::Json outcomes = json::Json::array();
    // Output is gathered and printed after the loop, so a command that fails on a named agent
    // prints no partial result.
    std::string lines;
    for (auto kind : *kinds) {
      auto id = std::string(agent_id(kind));
      auto installed = install_agent(places, kind, project_scope, command.path);
      // A named agent that fails makes the whole command fail. Among detected agents it becomes a
      // "skipped" row: a global install with Claude and Cursor detected installs the first and
      // skips the second, which has no global path.
      if (!installed && command.target) return std::unexpected(installed.error());
      json::Json row = json::Json::object();
      row["agent"] = id;
      if (installed) {
        row["path"] = installed->string();
        row["status"] = "installed";
        lines += "  " + id + " \u2014 installed: " + installed->string() + "\n";
      } else {
        row["reason"] = installed.error();
        row["status"] = "skipped";
        lines += "  " + id + " \u2014 skipped: " + installed.error() + "\n";
      }
      outcomes.push_back(std::move(row));
    }
    if (json_output)
      out << json::to_pretty(outcomes) << '\n';
    else
      out << lines;
    return {};
  }

  // Actions other than List and Install arrive here and are treated as removal, with the same
  // split between a named agent and detected ones. Text lines are printed as each agent is done.
  for (auto kind : *kinds) {
    auto id = std::string(agent_id(kind));
    auto removed = remove_agent(places, kind, project_scope, command.path);
    if (!removed) {
      if (command.target) return removed;
      if (!json_output) out << "  " << id << " \u2014 skipped: " << removed.error() << "\n";
      continue;
    }
    if (!json_output) out << "  " << id << " \u2014 removed\n";
  }
  if (json_output) out << "{\"status\":\"ok\"}\n";
  return {};
}

}  // namespace tarv::agents
