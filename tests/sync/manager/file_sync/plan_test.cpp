// The send turn's plan, one row per decision: our manifest, the peer's manifest and the
// facts read about our copy, and the actions the plan gives, in order.
#include "sync/manager/file_sync/plan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/frame.h"

namespace tarv::sync::manager::file_sync::handshake::testing {
namespace {

using protocol::DeletionEntry;
using protocol::FileManifestEntry;
using protocol::RenameEntry;

protocol::Hash hash_of(char c) {
  protocol::Hash h;
  h.fill(static_cast<std::uint8_t>(c));
  return h;
}

// A file whose content and history are named by one letter each.
FileManifestEntry file(std::string path, char content, char history = '1', std::optional<std::string> id = std::nullopt,
                       std::uint64_t size = 10) {
  return {std::move(path), hash_of(content), size, hash_of(history), std::move(id)};
}
FileManifestEntry folder(std::string path) { return {std::move(path), {}, 0, {}, std::nullopt}; }

std::vector<std::string> rendered(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& a : p.actions) {
    switch (a.kind) {
      case Action::Kind::CreateFolder: out.push_back("folder " + a.path); break;
      case Action::Kind::SendFile: out.push_back("send " + a.path); break;
      case Action::Kind::SendHistory: out.push_back("history " + a.path); break;
      case Action::Kind::AdoptRename: out.push_back("rename " + a.path + " -> " + a.to); break;
      case Action::Kind::AdoptDeletion:
        out.push_back("delete " + a.path + " (deleted at " + std::to_string(a.deletion.deleted_at) + ")");
        break;
    }
  }
  for (const auto& d : p.declined) out.push_back("declined " + d);
  return out;
}

struct Row {
  const char* name;
  bool guest = false;
  std::vector<FileManifestEntry> ours;
  std::vector<FileManifestEntry> theirs;
  std::vector<DeletionEntry> their_deletions;
  std::vector<RenameEntry> our_renames;
  std::vector<RenameEntry> their_renames;
  bool chunks = false;
  std::vector<std::string> recorded_whole;
  std::vector<std::pair<std::string, char>> text_hash;
  const char* ignore = "";
  std::vector<std::string> expected;
};

constexpr std::uint64_t kTooLargeForOneMessage = protocol::MAX_MESSAGE_BYTES;

TEST(HandshakePlan, EachRowGivesItsActions) {
  const Row rows[] = {
      {.name = "the host creates the folders the peer lacks, and sends the files it lacks",
       .ours = {folder("docs/"), file("docs/a.txt", 'A'), folder("kept/"), file("b.txt", 'B')},
       .theirs = {folder("kept/")},
       .expected = {"folder docs", "send docs/a.txt", "send b.txt"}},
      {.name = "the guest creates no folder",
       .guest = true,
       .ours = {folder("docs/"), file("docs/a.txt", 'A')},
       .expected = {"send docs/a.txt"}},
      {.name = "the same content and history need nothing",
       .ours = {file("a.txt", 'A', '1')},
       .theirs = {file("a.txt", 'A', '1')},
       .expected = {}},
      {.name = "the host sends a history that alone differs",
       .ours = {file("a.txt", 'A', '1')},
       .theirs = {file("a.txt", 'A', '2')},
       .expected = {"history a.txt"}},
      {.name = "the guest does not",
       .guest = true,
       .ours = {file("a.txt", 'A', '1')},
       .theirs = {file("a.txt", 'A', '2')},
       .expected = {}},
      {.name = "the guest sends the history of another version",
       .guest = true,
       .ours = {file("a.txt", 'A')},
       .theirs = {file("a.txt", 'B')},
       .expected = {"history a.txt"}},
      {.name = "another version too large for one message goes whole where chunks are at hand",
       .ours = {file("big.bin", 'A', '1', std::nullopt, kTooLargeForOneMessage)},
       .theirs = {file("big.bin", 'B')},
       .chunks = true,
       .expected = {"send big.bin"}},
      {.name = "without chunks its history goes",
       .ours = {file("big.bin", 'A', '1', std::nullopt, kTooLargeForOneMessage)},
       .theirs = {file("big.bin", 'B')},
       .expected = {"history big.bin"}},
      {.name = "another version of a file that went as chunks before goes whole",
       .ours = {file("pic.png", 'A'), file("notes.txt", 'A')},
       .theirs = {file("pic.png", 'B'), file("notes.txt", 'B')},
       .chunks = true,
       .recorded_whole = {"pic.png"},
       .expected = {"send pic.png", "history notes.txt"}},
      {.name = "the peer's deletion of our very copy is adopted on the record it names",
       .ours = {file("a.txt", 'A')},
       .their_deletions = {{"a.txt", hash_of('A'), 77}},
       .expected = {"delete a.txt (deleted at 77)"}},
      {.name = "a deletion of another version sends ours",
       .ours = {file("a.txt", 'A')},
       .their_deletions = {{"a.txt", hash_of('B'), 77}},
       .expected = {"send a.txt"}},
      {.name = "a deletion of our text in other line endings is adopted",
       .ours = {file("a.txt", 'A'), file("b.txt", 'B')},
       .their_deletions = {{"a.txt", hash_of('C'), 5}, {"b.txt", hash_of('D'), 6}},
       .text_hash = {{"a.txt", 'C'}, {"b.txt", 'E'}},
       .expected = {"delete a.txt (deleted at 5)", "send b.txt"}},
      {.name = "a deletion record without a hash sends ours",
       .ours = {file("a.txt", 'A')},
       .their_deletions = {{"a.txt", std::nullopt, 77}},
       .expected = {"send a.txt"}},
      {.name = "the last record for a path decides",
       .ours = {file("a.txt", 'A'), file("b.txt", 'B')},
       .their_deletions = {{"a.txt", hash_of('A'), 1}, {"a.txt", hash_of('Z'), 2},
                           {"b.txt", hash_of('Z'), 3}, {"b.txt", hash_of('B'), 4}},
       .expected = {"send a.txt", "delete b.txt (deleted at 4)"}},
      {.name = "a deletion of a file the peer still lists is no deletion",
       .ours = {file("a.txt", 'A')},
       .theirs = {file("a.txt", 'A')},
       .their_deletions = {{"a.txt", hash_of('A'), 77}},
       .expected = {}},
      {.name = "the same id at another path with no rename on either side sends ours",
       .ours = {file("a.txt", 'A', '1', "id-1")},
       .theirs = {file("b.txt", 'A', '1', "id-1")},
       .expected = {"send a.txt"}},
      {.name = "the peer's rename is adopted and the history sent under the new name, by either side",
       .guest = true,
       .ours = {file("old.txt", 'A', '1', "id-1")},
       .theirs = {file("new.txt", 'A', '1', "id-1")},
       .their_renames = {{"id-1", "old.txt", "new.txt", 2}},
       .expected = {"rename old.txt -> new.txt", "history new.txt"}},
      {.name = "our newer rename wins",
       .ours = {file("mine.txt", 'A', '1', "id-1")},
       .theirs = {file("new.txt", 'A', '1', "id-1")},
       .our_renames = {{"id-1", "old.txt", "mine.txt", 3}},
       .their_renames = {{"id-1", "old.txt", "new.txt", 2}},
       .expected = {"send mine.txt"}},
      {.name = "renames as new: the larger path wins",
       .ours = {file("a.txt", 'A', '1', "id-1"), file("y.txt", 'B', '1', "id-2")},
       .theirs = {file("b.txt", 'A', '1', "id-1"), file("x.txt", 'B', '1', "id-2")},
       .our_renames = {{"id-1", "o.txt", "a.txt", 4}, {"id-2", "p.txt", "y.txt", 4}},
       .their_renames = {{"id-1", "o.txt", "b.txt", 4}, {"id-2", "p.txt", "x.txt", 4}},
       .expected = {"rename a.txt -> b.txt", "history b.txt", "send y.txt"}},
      {.name = "a rename record that led elsewhere counts for nothing",
       .ours = {file("old.txt", 'A', '1', "id-1")},
       .theirs = {file("new.txt", 'A', '1', "id-1")},
       .their_renames = {{"id-1", "old.txt", "other.txt", 5}},
       .expected = {"send old.txt"}},
      {.name = "a rename into a path this device ignores is declined and ours sent",
       .ours = {file("old.txt", 'A', '1', "id-1")},
       .theirs = {file("new.secret", 'A', '1', "id-1")},
       .their_renames = {{"id-1", "old.txt", "new.secret", 2}},
       .ignore = "*.secret\n",
       .expected = {"send old.txt", "declined new.secret"}},
      {.name = "a folder entry lends its id to no rename",
       .ours = {file("a.txt", 'A', '1', "id-1")},
       .theirs = {{"b/", {}, 0, {}, "id-1"}},
       .their_renames = {{"id-1", "a.txt", "b/", 2}},
       .expected = {"send a.txt"}},
  };
  for (const Row& row : rows) {
    HandshakeInputs in{row.ours, PeerManifest{row.theirs, row.their_deletions, row.their_renames}};
    PlanFacts facts;
    facts.chunks = row.chunks;
    facts.our_renames = row.our_renames;
    facts.ignore = workspace::IgnoreRules::parse(row.ignore);
    facts.recorded_whole.insert(row.recorded_whole.begin(), row.recorded_whole.end());
    for (const auto& [path, c] : row.text_hash) facts.text_hash[path] = hash_of(c);
    EXPECT_EQ(rendered(plan(in, row.guest, facts)), row.expected) << row.name;
  }
}

// The facts the plan may ask about are read for exactly the files it asks about them.
TEST(HandshakePlan, AsksOnlyAboutTheFilesWhoseFactsDecide) {
  const HandshakeInputs in{
      {file("same.txt", 'A'), file("other.txt", 'A'), file("big.bin", 'A', '1', std::nullopt, kTooLargeForOneMessage),
       file("gone.txt", 'A'), file("gone-alike.txt", 'A'), folder("d/")},
      PeerManifest{{file("same.txt", 'A'), file("other.txt", 'B'), file("big.bin", 'B'), folder("d/")},
                   {{"gone.txt", hash_of('B'), 1}, {"gone-alike.txt", hash_of('A'), 1}, {"never-ours.txt", hash_of('B'), 1}},
                   {}}};
  const PlanQuestions with_chunks = plan_questions(in, true);
  EXPECT_EQ(with_chunks.recorded_whole, std::vector<std::string>{"other.txt"});
  EXPECT_EQ(with_chunks.text_hash, std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(plan_questions(in, false).recorded_whole.empty());
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::handshake::testing
