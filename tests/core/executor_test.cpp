/*
 * Checks which files read and list requests can reach, what they answer without a current space,
 * and that a request carrying its own space is not disturbed by others. The fixture registers one
 * space, fills it with files and with links that lead out, and makes it current; tests then
 * compare replies or error texts. Plain file requests use the current space, while RunInSpace
 * brings its own, and both are checked against the registry in the data folder. A space therefore
 * has to be registered before its files can be read.
 */
#include "core/executor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "core/ipc.h"
#include "test_support/temp_dir.h"
#include "workspace/registry.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;

struct ExecutorFixture : ::testing::Test {
  // Members are initialised in the order they are declared, so this folder has to come before the
  // paths built from it, and those before the executor.
  test::TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path space = tmp.path() / "space";
  Executor ex{std::make_shared<CoreState>(data, nullptr)};
  void SetUp() override {
    ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, space.string()));
    test::write_file(space / "a.md", "hello");
    test::write_file(space / "sub" / "b.txt", "b");
    test::write_file(space / ".tarv" / "workspace.json", "{}");
    // Really exists next to the space, so a refusal to read it comes from the path check and not
    // from a missing file.
    test::write_file(tmp.path() / "outside.txt", "secret");
    fs::create_symlink(tmp.path() / "outside.txt", space / "out-link");
    fs::create_directory_symlink(tmp.path(), space / "out-dir");
    // These two bytes are not valid UTF-8, so the content can't be returned as text.
    test::write_file(space / "bad.bin", "\xff\xfe");
    auto set = ex.execute(request::SetCurrentSpace{space.string()});
    ASSERT_TRUE(set);
  }
  // Gives "ok" on success, so a request that should have failed shows up as a mismatch and not as
  // a read of an error that isn't there.
  std::string error_of(CommandRequest r) {
    auto got = ex.execute(std::move(r));
    return got ? std::string("ok") : got.error().display();
  }
};

TEST(ExecutorNoSpace, FileRequestsNeedACurrentSpace) {
  Executor ex;
  for (CommandRequest r : {CommandRequest{request::ReadFile{"a"}}, CommandRequest{request::ListDirectory{}}}) {
    auto got = ex.execute(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(),
              "Workspace error: No current space. Run 'use <space-path>' first.");
  }
  // Status and statistics don't touch files, so they answer without a space.
  auto status = ex.execute(request::GetSyncStatus{});
  ASSERT_TRUE(status);
  EXPECT_EQ(to_json_text(*status), R"({"SyncStatus":{"status":"not started","peers":0}})");
  auto perf = ex.execute(request::GetPerfStats{});
  ASSERT_TRUE(perf);
  EXPECT_EQ(to_json_text(*perf),
            R"({"PerfStats":{"crdt_apply_count":0,"crdt_apply_avg_ms":0.0,"crdt_encode_count":0,"crdt_encode_avg_ms":0.0}})");
  EXPECT_EQ(ex.execute(request::MountSpace{"x"}).error().display(),
            "Command error: Command not yet implemented: Discriminant(7)");
}

TEST_F(ExecutorFixture, ReadFileStaysInsideTheSpace) {
  auto got = ex.execute(request::ReadFile{"a.md"});
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<response::FileContent>(*got).content, "hello");
  // Three ways out of the space: climbing with "..", following a link, and giving an absolute
  // path.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../outside.txt", "Path validation error: Path traversal attempt"},
      {"out-link", "Path validation error: Path traversal attempt"},
      {tmp.path().string() + "/outside.txt", "Path validation error: Path traversal attempt"},
  };
  for (const auto& [path, text] : refused) EXPECT_EQ(error_of(request::ReadFile{path}), text) << path;
  // A path that doesn't exist can't be resolved, so the system's "not found" is reported before
  // the traversal check is reached.
  EXPECT_NE(error_of(request::ReadFile{"../missing.txt"}).find("(os error 2)"), std::string::npos);
  EXPECT_EQ(error_of(request::ReadFile{"bad.bin"}).rfind("IO error: ", 0), 0u);
}

