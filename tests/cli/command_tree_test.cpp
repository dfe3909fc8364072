/*
 * Checks the two steps from a command line to a core request: parse_command_line turns words into
 * a Cli with a command record and global options, and to_command_request turns such a record into
 * a request or an error. A parse that ends early gives a ParseExit with status, output and error
 * text, which covers version and help as well as refusals. Most tests run tables of cases through
 * these functions and compare whole records, so a field that is set wrongly shows up too. The
 * faster parse_named_words is held to the same results as the full parser.
 */
#include "cli/command_tree.h"

#include <gtest/gtest.h>

namespace tarv::cli {
namespace {

namespace rq = core::request;

// The failure is recorded with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
// function that returns a value. The test then goes on with an empty Cli, so callers must check
// the command before they dereference it where it may be missing.
Cli parse_ok(std::vector<std::string> args, OptText relay_env = std::nullopt) {
  auto r = parse_command_line(args, relay_env);
  if (auto* e = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "refused: " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// Expects the parse to end without a Cli. That includes --version and --help, which end with
// status 0, so callers check the status themselves.
ParseExit parse_refused(std::vector<std::string> args) {
  auto r = parse_command_line(args, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<ParseExit>(r));
  if (auto* e = std::get_if<ParseExit>(&r)) return *e;
  return {};
}

TEST(CommandTree, WordsBuildTheirRecords) {
  struct Case {
    std::vector<std::string> args;
    Commands expected;
  };
  // The parser does not judge the answer word of pin, so "whatever" is kept as typed and only the
  // mapping to a request gives it a meaning. An unknown word becomes External together with
  // everything after it, options included. Words are matched with their case, so "Ls" is external
  // too.
  const Case cases[] = {
      {{"ls"}, cmd::Ls{}},
      {{"ls", "docs"}, cmd::Ls{"docs"}},
      {{"cat", "a.md"}, cmd::Cat{"a.md"}},
      {{"create", "notes", "--path", "/x"}, cmd::Create{"notes", "/x"}},
      {{"create", "notes"}, cmd::Create{"notes", std::nullopt}},
      {{"offer", "P", "accept"}, cmd::Offer{"P", "accept", std::nullopt}},
      {{"offer", "P", "accept", "./target"}, cmd::Offer{"P", "accept", "./target"}},
      {{"pin", "P", "whatever"}, cmd::Pin{"P", "whatever"}},
      {{"doctor", "--compare", "o.txt"}, cmd::Doctor{"o.txt"}},
      {{"folder", "rename", "a", "b"}, cmd::Folder{folder_cmd::Rename{"a", "b"}}},
      {{"trash", "empty"}, cmd::Trash{trash_cmd::Empty{false}}},
      {{"trash", "empty", "--yes"}, cmd::Trash{trash_cmd::Empty{true}}},
      {{"trash", "restore", "id1"}, cmd::Trash{trash_cmd::Restore{"id1"}}},
      {{"text", "render", "r.md"}, cmd::Text{text_cmd::Render{"r.md"}}},
      {{"ext", "search"}, cmd::Ext{ext_cmd::Search{}}},
      {{"ext", "install-file", "p.tre"}, cmd::Ext{ext_cmd::InstallFile{"p.tre"}}},
      {{"agent", "install", "--global", "--target", "cursor"},
       cmd::Agent{agent_cmd::Install{"cursor", true, std::nullopt}}},
      {{"myext", "run", "--space", "x"}, cmd::External{{"myext", "run", "--space", "x"}}},
      {{"Ls"}, cmd::External{{"Ls"}}},
      {{"serve"}, cmd::Serve{}},
      {{"mcp"}, cmd::Mcp{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto cli = parse_ok(c.args);
    // Must be fatal, since the next line dereferences the command.
    ASSERT_TRUE(cli.command.has_value());
    EXPECT_EQ(*cli.command, c.expected);
  }
}

// Global options may stand on either side of a built-in word, but with an external word the
// position matters: before it they are Tarv's, after it they belong to the extension and are
// passed on untouched.
TEST(CommandTree, GlobalOptionsGoBeforeOrAfterTheWord) {
  EXPECT_EQ(parse_ok({"ls", "--space", "./s"}), parse_ok({"--space", "./s", "ls"}));
  EXPECT_EQ(parse_ok({"-o", "json", "status"}), parse_ok({"status", "--output", "json"}));
  EXPECT_EQ(parse_ok({"trash", "list", "-s", "q"}).space, OptText("q"));
  auto ext = parse_ok({"--space", "x", "myext", "run"});
  EXPECT_EQ(ext.space, OptText("x"));
  EXPECT_EQ(*ext.command, Commands(cmd::External{{"myext", "run"}}));
  EXPECT_FALSE(parse_ok({"myext", "run", "--space", "x"}).space.has_value());

  // No command word is not an error: the parse succeeds, the command stays empty and the options
  // are still read.
  auto bare = parse_ok({});
  EXPECT_FALSE(bare.command.has_value());
  auto json = parse_ok({"--output", "json"});
  EXPECT_FALSE(json.command.has_value());
  EXPECT_EQ(json.output, OutputFormat::Json);
  EXPECT_EQ(parse_ok({"-o", "md", "spaces"}).output, OutputFormat::Md);
}

// The environment value is handed in as an argument, so the order of option, environment and
// default can be tested without changing the process environment.
TEST(CommandTree, RelayUrlPrefersTheOptionThenTheEnvironment) {
  EXPECT_EQ(parse_ok({"status"}).relay_url, "http://127.0.0.1:3210");
  EXPECT_EQ(parse_ok({"status"}, "http://env:1").relay_url, "http://env:1");
  EXPECT_EQ(parse_ok({"status", "--relay-url", "http://opt:2"}, "http://env:1").relay_url, "http://opt:2");
}

// Covers a bad option value, missing and surplus arguments, a group without its subcommand and an
// unknown option. Output formats are matched with their case, so "JSON" is refused.
TEST(CommandTree, RefusalsEndWithTheParserStatus) {
  const std::vector<std::vector<std::string>> refused = {
      {"--output", "JSON", "status"}, {"cat"}, {"trash"}, {"folder", "rename", "a"},
      {"ls", "a", "b"}, {"status", "--bogus"}, {"pin", "P"}, {"-o"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.front());
    auto e = parse_refused(args);
    EXPECT_NE(e.status, 0);
    EXPECT_FALSE(e.err.empty());
  }
  auto bad_output = parse_refused({"-o", "yaml", "status"});
  // The message for a bad format has to name the formats that are accepted, so the user can
  // correct the command.
  EXPECT_NE(bad_output.err.find("json"), std::string::npos);
  EXPECT_NE(bad_output.err.find("md"), std::string::npos);
}

// The follower's parse builds only the words a command line names; whatever it accepts must
// be read exactly as the whole tree reads it, and what it refuses is left to the whole tree.
TEST(CommandTree, TheNamedWordsParseReadsLikeTheWholeTree) {
  // Many lines use command words as plain values, such as "ls --space ls" or "cat status", because
  // a parse that picks out command words by looking for them could take such a value for the
  // command. The list also holds external words, refused lines and an empty line.
  const std::vector<std::vector<std::string>> lines = {
      {"status"}, {"-o", "json", "status"}, {"status", "--output", "md"}, {"ls"}, {"ls", "docs"},
      {"--space", "./s", "ls"}, {"ls", "--space", "ls"}, {"--space=status", "ls"}, {"-s", "status", "ls"},
      {"cat", "status"}, {"cat", "ls"}, {"create", "notes", "--path", "spaces"}, {"spaces"},
      {"pin", "P", "accept"}, {"offer", "P", "accept", "status"}, {"doctor"}, {"doctor", "--compare", "o"},
      {"folder", "rename", "ls", "cat"}, {"folder", "delete", "x"}, {"trash", "list"},
      {"trash", "empty", "--yes"}, {"trash", "restore", "list"}, {"text", "read", "text"},
      {"text", "render", "a.md"}, {"peers", "--space", "s"}, {"connect", "P", "--relay-url", "http://r"},
      {"stop"}, {"discover"}, {"perf"}, {"revoke", "P"}, {"disconnect", "P"}, {"vg", "ls"},
      {"htmlviewer", "p"}, {"folderbrowser", "p"}, {"myext", "ls", "status"}, {"--space", "x", "myext"},
      {"Status"}, {"ext", "list"}, {"agent", "list"}, {"serve"}, {"repl"}, {"mcp"}, {},
      {"status", "ls"}, {"ls", "status"}, {"cat"}, {"status", "--bogus"}, {"-o", "yaml", "status"},
      {"trash"}, {"folder", "rename", "a"}, {"--skill", "status"},
  };
  for (const auto& args : lines) {
    // Shows the whole line with each argument in brackets. Using args.front() as the other tests
    // do would not work here, because one of the lines is empty.
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto whole = parse_command_line(args, "http://env:1");
    auto named = parse_named_words(args, "http://env:1");
    if (const auto* cli = std::get_if<Cli>(&named)) {
      // The message reads the ParseExit only when the assertion fails, and then the variant does
      // hold one.
      ASSERT_TRUE(std::holds_alternative<Cli>(whole)) << std::get<ParseExit>(whole).err;
      EXPECT_EQ(*cli, std::get<Cli>(whole));
    } else {
      // For these lines a refusal by the short parse must also be one by the full parse, so the
      // two agree both ways. Only the fact of the refusal is compared, not its text.
      EXPECT_TRUE(std::holds_alternative<ParseExit>(whole));
    }
  }
}

// Version and help travel the same way as refusals but with status 0 and their text in out, so a
// caller can print and exit without treating them as errors.
TEST(CommandTree, VersionAndHelpPrintAndEndWell) {
  auto v = parse_refused({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "tarv 0.94.21\n");
  auto h = parse_refused({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Tarv \u2014 collaborative workspace sync"), std::string::npos);
  EXPECT_NE(h.out.find("tarv discover --space ./my-space"), std::string::npos);
}

TEST(CommandMapping, WordsBecomeTheirRequests) {
  struct Case {
    Commands command;
    core::CommandRequest expected;
  };
  // For pin, only the full word "accept" in any mix of case means yes; "acceptt", " accept" with a
  // space and an empty answer all count as no. Reading and editing a text launch the same app,
  // while rendering only reads the file. Doctor's file to compare with is not part of the request,
  // so the caller has to keep it.
  const Case cases[] = {
      {cmd::Ls{}, rq::ListDirectory{std::nullopt}},
      {cmd::Pin{"P", "ACCEPT"}, rq::RespondToPin{"P", true}},
      {cmd::Pin{"P", "Accept"}, rq::RespondToPin{"P", true}},
      {cmd::Pin{"P", "reject"}, rq::RespondToPin{"P", false}},
      {cmd::Pin{"P", "acceptt"}, rq::RespondToPin{"P", false}},
      {cmd::Pin{"P", " accept"}, rq::RespondToPin{"P", false}},
      {cmd::Pin{"P", ""}, rq::RespondToPin{"P", false}},
      {cmd::Offer{"P", "reject", "./x"}, rq::RespondToSpaceOffer{"P", false, "./x"}},
      {cmd::Text{text_cmd::Read{"f.md"}}, rq::LaunchCoreApp{"text", "f.md"}},
      {cmd::Text{text_cmd::Edit{"f.md"}}, rq::LaunchCoreApp{"text", "f.md"}},
      {cmd::Text{text_cmd::Render{"n.md"}}, rq::ReadFile{"n.md"}},
      {cmd::Trash{trash_cmd::Empty{false}}, rq::TrashEmpty{false}},
      {cmd::Doctor{"other.txt"}, rq::FingerprintSpace{}},
      {cmd::Folder{folder_cmd::Rename{"a", "b"}}, rq::RenameFolder{"a", "b"}},
      {cmd::Vg{"s.csv"}, rq::LaunchCoreApp{"vg", "s.csv"}},
      {cmd::Ext{ext_cmd::InstallFile{"p.tre"}}, rq::InstallExtension{"p.tre"}},
  };
  for (const auto& c : cases) {
    auto r = to_command_request(c.command);
    // Fatal because the request is dereferenced next; the error is printed only when there is no
    // request.
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.expected) << core::to_json_text(c.expected);
  }
}

// Words that the program handles itself have no request, and the mapping says so with an error.
// Among the ext actions this holds for list, while installing from a file does become a request,
// as the table above shows.
TEST(CommandMapping, LocalWordsAreRefusedWithTheirReason) {
  EXPECT_EQ(to_command_request(cmd::Repl{}).error(), "Repl is handled before to_command_request()");
  EXPECT_EQ(to_command_request(cmd::Serve{}).error(), "Serve is handled before to_command_request()");
  EXPECT_EQ(to_command_request(cmd::Ext{ext_cmd::List{}}).error(),
            "Ext store actions are handled locally and should not be converted to CommandRequest");
  EXPECT_EQ(to_command_request(cmd::External{{"x"}}).error(),
            "External is handled locally and should not be converted to CommandRequest");
}

}  // namespace
}  // namespace tarv::cli
