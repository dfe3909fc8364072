#include "cli/app.h"

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli/agent_command.h"
#include "cli/context.h"
#include "cli/dispatch.h"
#include "cli/logging.h"
#include "cli/migrate.h"
#include "cli/skill.h"
#include "core/channel.h"
#include "core/events.h"
#include "core/leader.h"
#include "cli/pin_prompt.h"
#include "crdt/client_id.h"
#include "paths/unicode_text.h"
#include "platform/log/log.h"
#include "platform/util/os_error.h"
#include "sync/tier2/wiring.h"
#include "trash/retention.h"
#include "workspace/registry.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;

// Blocks SIGINT and SIGTERM in every thread started after this call, so one thread can wait
// for them with sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// The data directory holds the device key, the trust list and the control socket: only its
// owner may enter it. Parents are made as usual; an existing folder is left as it is.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create the data directory " + dir.string() + ": " + os_error_text(errno));
  return {};
}

void print_parse_exit(const ParseExit& e, std::ostream& out, std::ostream& err) {
  out << e.out;
  err << e.err;
  out.flush();
  err.flush();
}

}  // namespace

int run_main(const std::vector<std::string>& args, const Environment& env, std::istream& in,
             std::ostream& out, std::ostream& err) {
  if (skill::wants_skill(args)) return skill::answer_skill_request(args, out, err);

  auto parsed = parse_command_line(args, env.relay_url);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    print_parse_exit(*exit, out, err);
    return exit->status;
  }
  Cli cli = std::get<Cli>(std::move(parsed));

  if (cli.command) {
    if (const auto* agent = std::get_if<cmd::Agent>(&*cli.command)) {
      auto status = agent::run_agent_command(agent->sub, cli.output, out, err);
      if (!status) {
        err << "Error: " << status.error() << '\n';
        return 1;
      }
      return 0;
    }
  }

  auto data_dir = resolve_data_dir(env);
  if (!data_dir) {
    err << "Error: " << data_dir.error() << '\n';
    return 1;
  }
  if (auto made = ensure_private_dir(*data_dir); !made) {
    err << "Error: " << made.error() << '\n';
    return 1;
  }
  crdt::client_id::init(*data_dir);
  trash::load_retention(*data_dir);
  if (!env.data_dir) {
    if (auto home = data_home(env)) migrate_extension_folders(*home);
  }
  fs::path log_path = env.log_path ? fs::path(*env.log_path) : *data_dir / "tarv.log";
  bool is_mcp = cli.command && std::holds_alternative<cmd::Mcp>(*cli.command);
  bool file_logging = !is_mcp && !cli.output;
  if (file_logging) {
    if (auto logged = setup_file_log(log_path, *data_dir, env.log_filter, err); !logged) {
      err << "Error: " << logged.error() << '\n';
      return 1;
    }
  }

  // A registry that cannot be read would make every space look forgotten.
  if (auto registry = workspace::SpacesRegistry::load_strict(*data_dir); !registry) {
    err << "Error: " << registry.error() << '\n';
    log::shutdown();
    return 1;
  }

  bool serving = cli.command && std::holds_alternative<cmd::Serve>(*cli.command);
  sigset_t stop_signals{};
  if (serving) stop_signals = block_stop_signals();

  // Core events: nothing for the MCP server, JSON lines for --output json, console notices
  // otherwise. The PIN prompt never goes where standard output carries data.
  bool json = cli.output == OutputFormat::Json;
  std::shared_ptr<workspace::EventSink> inner;
  if (is_mcp) inner = std::make_shared<core::events::NullEventSink>();
  else if (json) inner = std::make_shared<core::events::JsonLinesEventSink>();
  else inner = std::make_shared<core::events::ReplEventSink>();
  auto prompt_writer = (is_mcp || json) ? PinPromptSink::Writer([](std::string_view t) {
    std::fwrite(t.data(), 1, t.size(), stderr);
    std::fflush(stderr);
  })
                                        : PinPromptSink::Writer([](std::string_view t) {
                                            std::fwrite(t.data(), 1, t.size(), stdout);
                                            std::fflush(stdout);
                                          });
  auto sink = std::make_shared<PinPromptSink>(inner, prompt_writer);

  // Files too large for one message move as chunks: the manager serves this device's chunk
  // store and pulls what peers announce.
  core::CoreHooks core_hooks;
  core_hooks.tune_sync = [](sync::manager::StartOptions& options) { sync::tier2::wire(options); };
  core::Leader coordinator(core::LeaderOptions{*data_dir, sink, std::move(core_hooks)});
  if (auto started = coordinator.start(); !started) {
    err << "Error: " << started.error().debug() << '\n';
    log::shutdown();
    return 1;
  }

  CliContext ctx{coordinator.transport(), cli.output, *data_dir, &out, &err};
  DispatchHooks hooks;
  hooks.shutdown = [&coordinator] { coordinator.shutdown(); };
  hooks.leader = coordinator.is_leader();
  hooks.wait_for_interrupt = [stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  };
  int status = dispatch(cli, ctx, in, hooks);
  log::shutdown();
  return status;
}

}  // namespace tarv::cli