// Only what a registered space holds is reachable, and Tarv's data folder never, its own
// default spaces ("Tarv/<name>") aside.
TEST_F(ExecutorFixture, FileRequestsReachOnlyRegisteredSpaces) {
  test::write_file(data / "device.key", "secret key");
  test::write_file(data / "Tarv" / "Notes" / "n.md", "note");
  ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, (data / "Tarv" / "Notes").string()));
  // Registering a parent of the data folder must not open it: "data/device.key" is still refused
  // through this space.
  ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, tmp.path().string()));  // a space that holds the data folder
  const auto read = [](const char* file) { return to_json(CommandRequest{request::ReadFile{file}}); };
  const auto list = to_json(CommandRequest{request::ListDirectory{}});
  const std::string not_space = "Path validation error: Not a registered space or a folder inside one: ";
  const std::string data_dir = "Path validation error: Tarv's data folder cannot be reached through file requests";
  // The place is judged by its resolved path. "/proc/self" resolves to a folder named after the
  // process number, so its expected text stops at "/proc/". A folder inside a registered space,
  // such as "sub", is accepted as a starting point.
  const std::vector<std::tuple<std::string, json::Json, std::string>> cases = {
      {"/", read("etc/hostname"), not_space + "/"},
      {"/proc/self", read("environ"), not_space + "/proc/"},
      {"/dev", read("zero"), not_space + "/dev"},
      {"/proc/self", list, not_space + "/proc/"},
      {data.string(), read("device.key"), data_dir},
      {data.string(), list, data_dir},
      {tmp.path().string(), read("data/device.key"), data_dir},
      {(tmp.path() / "space").string(), read("../data/device.key"), "Path validation error: Path traversal attempt"},
      {(data / "Tarv" / "Notes").string(), read("n.md"), R"({"FileContent":{"content":"note"}})"},
      {(space / "sub").string(), read("b.txt"), R"({"FileContent":{"content":"b"}})"},
  };
  for (const auto& [where, inner, shown] : cases) {
    auto got = ex.execute(request::RunInSpace{where, inner});
    const auto text = got ? to_json_text(*got) : got.error().display();
    // Compares only as many characters as the expected text has, to allow for that changing
    // number.
    EXPECT_EQ(text.substr(0, shown.size()), shown) << where << " " << inner.dump();
  }
  // The current space set by hand is held to the same rule.
  ASSERT_TRUE(ex.execute(request::SetCurrentSpace{"/proc/self"}));
  EXPECT_EQ(error_of(request::ReadFile{"environ"}).substr(0, not_space.size()), not_space);
}

// Only regular files are read, and none larger than a reply may carry.
TEST_F(ExecutorFixture, ReadFileReadsOnlyRegularFilesThatFitAReply) {
  // Opening a pipe that has no writer blocks, so the type has to be checked before the file is
  // opened for reading or this test would hang.
  ASSERT_EQ(::mkfifo((space / "pipe").c_str(), 0600), 0);
  {
    std::ofstream big(space / "big.md");
    // Skips to the limit of 16777216 bytes and writes one more, giving 16777217 without writing
    // all the bytes before it. The block closes the stream, so the full size is on disk before the
    // read.
    big.seekp(ipc::kMaxFrameBody);
    big << 'x';
  }
  fs::create_directories(space / "folder");
  EXPECT_EQ(error_of(request::ReadFile{"pipe"}), "IO error: 'pipe' is not a regular file");
  EXPECT_EQ(error_of(request::ReadFile{"folder"}), "IO error: 'folder' is not a regular file");
  EXPECT_EQ(error_of(request::ReadFile{"big.md"}),
            "IO error: 'big.md' is 16777217 bytes, more than the 16777216 bytes a reply may carry");
}

