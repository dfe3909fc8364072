#include "cli/dispatch.h"


#include "cli/ext_command.h"
#include "cli/markdown.h"
#include "cli/mcp_command.h"
#include "cli/output.h"
#include "cli/shell.h"
#include "extensions/run.h"
#include "paths/app_paths.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "workspace/fingerprint.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;
namespace fs_read = tarv::fs;
namespace rq = core::request;

fs::path working_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

// StartSync for the words that need sync running, SetCurrentSpace for the rest.
bool needs_sync(const Commands& c) {
  return std::holds_alternative<cmd::Stop>(c) || std::holds_alternative<cmd::Discover>(c) ||
         std::holds_alternative<cmd::Peers>(c) || std::holds_alternative<cmd::Connect>(c);
}

bool is_error(const core::CommandResponse& r) { return std::holds_alternative<core::response::Error>(r); }

// Prints a response; in json mode an error answer has the failure line's shape, so that a
// leader and a follower print the same bytes.
void print_answer(const core::CommandResponse& response, CliContext& ctx) {
  if (ctx.json() && is_error(response)) {
    output::print_failure(std::get<core::response::Error>(response).message, true, *ctx.out, *ctx.err);
    return;
  }
  output::print_response(response, ctx.output, *ctx.out, *ctx.err);
}

int failure(std::string_view text, CliContext& ctx, const DispatchHooks& hooks) {
  output::print_failure(text, ctx.json(), *ctx.out, *ctx.err);
  if (hooks.shutdown) hooks.shutdown();
  return 1;
}

int run_serve(const Cli& cli, CliContext& ctx, const DispatchHooks& hooks) {
  rq::StartSync start{cli.space ? absolute_text(*cli.space, working_dir()) : std::string(),
                      cli.relay_url};
  auto result = ctx.transport->execute(start);
  if (!result) return failure(result.error().display(), ctx, hooks);
  if (const auto* refused = std::get_if<core::response::Error>(&*result)) {
    // A follower's daemon would host nothing: the leader refused (sync already runs there,
    // the space does not exist), so say so and end. The leader itself still serves the
    // control channel, and shows why sync did not start.
    if (!hooks.leader) return failure(refused->message, ctx, hooks);
    *ctx.err << "Error: " << refused->message << '\n';
    log::warn("[CLI] sync did not start", {{"op", "serve_sync_refused"}, {"error", refused->message}});
  }
  *ctx.out << "Tarv daemon running in background. Press Ctrl+C to exit.\n";
  ctx.out->flush();
  log::info("[CLI] serving", {{"op", "serve_started"}});
  if (hooks.wait_for_interrupt) hooks.wait_for_interrupt();
  *ctx.out << "Shutting down daemon...\n";
  ctx.out->flush();
  if (hooks.shutdown) hooks.shutdown();
  return 0;
}

int run_external(const cmd::External& ext, CliContext& ctx, const DispatchHooks& hooks) {
  auto answer = run_extension_words(ext.words);
  if (!answer) return failure(answer.error(), ctx, hooks);
  if (!answer->empty()) *ctx.out << *answer << '\n';
  ctx.out->flush();
  return 0;
}

