/*
 * Turns one parsed command into one core request and an exit status. An optional space is selected
 * first, then the command is converted, its relative paths are resolved against this process's
 * working directory, and the transport executes it. Failures before an answer go through one
 * shared exit that prints, shuts down and returns 1; an answer is printed here unless the caller's
 * hook takes it over.
 */
#include "cli/one_shot.h"

#include "cli/output.h"
#include "core/errors.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;
namespace rq = core::request;

// StartSync for the words that need sync running, SetCurrentSpace for the rest.
bool needs_sync(const Commands& c) {
  // The command alternatives listed here get StartSync as their preamble, which also carries the
  // relay URL; any other gets SetCurrentSpace.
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

}  // namespace

fs::path working_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

// The shutdown hook may be empty, so it is tested before the call. Returning the status lets
// callers end with a single return statement.
int fail_command(std::string_view text, CliContext& ctx, const DispatchHooks& hooks) {
  output::print_failure(text, ctx.json(), *ctx.out, *ctx.err);
  if (hooks.shutdown) hooks.shutdown();
  return 1;
}

int run_one_shot(const Cli& cli, const Commands& command, CliContext& ctx, const DispatchHooks& hooks,
                 const AnswerHook& answer_hook) {
  auto cwd = working_dir();
  if (cli.space) {
    core::CommandRequest pre = needs_sync(command)
        ? core::CommandRequest(rq::StartSync{absolute_text(*cli.space, cwd), cli.relay_url})
        : core::CommandRequest(rq::SetCurrentSpace{absolute_text(*cli.space, cwd)});
    // A refusal can arrive as a transport error or as an Error answer inside a successful result.
    // Both are turned into a CoreError below, so that one comparison covers them.
    auto r = ctx.transport->execute(std::move(pre));
    // Going on after a refused preamble would run the command in whatever space was current;
    // sync running already for this very space is what the command needs.
    const auto refusal = !r ? std::optional(r.error())
                            : is_error(*r) ? std::optional(core::CoreError::from_display(
                                                 std::get<core::response::Error>(*r).message))
                                           : std::nullopt;
    if (refusal && *refusal != core::CoreError::sync(core::kSyncAlreadyInitialized))
      return fail_command(refusal->display(), ctx, hooks);
  }
  // Conversion comes after the preamble, so a command that cannot be converted fails with the
  // space already selected.
  auto request = to_command_request(command);
  if (!request) return fail_command(request.error(), ctx, hooks);
  // This must precede the move into execute: the process that carries out the request may have
  // another working directory.
  absolutize_paths(*request, cwd);
  auto result = ctx.transport->execute(std::move(*request));
  if (!result) return fail_command(result.error().display(), ctx, hooks);
  // The hook is asked about Error answers too. When it gives a status, this function returns
  // without printing or calling hooks.shutdown, so the hook must have done both; with nullopt the
  // usual path continues.
  if (answer_hook) {
    if (auto status = answer_hook(command, *result, ctx, hooks)) return *status;
  }
  print_answer(*result, ctx);
  if (hooks.shutdown) hooks.shutdown();
  return is_error(*result) ? 1 : 0;
}

// Purely textual: the file system is not consulted and links are not resolved. With cwd
// /home/u/work, "../a" becomes /home/u/a. Empty and absolute paths, and any path when cwd is
// unknown, come back unchanged.
std::string absolute_text(const std::string& path, const fs::path& cwd) {
  if (path.empty()) return path;
  fs::path p(path);
  if (p.is_absolute() || cwd.empty()) return path;
  return (cwd / p).lexically_normal().string();
}

// Rewrites the request in place. Request types without a branch pass through untouched, so a new
// request with a host path needs its own branch here, or its relative path reaches the core as
// typed.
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

}  // namespace tarv::cli
