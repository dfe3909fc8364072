/*
 * Pins down, byte for byte, what the command line prints for responses, failures and skills, and
 * which stream it goes to. Printing goes into string streams, so the tests need no process.
 * Further tests cover the Markdown conversion, by searching for pieces of HTML, and the event sink
 * that prompts for a PIN before handing events on.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/markdown.h"
#include "cli/pin_prompt.h"
#include "platform/json/json.h"

namespace tarv::cli::output {
namespace {

namespace rs = core::response;

// Both streams are kept apart, so a test can also show that one of them stayed empty.
struct Printed {
  std::string out, err;
};

// Leaving out the format stands for a command given no output option, which prints text.
Printed text_of(const core::CommandResponse& r, std::optional<OutputFormat> f = std::nullopt) {
  std::ostringstream out, err;
  print_response(r, f, out, err);
  return {out.str(), err.str()};
}

TEST(HumanSize, ThresholdsAndOneDecimal) {
  // The values sit on both sides of each unit's limit. The unit is chosen before rounding: 1048575
  // is one byte short of 1M, so it stays in K, and 1023.999 rounds to "1024.0K".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B"}, {1023, "1023B"}, {1024, "1.0K"}, {1536, "1.5K"}, {1048575, "1024.0K"},
      {1048576, "1.0M"}, {1073741823, "1024.0M"}, {1073741824, "1.0G"}, {5368709120, "5.0G"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

TEST(RenderText, EachResponseHasItsExactForm) {
  // The three entries differ in who deleted them: a peer with a label is shown by its label, one
  // without by its id, and the last has nobody, so "by" is left out.
  trash::Entry labelled{.id = "t1", .original = "a/b.txt", .cause = trash::Cause::PeerDelete,
                        .by = trash::By{"peerid", "Laptop"}, .size = 1536};
  // The folder kind adds the slash after the name.
  trash::Entry by_peer{.id = "t2", .original = "docs", .kind = trash::EntryKind::Folder,
                       .cause = trash::Cause::CliFolderDelete, .by = trash::By{"abcd1234", std::nullopt},
                       .size = 0};
  trash::Entry nobody{.id = "t3", .original = "x.md", .cause = trash::Cause::ConflictResolved, .size = 10};
  struct Case {
    core::CommandResponse response;
    std::string out;
  };
  // A newline is added even to content that ends in one, hence the blank line after "hello". In
  // listings a missing size prints nothing, while a size of 0 prints "0B". Empty lists print a
  // sentence of their own.
  const Case cases[] = {
      {rs::FileContent{"hello\n"}, "hello\n\n"},
      {rs::DirectoryListing{{{"docs", "docs", true, std::nullopt}, {"e.txt", "e.txt", false, 0},
                              {"big", "big", false, 2048}}},
       "  docs/\n  e.txt  0B\n  big  2.0K\n"},
      {rs::DirectoryListing{}, "(empty)\n"},
      {rs::Success{"done"}, "done\n"},
      {rs::SpacesList{{{"id1", "Notes", "/home/u/Notes", false}}},
       "  [id1]  Notes  \u2014  /home/u/Notes\n"},
      {rs::SpacesList{}, "No spaces registered.\n"},
      {rs::SpaceCreated{"s9"}, "Space created \u2014 id: s9\n"},
      {rs::SyncStatus{"running", 2}, "Status : running\nPeers  : 2\n"},
      {rs::PeersList{{{"abcdef", "abcdef12", true}}}, "  abcdef12 \u2014 abcdef\n"},
      {rs::PeersList{}, "No connected peers.\n"},
      {rs::DiscoveredPeersList{{{"pid", "pid12345", std::nullopt}, {"q", "q", "Desk"}}},
       "  pid12345 (unknown)  \u2014  pid\n  q (Desk)  \u2014  q\n"},
      // Names that came from a peer are shown with their control characters escaped.
      {rs::DirectoryListing{{{"\x1b]0;t\x07.md", "\x1b]0;t\x07.md", false, std::nullopt}}}, "  \\x1b]0;t\\x07.md\n"},
      {rs::SpacesList{{{"id1", "No\x1b[2Jtes", "/home/u/Notes", false}}}, "  [id1]  No\\x1b[2Jtes  \u2014  /home/u/Notes\n"},
      {rs::DiscoveredPeersList{{{"q", "q", "q (claims \"\x1b[8mDesk\", unverified)"}}},
       "  q (q (claims \"\\x1b[8mDesk\", unverified))  \u2014  q\n"},
      {rs::DiscoveredPeersList{}, "No peers discovered yet.\n"},
      {rs::PerfStats{3, 0.5, 4, 12}, "CRDT apply_remote  : 3 ops  avg 0.50 ms\nCRDT encode_update : 4 ops  avg 12.00 ms\n"},
      {rs::TrashEntries{{labelled, by_peer, nobody, trash::Unreadable{"t4"}}},
       "  t1  a/b.txt  (1.5K, peer-delete by Laptop)\n"
       "  t2  docs/  (0B, cli-folder-delete by abcd1234)\n"
       "  t3  x.md  (10B, conflict-resolved)\n"
       "  t4  (its record cannot be read; kept)\n"},
      {rs::TrashEntries{}, "The trash is empty.\n"},
      {rs::WasmExecutionResult{"42"}, "42\n"},
  };
  for (const auto& c : cases) {
    // Markdown mode must print the same text as no mode at all.
    for (auto mode : {std::optional<OutputFormat>(), std::optional(OutputFormat::Md)}) {
      auto p = text_of(c.response, mode);
      EXPECT_EQ(p.out, c.out);
      EXPECT_EQ(p.err, "");
    }
  }
}

// In JSON mode the error goes to standard output, so a script finds the answer on one stream
// whether or not the command worked.
TEST(RenderText, ErrorsGoToStandardErrorInTextAndStdoutInJson) {
  auto text = text_of(rs::Error{"boom"});
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "Error: boom\n");
  auto json = text_of(rs::Error{"say \"hi\""}, OutputFormat::Json);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, "{\"Error\":{\"message\":\"say \\\"hi\\\"\"}}\n");
}

TEST(PrintResponse, JsonIsOneCompactLine) {
  auto p = text_of(rs::SyncStatus{"idle", 0}, OutputFormat::Json);
  EXPECT_EQ(p.out, "{\"SyncStatus\":{\"status\":\"idle\",\"peers\":0}}\n");
}

// The byte \xfe can never occur in UTF-8, so it cannot be copied into JSON as it stands. The
// output must still parse strictly and hold a single `error` string.
TEST(PrintFailure, JsonFailureIsValidEvenWithQuotesAndBadBytes) {
  for (const std::string& text : {std::string("a \"quoted\" failure"), std::string("bad \xfe")}) {
    std::ostringstream out, err;
    print_failure(text, true, out, err);
    auto parsed = json::parse_strict(out.str());
    ASSERT_TRUE(parsed.has_value()) << out.str();
    EXPECT_EQ(parsed->size(), 1u);
    EXPECT_TRUE((*parsed)["error"].is_string());
  }
}

// Unlike a response, this JSON is indented by two spaces. Without a format the Markdown is printed
// as it is, with a newline added.
TEST(PrintSkill, JsonHasTheTwoKeysInOrder) {
  std::ostringstream out;
  print_skill("ls", "# Skill", OutputFormat::Json, out);
  EXPECT_EQ(out.str(), "{\n  \"command\": \"ls\",\n  \"skill_markdown\": \"# Skill\"\n}\n");
  std::ostringstream md;
  print_skill("ls", "# Skill", std::nullopt, md);
  EXPECT_EQ(md.str(), "# Skill\n");
}

// Tables, strikethrough and task lists are extensions to basic Markdown, so each has to be
// switched on in the converter.
TEST(Markdown, TablesStrikethroughAndTaskLists) {
  auto html = markdown_to_html("# T\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] todo\n");
  ASSERT_TRUE(html.has_value());
  for (const char* part : {"<h1>T</h1>", "<table>", "<td>1</td>", "<del>gone</del>",
                           "checked", "type=\"checkbox\""})
    EXPECT_NE(html->find(part), std::string::npos) << part << "\n" << *html;
}

}  // namespace
}  // namespace tarv::cli::output

namespace tarv::cli {
namespace {

// The sink wraps another one: it writes a prompt for a PIN request and forwards every event,
// prompted or not. The test shares ownership of `inner`, so it can read afterwards what was passed
// on.
TEST(PinPrompt, PromptsThenPassesEveryEventOn) {
  auto inner = std::make_shared<workspace::RecordingEventSink>();
  std::string prompted;
  PinPromptSink sink(inner, [&](std::string_view t) { prompted += t; });
  sink.emit("sync-pin-verify", json::Json{{"pin", "123456"}, {"peer_id", "abcdef0123"}});
  EXPECT_EQ(prompted,
            "\n[ACTION REQUIRED] Peer wants to connect!\nPIN Code: 123456\n"
            "Type 'pin abcdef0123 accept' (or 'reject') to respond.\ntarv> \n");
  // Cleared so that the next check sees only what the two later events print.
  prompted.clear();
  sink.emit("sync-pin-verify", json::Json{{"pin", "1"}});  // no peer: no prompt
  sink.emit("sync-peer-connected", json::Json{{"peer_id", "x"}});
  EXPECT_EQ(prompted, "");
  // The request without a peer id counts here too: it loses its prompt but is still forwarded.
  ASSERT_EQ(inner->events().size(), 3u);
  EXPECT_EQ(inner->events()[2].name, "sync-peer-connected");
}

}  // namespace
}  // namespace tarv::cli