TEST_F(ExecutorFixture, ListDirectory) {
  auto root = ex.execute(request::ListDirectory{});
  ASSERT_TRUE(root);
  const auto& entries = std::get<response::DirectoryListing>(*root).entries;
  // Keyed by name, because the listing's order is not something to rely on.
  std::map<std::string, FileEntry> by_name;
  for (const auto& e : entries) by_name[e.name] = e;
  // Checked first, since operator[] would add an empty entry for a missing name.
  ASSERT_TRUE(by_name.count(".tarv"));
  EXPECT_TRUE(by_name[".tarv"].is_directory);
  EXPECT_FALSE(by_name[".tarv"].size);
  // The length of "hello". Folders and links carry no size.
  EXPECT_EQ(by_name["a.md"].size, 5u);
  EXPECT_FALSE(by_name["out-dir"].is_directory);  // a link is not a folder
  EXPECT_FALSE(by_name["out-dir"].size);
  auto sub = ex.execute(request::ListDirectory{"sub"});
  ASSERT_TRUE(sub);
  ASSERT_EQ(std::get<response::DirectoryListing>(*sub).entries.size(), 1u);
  // Paths are relative to the space, not to the folder that was listed.
  EXPECT_EQ(std::get<response::DirectoryListing>(*sub).entries[0].path, "sub/b.txt");
  // Leads back to the space folder itself, which may be listed; one step further is refused.
  EXPECT_TRUE(ex.execute(request::ListDirectory{"sub/.."}));
  for (const char* p : {"..", "sub/../../x", "out-dir"})
    EXPECT_EQ(error_of(request::ListDirectory{p}), "Path validation error: Path outside space") << p;
}

TEST_F(ExecutorFixture, SetCurrentSpaceKeepsAMissingFolderAsJoined) {
  auto got = ex.execute(request::SetCurrentSpace{(tmp.path() / "no-such-dir").string()});
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<response::Success>(*got).message,
            "Space context set to '" + (tmp.path() / "no-such-dir").string() + "'");
  // The missing folder only matters once a file in it is requested.
  EXPECT_NE(error_of(request::ReadFile{"a.md"}).find("(os error 2)"), std::string::npos);
}

// A request that carries its space reads that space even while another front end keeps
// switching the shared current space.
TEST_F(ExecutorFixture, RunInSpaceIsOneStep) {
  // Has no "a.md", so a read that slipped over to this folder would fail and be counted.
  test::write_file(tmp.path() / "other" / "z.md", "z");
  const auto other = (tmp.path() / "other").string();
  const auto inner = to_json(CommandRequest{request::ReadFile{"a.md"}});
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    // The upper bound ends the thread even if the flag were never set.
    for (int i = 0; i < 20000 && !stop; ++i) (void)ex.execute(request::SetCurrentSpace{other});
  });
  // Counts failures instead of asserting in the loop: leaving the test early would destroy a
  // thread that has not been joined, which ends the whole program.
  int wrong = 0;
  for (int i = 0; i < 300; ++i) {
    auto got = ex.execute(request::RunInSpace{space.string(), inner});
    if (!got || std::get<response::FileContent>(*got).content != "hello") ++wrong;
  }
  stop = true;
  switcher.join();
  EXPECT_EQ(wrong, 0);

  // Neither may run inside: one would change the shared current space, the other would nest a
  // second space in the first.
  const std::vector<std::pair<json::Json, std::string>> refused = {
      {to_json(CommandRequest{request::SetCurrentSpace{"x"}}), "Command error: RunInSpace cannot run SetCurrentSpace"},
      {to_json(CommandRequest{request::RunInSpace{"x", inner}}), "Command error: RunInSpace cannot run RunInSpace"},
      {json::Json("NoSuchRequest"), "Serialization error: unknown variant `NoSuchRequest`"},
  };
  for (const auto& [request, text] : refused)
    EXPECT_EQ(error_of(request::RunInSpace{space.string(), request}).substr(0, text.size()), text);
}

}  // namespace
}  // namespace tarv::core
