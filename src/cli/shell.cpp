/*
 * Runs an interactive loop that splits a line into words, maps the words to a command and carries
 * it out. Help and quit are settled in the loop, ext commands and extension words run without the
 * transport, and the rest become a core request that goes through ctx.transport and comes back as
 * text. A failed command is printed on the error stream and the loop goes on. Parsing keeps no
 * state between lines, so parse_shell_words can be called alone with a word list.
 */
#include "cli/shell.h"

#include <filesystem>
#include <memory>

#include "cli/dispatch.h"
#include "cli/ext_command.h"
#include "cli/markdown.h"
#include "cli/output.h"
#include "platform/log/log.h"
#include "platform/util/control_text.h"

namespace tarv::cli {
namespace {

// Looked for as a substring of the error's text, so the hint about an unreachable peer depends on
// this exact wording appearing there.
constexpr std::string_view kUnreachable = "stale network record";

// The range from tab to carriage return covers 0x09 to 0x0D. Taking an unsigned char keeps UTF-8
// bytes from 0x80 up positive, so none of them falls into the range.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000: the length
// of the white-space character at `i`, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which matches no pattern below, so a character cut off at the
  // end of the line gives 0 instead of an out-of-range read.
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (is_space(b(0))) return 1;
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  // Third bytes 80 to 8A are U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F.
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

ShellCommand run(Commands c) { return {ShellCommand::Kind::Run, std::move(c)}; }

void print_failure_text(const std::string& text, std::ostream& err) {
  if (text.find(kUnreachable) != std::string::npos)
    err << "[!] Peer unreachable. They may have closed the app or disconnected.\n";
  else
    err << "Error: " << escape_controls(text, LineBreaks::Keep) << '\n';
  err.flush();
}

void print_result(const Commands& command, const core::CommandResponse& response, std::ostream& out,
                  std::ostream& err) {
  // Only a FileContent answer to `text render` becomes HTML. Another answer to the same command,
  // such as an error, falls through to render_text, which is why the command is needed here beside
  // the response.
  if (const auto* text = std::get_if<cmd::Text>(&command);
      text && std::holds_alternative<text_cmd::Render>(text->sub) &&
      std::holds_alternative<core::response::FileContent>(response)) {
    auto html = markdown_to_html(std::get<core::response::FileContent>(response).content);
    if (html) out << *html << '\n';
    else err << "Error rendering markdown: " << html.error() << '\n';
    out.flush();
    return;
  }
  output::render_text(response, out, err);
}

}  // namespace

// Quotes and backslashes have no special meaning: `create a "my dir"` gives four words, which fits
// no form of create and so runs as an extension.
std::vector<std::string> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < line.size();) {
    if (std::size_t n = unicode_space_at(line, i); n > 0) {
      // A second separator in a row finds current empty and adds nothing, so runs of white space
      // and blanks at either end never yield empty words.
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // collected.
      current.clear();
      i += n;
    } else {
      current.push_back(line[i++]);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

ShellCommand parse_shell_words(const std::vector<std::string>& w) {
  const std::size_t n = w.size();
  // The count is compared first, so w[0] is not read on an empty list, and a match on count is
  // what makes w[1], w[2] and w[3] valid in the lines below.
  auto is = [&](std::size_t count, std::string_view first) { return n == count && w[0] == first; };
  if (n == 0) return {ShellCommand::Kind::Help, std::nullopt};
  if (is(1, "ls")) return run(cmd::Ls{});
  if (is(2, "ls")) return run(cmd::Ls{w[1]});
  if (is(2, "cat")) return run(cmd::Cat{w[1]});
  if (is(1, "spaces")) return run(cmd::Spaces{});
  if (is(2, "create")) return run(cmd::Create{w[1], std::nullopt});
  if (is(3, "create")) return run(cmd::Create{w[1], w[2]});
  if (is(1, "status")) return run(cmd::Status{});
  if (is(2, "status") && w[1] == "--perf") return run(cmd::Perf{});
  if (is(1, "stop")) return run(cmd::Stop{});
  if (is(1, "discover")) return run(cmd::Discover{});
  if (is(1, "peers")) return run(cmd::Peers{});
  if (is(2, "connect")) return run(cmd::Connect{w[1]});
  if (is(2, "revoke")) return run(cmd::Revoke{w[1]});
  if (is(2, "disconnect")) return run(cmd::Disconnect{w[1]});
  // Any other third word, as in `pin p yes`, matches nothing here and ends up as an extension call
  // at the bottom.
  if (is(3, "pin") && (w[2] == "accept" || w[2] == "reject")) return run(cmd::Pin{w[1], w[2]});
  if (is(3, "offer") && (w[2] == "accept" || w[2] == "reject")) return run(cmd::Offer{w[1], w[2], std::nullopt});
  // Only accept takes a path; `offer p reject x` has four words but fails this test and becomes
  // External.
  if (is(4, "offer") && w[2] == "accept") return run(cmd::Offer{w[1], w[2], w[3]});
  if (is(1, "help")) return {ShellCommand::Kind::Help, std::nullopt};
  if (is(1, "quit") || is(1, "exit")) return {ShellCommand::Kind::Quit, std::nullopt};
  // An unknown subcommand or a wrong word count leaves this block without returning, so `ext foo`
  // also reaches the External fallback.
  if (n >= 2 && w[0] == "ext") {
    const auto& s = w[1];
    if (n == 2 && s == "list") return run(cmd::Ext{ext_cmd::List{}});
    if (n == 2 && s == "search") return run(cmd::Ext{ext_cmd::Search{}});
    if (n == 3 && s == "search") return run(cmd::Ext{ext_cmd::Search{w[2]}});
    if (n == 2 && s == "update") return run(cmd::Ext{ext_cmd::Update{}});
    if (n == 3 && s == "update") return run(cmd::Ext{ext_cmd::Update{w[2]}});
    if (n == 3 && s == "info") return run(cmd::Ext{ext_cmd::Info{w[2]}});
    if (n == 3 && s == "install") return run(cmd::Ext{ext_cmd::Install{w[2]}});
    if (n == 3 && s == "install-file") return run(cmd::Ext{ext_cmd::InstallFile{w[2]}});
  }
  if (n == 3 && w[0] == "text") {
    if (w[1] == "read") return run(cmd::Text{text_cmd::Read{w[2]}});
    if (w[1] == "edit") return run(cmd::Text{text_cmd::Edit{w[2]}});
    if (w[1] == "render") return run(cmd::Text{text_cmd::Render{w[2]}});
  }
  // The whole list is passed on, first word included, because that word names what to run.
  return run(cmd::External{w});
}

void print_shell_help(std::ostream& out) {
  out << "Available commands:\n"
         "\n"
         "  File / directory:\n"
         "    ls [path]                     List directory contents\n"
         "    cat <file>                    Display file contents\n"
         "\n"
         "  Spaces:\n"
         "    spaces                        List registered spaces\n"
         "    create <name> [path]          Create a new space\n"
         "\n"
         "  Sync:\n"
         "    status                        Show sync status and peer count\n"
         "    status --perf                 Show CRDT performance counters\n"
         "    stop                          Stop sync\n"
         "\n"
         "  Peers:\n"
         "    discover                           List discovered peers (mDNS)\n"
         "    peers                              List connected peers\n"
         "    connect <peer-id>                  Connect to a peer\n"
         "    pin <peer-id> accept|reject        Respond to PIN verification\n"
         "    offer <peer-id> accept [path]      Accept a space offer\n"
         "    offer <peer-id> reject             Reject a space offer\n"
         "\n"
         "  Meta:\n"
         "    help                          Show this help\n"
         "    quit / exit                   Exit CLI\n"
         "\n"
         "  One-shot (from shell, no REPL):\n"
         "    tarv status\n"
         "    tarv ls --space ./my-space\n"
         "    tarv discover --space ./my-space\n";
  out.flush();
}

Status run_shell(CliContext& ctx, std::istream& in) {
  std::ostream& out = *ctx.out;
  std::ostream& err = *ctx.err;
  out << "Tarv CLI \u2014 type 'help' for commands, 'quit' to exit\n"
         "Tip: run 'tarv --help' for one-shot usage (AI-agent friendly)\n";
  // The shell always prints text, whatever --output said.
  CliContext text_ctx = ctx;
  // Only ext commands receive this copy; the other branches write text directly and do not look at
  // the output setting.
  text_ctx.output.reset();
  std::string line;
  for (std::uint64_t lines = 0; lines < (1ull << 40); ++lines) {
    out << "tarv> " << std::flush;
    // Tested after the flush, so a closed output ends the shell instead of letting it run commands
    // whose answers nobody sees.
    if (!out) return fail("cannot write to standard output");
    // A last line without a newline is still read and run; the call fails on the following pass,
    // and bad() then tells a read error from plain end of input.
    if (!std::getline(in, line)) {
      if (in.bad()) return fail("cannot read standard input");
      return {};
    }
    auto words = shell_words(line);
    if (words.empty()) continue;
    ShellCommand parsed = parse_shell_words(words);
    if (parsed.kind == ShellCommand::Kind::Quit) return {};
    if (parsed.kind == ShellCommand::Kind::Help) {
      print_shell_help(out);
      continue;
    }
    // Each Run result is built with a command, and Help and Quit have been dealt with above, so
    // the optional holds a value here.
    const Commands& command = *parsed.command;
    if (const auto* ext = std::get_if<cmd::Ext>(&command)) {
      if (auto done = ext::run_ext_command(ext->sub, text_ctx); !done) err << "Error: " << done.error() << '\n';
      continue;
    }
    if (const auto* external = std::get_if<cmd::External>(&command)) {
      auto answer = run_extension_words(external->words);
      if (!answer) err << "Error: " << answer.error() << '\n';
      else if (!answer->empty()) out << *answer << '\n';
      out.flush();
      continue;
    }
    auto request = to_command_request(command);
    if (!request) {
      err << "Error: " << request.error() << '\n';
      continue;
    }
    // A leader in another process would resolve a relative path against its own folder.
    std::error_code cwd_error;
    const auto cwd = std::filesystem::current_path(cwd_error);
    // When the current folder cannot be read, an empty base path is passed instead and the command
    // still goes ahead.
    absolutize_paths(*request, cwd_error ? std::filesystem::path() : cwd);
    // The request is given away, but command stays intact for print_result below.
    auto result = ctx.transport->execute(std::move(*request));
    if (!result) {
      print_failure_text(result.error().display(), err);
      continue;
    }
    print_result(command, *result, out, err);
  }
  return {};
}

}  // namespace tarv::cli