int run_one_shot(const Cli& cli, const Commands& command, CliContext& ctx, const DispatchHooks& hooks) {
  auto cwd = working_dir();
  if (cli.space) {
    core::CommandRequest pre = needs_sync(command)
        ? core::CommandRequest(rq::StartSync{absolute_text(*cli.space, cwd), cli.relay_url})
        : core::CommandRequest(rq::SetCurrentSpace{absolute_text(*cli.space, cwd)});
    auto r = ctx.transport->execute(std::move(pre));
    if (!r) return failure(r.error().display(), ctx, hooks);
    // Going on after a refused preamble would run the command in whatever space was current.
    if (is_error(*r)) return failure(std::get<core::response::Error>(*r).message, ctx, hooks);
  }
  auto request = to_command_request(command);
  if (!request) return failure(request.error(), ctx, hooks);
  absolutize_paths(*request, cwd);
  auto result = ctx.transport->execute(std::move(*request));
  if (!result) return failure(result.error().display(), ctx, hooks);

  if (const auto* doctor = std::get_if<cmd::Doctor>(&command);
      doctor && doctor->compare && std::holds_alternative<core::response::Success>(*result)) {
    auto other = fs_read::read_whole_file(fs::path(*doctor->compare));
    if (!other) {
      *ctx.err << "Could not read " << *doctor->compare << ": " << core::os_error_text(other.error().value())
               << '\n';
      if (hooks.shutdown) hooks.shutdown();
      return 1;
    }
    *ctx.out << fingerprint::compare_reports(std::get<core::response::Success>(*result).message, *other,
                                             *doctor->compare)
             << '\n';
    ctx.out->flush();
    if (hooks.shutdown) hooks.shutdown();
    return 0;
  }
  if (const auto* text = std::get_if<cmd::Text>(&command);
      text && std::holds_alternative<text_cmd::Render>(text->sub) &&
      std::holds_alternative<core::response::FileContent>(*result)) {
    auto html = markdown_to_html(std::get<core::response::FileContent>(*result).content);
    if (html) *ctx.out << *html << '\n';
    else *ctx.err << "Error rendering markdown: " << html.error() << '\n';
    if (hooks.shutdown) hooks.shutdown();
    return 0;
  }
  print_answer(*result, ctx);
  if (hooks.shutdown) hooks.shutdown();
  return is_error(*result) ? 1 : 0;
}

}  // namespace

Result<std::string> run_extension_words(const std::vector<std::string>& words) {
  if (words.empty()) return fail("no extension named");
  std::string action = words.size() > 1 ? words[1] : std::string();
  std::vector<std::string> args;
  if (words.size() > 2) args.assign(words.begin() + 2, words.end());
  return extensions::run::run_extension(paths::extensions_dir(), words[0], working_dir(), action, args);
}

std::string absolute_text(const std::string& path, const fs::path& cwd) {
  if (path.empty()) return path;
  fs::path p(path);
  if (p.is_absolute() || cwd.empty()) return path;
  return (cwd / p).lexically_normal().string();
}

void absolutize_paths(core::CommandRequest& request, const fs::path& cwd) {
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, rq::CreateSpace>) {
          if (r.path) r.path = absolute_text(*r.path, cwd);
        } else if constexpr (std::is_same_v<T, rq::RespondToSpaceOffer>) {
          if (r.target_path) r.target_path = absolute_text(*r.target_path, cwd);
        } else if constexpr (std::is_same_v<T, rq::InstallExtension>) {
          r.archive_path = absolute_text(r.archive_path, cwd);
        } else if constexpr (std::is_same_v<T, rq::StartSync>) {
          r.space_path = absolute_text(r.space_path, cwd);
        } else if constexpr (std::is_same_v<T, rq::SetCurrentSpace>) {
          r.space_path = absolute_text(r.space_path, cwd);
        } else if constexpr (std::is_same_v<T, rq::MountSpace>) {
          r.path = absolute_text(r.path, cwd);
        }
      },
      request);
}

int dispatch(const Cli& cli, CliContext& ctx, std::istream& in, const DispatchHooks& hooks) {
  if (!cli.command || std::holds_alternative<cmd::Repl>(*cli.command)) {
    auto status = run_shell(ctx, in);
    if (hooks.shutdown) hooks.shutdown();
    if (!status) {
      *ctx.err << "Error: " << status.error() << '\n';
      return 1;
    }
    return 0;
  }
  const Commands& command = *cli.command;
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
    if (!status) return failure(status.error(), ctx, hooks);
    return 0;
  }
  if (const auto* external = std::get_if<cmd::External>(&command)) return run_external(*external, ctx, hooks);
  return run_one_shot(cli, command, ctx, hooks);
}

}  // namespace tarv::cli
