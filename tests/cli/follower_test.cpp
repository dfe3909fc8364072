// The quick path of a follower, in process against a real control channel: which runs it
// takes, what it prints, and that every run it does not take leaves no trace, so that the
// full program can start from the beginning.
#include "cli/follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "cli/output.h"
#include "core/channel.h"
#include "test_support/temp_dir.h"

namespace tarv::cli {
namespace {

namespace fs = std::filesystem;

// A leader of `data` whose core answers from a table and keeps the requests it was sent.
class FakeLeader {
 public:
  explicit FakeLeader(const fs::path& data)
      : coordinator_([this](core::CommandRequest request) -> core::CommandResult {
          std::lock_guard lock(mutex_);
          seen_.push_back(request);
          if (std::holds_alternative<core::request::GetSyncStatus>(request))
            return core::response::SyncStatus{"not started", 0};
          if (std::holds_alternative<core::request::ReadFile>(request))
            return std::unexpected(core::CoreError::command("No space selected"));
          return core::response::Success{"done"};
        }) {
    started_ = coordinator_.start(data).has_value() && coordinator_.is_leader();
  }
  bool started() const { return started_; }
  std::vector<core::CommandRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<core::CommandRequest> seen_;
  core::ProcessCoordinator coordinator_;
  bool started_ = false;
};

struct Forwarded {
  std::optional<int> status;
  std::string out, err;
};

class QuickPath : public ::testing::Test {
 protected:
  QuickPath() { env.data_dir = data.string(); }
  Forwarded forward(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    auto status = forward_to_running_leader(args, env, out, err);
    return {status, out.str(), err.str()};
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  Environment env;
};

TEST_F(QuickPath, WithoutALiveLeaderNothingIsDone) {
  auto missing = forward({"status"});
  EXPECT_FALSE(missing.status);
  EXPECT_FALSE(fs::exists(data));  // the full program creates it, private
  fs::create_directories(data);
  auto alone = forward({"-o", "json", "ls"});
  EXPECT_FALSE(alone.status);
  EXPECT_EQ(alone.out + alone.err, "");
  EXPECT_TRUE(files().empty());
  {
    // a leader that has ended: its lock is free, its records are left behind
    FakeLeader ended(data);
    ASSERT_TRUE(ended.started());
  }
  const auto before = files();
  auto after_end = forward({"status"});
  EXPECT_FALSE(after_end.status);
  EXPECT_EQ(after_end.out + after_end.err, "");
  EXPECT_EQ(files(), before);  // no log file either
}

// Every word that does more than send one request and print its answer is left to the full
// program, even while a leader runs, and without a trace.
TEST_F(QuickPath, WordsThatNeedTheFullProgramAreNotForwarded) {
  FakeLeader leader(data);
  ASSERT_TRUE(leader.started());
  const auto before = files();
  const std::vector<std::vector<std::string>> cases = {
      {},                                    // the shell
      {"repl"},
      {"serve"},
      {"mcp"},
      {"ext", "list"},
      {"some-extension", "run", "a"},        // an extension word
      {"agent", "list"},
      {"doctor", "--compare", "other.txt"},  // grades the answer against a file
      {"text", "render", "notes.md"},        // renders the answer as HTML
      {"--skill"},
      {"status", "--skill"},
      {"--version"},
      {"--help"},
      {"--no-such-option", "status"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    auto r = forward(args);
    EXPECT_FALSE(r.status) << shown;
    EXPECT_EQ(r.out + r.err, "") << shown;
  }
  EXPECT_TRUE(leader.seen().empty());
  EXPECT_EQ(files(), before);
}

TEST_F(QuickPath, AOneShotWordIsForwardedAndPrintedAsTheFullProgramWould) {
  FakeLeader leader(data);
  ASSERT_TRUE(leader.started());

  auto status = forward({"status"});
  ASSERT_TRUE(status.status);
  EXPECT_EQ(*status.status, 0);
  std::ostringstream expected, expected_err;
  output::print_response(core::response::SyncStatus{"not started", 0}, std::nullopt, expected, expected_err);
  EXPECT_EQ(status.out, expected.str());
  EXPECT_EQ(status.err, "Logging to: " + (data / "tarv.log").string() + "\n");
  EXPECT_TRUE(fs::exists(data / "tarv.log"));

  // json: the answer alone; a failure in the leader has the failure line's shape
  auto json = forward({"-o", "json", "cat", "a.txt"});
  ASSERT_TRUE(json.status);
  EXPECT_EQ(*json.status, 1);
  EXPECT_EQ(json.out, "{\"error\":\"Command error: No space selected\"}\n");

  // a relative path is made absolute here, where it was typed
  auto created = forward({"-o", "json", "create", "Notes", "--path", "rel/notes"});
  ASSERT_TRUE(created.status);
  EXPECT_EQ(*created.status, 0) << created.out << created.err;
  auto seen = leader.seen();
  ASSERT_FALSE(seen.empty());
  const auto* create = std::get_if<core::request::CreateSpace>(&seen.back());
  ASSERT_NE(create, nullptr);
  ASSERT_TRUE(create->path);
  EXPECT_EQ(*create->path, (fs::current_path() / "rel" / "notes").string());

  // a space preamble goes first, and a refused one stops the command
  auto in_space = forward({"-o", "json", "--space", "s", "ls"});
  ASSERT_TRUE(in_space.status);
  seen = leader.seen();
  ASSERT_GE(seen.size(), 2u);
  const auto* pre = std::get_if<core::request::SetCurrentSpace>(&seen[seen.size() - 2]);
  ASSERT_NE(pre, nullptr);
  EXPECT_EQ(pre->space_path, (fs::current_path() / "s").string());
  EXPECT_TRUE(std::holds_alternative<core::request::ListDirectory>(seen.back()));
}

}  // namespace
}  // namespace tarv::cli
