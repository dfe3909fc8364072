/*
 * Decides whether a command can be answered by a process that already leads the data directory,
 * and if so runs it. The checks go from the words, to the directory, to a live connection, and any
 * that fails gives nullopt before anything is changed. Once connected, the run is committed and
 * always ends in an exit status.
 */
#include "cli/follower.h"

#include "cli/context.h"
#include "cli/logging.h"
#include "cli/migrate.h"
#include "cli/one_shot.h"
#include "cli/skill.h"
#include "core/channel.h"
#include "platform/log/log.h"
#include "trash/retention.h"

namespace tarv::cli {

namespace fs = std::filesystem;

// The last branch is the default: a new command type is forwarded unless it is named above it.
bool forwards_alone(const Commands& command) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cmd::Repl> || std::is_same_v<T, cmd::Serve> ||
                      std::is_same_v<T, cmd::Mcp> || std::is_same_v<T, cmd::Ext> ||
                      std::is_same_v<T, cmd::External> || std::is_same_v<T, cmd::Agent>) {
          return false;
        } else if constexpr (std::is_same_v<T, cmd::Doctor>) {
          return !c.compare.has_value();
        } else if constexpr (std::is_same_v<T, cmd::Text>) {
          return !std::holds_alternative<text_cmd::Render>(c.sub);
        } else {
          return true;
        }
      },
      command);
}

std::optional<int> forward_to_running_leader(const std::vector<std::string>& args, const Environment& env,
                                             std::ostream& out, std::ostream& err) {
  if (skill::wants_skill(args)) return std::nullopt;
  auto parsed = parse_named_words(args, env.relay_url);
  auto* cli = std::get_if<Cli>(&parsed);
  if (cli == nullptr || !cli->command || !forwards_alone(*cli->command)) return std::nullopt;
  auto data_dir = resolve_data_dir(env);
  if (!data_dir) return std::nullopt;
  std::error_code ec;
  // A missing folder, or one that cannot be examined, counts as having no leader.
  if (!fs::is_directory(*data_dir, ec)) return std::nullopt;
  auto transport = core::connect_to_running_leader(*data_dir);
  if (!transport) return std::nullopt;

  // From here on this run is a follower, and start-up goes on as in the full program. The
  // settings the core reads (the CRDT client id's data directory) have no user here.
  trash::load_retention(*data_dir);
  // The move concerns folders under the XDG data home, so an explicit TARV_DATA_DIR skips it.
  if (!env.data_dir) {
    if (auto home = data_home(env)) migrate_extension_folders(*home);
  }
  // A chosen output format means no log file is opened and no "Logging to" line appears.
  if (!cli->output) {
    fs::path log_path = env.log_path ? fs::path(*env.log_path) : *data_dir / "tarv.log";
    if (auto logged = setup_file_log(log_path, *data_dir, env.log_filter, err); !logged) {
      err << "Error: " << logged.error() << '\n';
      return 1;
    }
  }
  CliContext ctx{transport, cli->output, *data_dir, &out, &err};
  // Default hooks leave `leader` false and both callbacks empty; Serve and Repl were already
  // turned away by forwards_alone.
  int status = run_one_shot(*cli, *cli->command, ctx, DispatchHooks{});
  log::shutdown();
  return status;
}

}  // namespace tarv::cli
