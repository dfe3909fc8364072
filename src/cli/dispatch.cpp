/*
 * Carries out the parsed command and returns the exit status. dispatch picks out the words with a
 * flow of their own (shell, serve, MCP, extensions) and hands the rest to run_one_shot together
 * with show_special_answer, which can take over the display of an answer. The handlers share the
 * CliContext for the transport and the output streams, and the hooks for waiting and shutting
 * down. Where the shutdown hook is called here, it comes after the work that needs the transport.
 */
#include "cli/dispatch.h"

#include "cli/ext_command.h"
#include "cli/markdown.h"
#include "cli/mcp_command.h"
#include "cli/one_shot.h"
#include "cli/output.h"
#include "cli/shell.h"
#include "extensions/run.h"
#include "paths/app_paths.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "platform/util/control_text.h"
#include "platform/util/os_error.h"
#include "workspace/fingerprint.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;
namespace fs_read = tarv::fs;
namespace rq = core::request;

int run_serve(const Cli& cli, CliContext& ctx, const DispatchHooks& hooks) {
  // The path is made absolute against this process's working directory, because the core may run
  // in another process with a different one. Without --space the request carries an empty path.
  rq::StartSync start{cli.space ? absolute_text(*cli.space, working_dir()) : std::string(),
                      cli.relay_url};
  auto result = ctx.transport->execute(start);
  if (!result) return fail_command(result.error().display(), ctx, hooks);
  // There are two layers of failure: above, the call itself failed; here it went through and the
  // core answered with an error.
  if (const auto* refused = std::get_if<core::response::Error>(&*result)) {
    // A follower's daemon would host nothing: the leader refused (sync already runs there,
    // the space does not exist), so say so and end. The leader itself still serves the
    // control channel, and shows why sync did not start.
    if (!hooks.leader) return fail_command(refused->message, ctx, hooks);
    *ctx.err << "Error: " << escape_controls(refused->message, LineBreaks::Keep) << '\n';
    log::warn("[CLI] sync did not start", {{"op", "serve_sync_refused"}, {"error", refused->message}});
  }
  *ctx.out << "Tarv daemon running in background. Press Ctrl+C to exit.\n";
  // Flushed before the wait, otherwise a script reading through a pipe might not see the line
  // until the daemon ends.
  ctx.out->flush();
  log::info("[CLI] serving", {{"op", "serve_started"}});
  // Blocks until the hook returns. With no hook set, the function runs straight on to the
  // shutdown.
  if (hooks.wait_for_interrupt) hooks.wait_for_interrupt();
  *ctx.out << "Shutting down daemon...\n";
  ctx.out->flush();
  if (hooks.shutdown) hooks.shutdown();
  return 0;
}

int run_external(const cmd::External& ext, CliContext& ctx, const DispatchHooks& hooks) {
  auto answer = run_extension_words(ext.words);
  if (!answer) return fail_command(answer.error(), ctx, hooks);
  // An extension that answers with empty text prints nothing, not even an empty line.
  if (!answer->empty()) *ctx.out << *answer << '\n';
  ctx.out->flush();
  return 0;
}

// The two words whose successful answer is shown by the front end itself: `doctor
// --compare` grades this device's report against another, `text render` prints HTML.
std::optional<int> show_special_answer(const Commands& command, const core::CommandResponse& result,
                                       CliContext& ctx, const DispatchHooks& hooks) {
  // A `doctor` without --compare, or one whose answer is not Success, falls through to the nullopt
  // at the end, which means the answer was not handled here.
  if (const auto* doctor = std::get_if<cmd::Doctor>(&command);
      doctor && doctor->compare && std::holds_alternative<core::response::Success>(result)) {
    // The path is used as typed, so a relative one is looked up from this process's working
    // directory.
    auto other = fs_read::read_whole_file(fs::path(*doctor->compare));
    if (!other) {
      *ctx.err << "Could not read " << *doctor->compare << ": " << os_error_text(other.error().value())
               << '\n';
      if (hooks.shutdown) hooks.shutdown();
      return 1;
    }
    // The other report came from another device: its file names are shown as the names in a
    // listing are, with their control characters escaped.
    *ctx.out << escape_controls(workspace::fingerprint::compare_reports(std::get<core::response::Success>(result).message,
                                                             *other, *doctor->compare),
                                LineBreaks::Keep)
             << '\n';
    ctx.out->flush();
    if (hooks.shutdown) hooks.shutdown();
    return 0;
  }
  // The sub-word is tested as well as the answer, because `cat` sends the same ReadFile request
  // and its content must not be turned into HTML.
  if (const auto* text = std::get_if<cmd::Text>(&command);
      text && std::holds_alternative<text_cmd::Render>(text->sub) &&
      std::holds_alternative<core::response::FileContent>(result)) {
    auto html = markdown_to_html(std::get<core::response::FileContent>(result).content);
    if (html) *ctx.out << *html << '\n';
    else *ctx.err << "Error rendering markdown: " << html.error() << '\n';
    if (hooks.shutdown) hooks.shutdown();
    return 0;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> run_extension_words(const std::vector<std::string>& words) {
  if (words.empty()) return fail("no extension named");
  std::string action = words.size() > 1 ? words[1] : std::string();
  std::vector<std::string> args;
  // The size check keeps begin() + 2 within the vector. {"my-ext", "open", "a.txt"} runs "my-ext"
  // with action "open" and one argument; {"my-ext"} alone gives an empty action and no arguments.
  if (words.size() > 2) args.assign(words.begin() + 2, words.end());
  return extensions::run::run_extension(paths::extensions_dir(), words[0], working_dir(), action, args);
}

int dispatch(const Cli& cli, CliContext& ctx, std::istream& in, const DispatchHooks& hooks) {
  if (!cli.command || std::holds_alternative<cmd::Repl>(*cli.command)) {
    // Also the path of a bare `tarv`. The shell works through ctx, so the shutdown waits until it
    // has returned, and runs whether or not it failed.
    auto status = run_shell(ctx, in);
    if (hooks.shutdown) hooks.shutdown();
    if (!status) {
      *ctx.err << "Error: " << status.error() << '\n';
      return 1;
    }
    return 0;
  }
  const Commands& command = *cli.command;
  // Serve, like the MCP server and extension words below, is taken out before the one-shot path,
  // as to_command_request refuses these words.
  if (std::holds_alternative<cmd::Serve>(command)) return run_serve(cli, ctx, hooks);
  if (std::holds_alternative<cmd::Mcp>(command)) {
    auto status = mcp::run_mcp_server(ctx, in);
    if (hooks.shutdown) hooks.shutdown();
    if (!status) {
      *ctx.err << "Error: " << status.error() << '\n';
      return 1;
    }
    return 0;
  }
  if (const auto* ext = std::get_if<cmd::Ext>(&command)) {
    auto status = ext::run_ext_command(ext->sub, ctx);
    if (!status) return fail_command(status.error(), ctx, hooks);
    return 0;
  }
  if (const auto* external = std::get_if<cmd::External>(&command)) return run_external(*external, ctx, hooks);
  // show_special_answer is passed as a callback, since it needs the core's response, which does
  // not exist yet at this point.
  return run_one_shot(cli, command, ctx, hooks, show_special_answer);
}

}  // namespace tarv::cli
