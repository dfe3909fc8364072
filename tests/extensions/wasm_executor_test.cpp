// The ExecuteWasm plug-in runner with the WAT test plug-in (fixtures/plugin.wat).
#include "extensions/wasm_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace tarv::extensions::wasm_executor {
namespace {

namespace stdfs = std::filesystem;

stdfs::path fixture(const std::string& name) { return ::tarv::test::wasm_fixtures() / (name + ".wasm"); }

class ExecuteWasm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolves links in the temporary path itself, so that the link made below is the only one
    // between root_ and the files the guest asks for.
    root_ = stdfs::canonical(tmp_.path());
    space_ = root_ / "space";
    test::write_file(space_ / "notes.md", "# notes\n");
    test::write_file(root_ / "outside" / "secret.txt", "secret");
    stdfs::create_directory_symlink(root_ / "outside", space_ / "link");
  }
  test::TempDir tmp_;
  stdfs::path root_, space_;
};

// What the guest finds beneath /workspace: the space and nothing outside it.
TEST_F(ExecuteWasm, WorkspaceIsTheSpaceAndNothingElse) {
  // link/../notes.md is refused although the text reduces to notes.md, because the path is
  // followed piece by piece and link already leads out. /workspaces begins with the same letters
  // as /workspace and still matches no mapped folder, so names are compared whole.
  struct Case {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/workspace/notes.md", "# notes\n"},
      {"/workspace/./notes.md", "# notes\n"},
      {"/workspace/none.md", "errno:44"},                // no such file
      {"/workspace/../outside/secret.txt", "errno:76"},  // not capable: out of the mapped folder
      {"/workspace//etc/hostname", "errno:76"},          // absolute beneath the folder
      {"/workspace/link/secret.txt", "errno:76"},        // a link out of the space
      {"/workspace/link/../notes.md", "errno:76"},
      {"/etc/hostname", "not-under-preopen"},            // nothing else is mapped
      {"/workspaces/notes.md", "not-under-preopen"},
  };
  for (const auto& c : cases) {
    auto got = execute_plugin(fixture("plugin"), "read", c.path, space_);
    // The run itself succeeds for every path: a refusal reaches the guest as an error number,
    // which the test plug-in returns as its text.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.expected) << c.path;
  }
  // Without a current space the module still runs and finds no /workspace.
  auto got = execute_plugin(fixture("plugin"), "read", "/workspace/x", std::nullopt);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "no-workspace");
}

TEST_F(ExecuteWasm, ResultsAndFailures) {
  // A module that cannot be loaded or linked gives a text that begins with "Failed to
  // instantiate"; an export that is absent, has the wrong signature, traps or reports an error
  // gives "Plugin execution failed".
  struct Case {
    std::string module, action, payload;
    bool ok;
    std::string expected;
  } cases[] = {
      {"plugin", "echo", "h\xc3\xa9llo", true, "h\xc3\xa9llo"},
      {"plugin", "echo", "", true, ""},
      {"plugin", "fail", "", false, "Plugin execution failed: went wrong"},
      {"plugin", "bad_utf8", "", false, "Plugin execution failed: the plug-in's output is not valid UTF-8"},
      {"plugin", "nope", "", false, "Plugin execution failed: the plug-in exports no function named `nope`"},
      {"plugin", "wrong_type", "", false,
       "Plugin execution failed: `wrong_type` is (i32) -> (i32), where an action is () -> (i32)"},
      {"plugin", "trap", "", false, "Plugin execution failed: unreachable executed"},
      {"plugin_needs_unknown", "go", "", false,
       "Failed to instantiate tarv-plugin plugin: unknown import \"env\".\"something_else\""},
      {"missing", "go", "", false, "Failed to instantiate tarv-plugin plugin: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto got = execute_plugin(fixture(c.module), c.action, c.payload, space_);
    // Must be fatal: the next line reads the value or the error according to c.ok, and reading the
    // wrong one is not allowed.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected);
  }
}

// The request's id is checked before any path is built from it, and the current space is
// what /workspace shows.
TEST_F(ExecuteWasm, ServingARequest) {
  const stdfs::path extensions = root_ / "data" / "extensions";
  stdfs::create_directories(extensions / "notes-reader");
  stdfs::copy_file(fixture("plugin"), extensions / "notes-reader" / "backend.wasm");
  // A folder without backend.wasm gets the same answer as no folder at all.
  stdfs::create_directories(extensions / "empty");
  // A module one level up that a "../" id would reach.
  stdfs::copy_file(fixture("plugin"), root_ / "data" / "backend.wasm");
  struct Case {
    std::string id;
    bool ok;
    std::string expected;
  } cases[] = {
      {"notes-reader", true, "# notes\n"},
      {"..", false, "Invalid extension id: .."},
      {"../other", false, "Invalid extension id: ../other"},
      {"empty", false, "Extension not found: empty"},
      {"absent", false, "Extension not found: absent"},
  };
  async::Runtime rt(1, 1);
  for (const auto& c : cases) {
    auto got = rt.block_on(
        execute_wasm_request_on_pool(rt.blocking_pool(), extensions, c.id, "read", "/workspace/notes.md", space_));
    ASSERT_EQ(got.has_value(), c.ok) << c.id;
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected);
  }
}

TEST_F(ExecuteWasm, RequestsShareNothing) {
  // Both runs answer 1, so the guest's state starts afresh each time; a kept instance would have
  // counted on.
  EXPECT_EQ(*execute_plugin(fixture("plugin"), "counter", "", space_), "1");
  EXPECT_EQ(*execute_plugin(fixture("plugin"), "counter", "", space_), "1");
}

TEST_F(ExecuteWasm, GuestLogRecords) {
  // Level names match in any letter case. An unknown or non-string level falls back to Info, a
  // message that is absent or not a string becomes empty, and a missing trace_id reads unknown.
  // Valid JSON that is no object, such as the bare string, still gives a record; text that is not
  // JSON gives none.
  struct Case {
    std::string record;
    bool logged;
    log::Level level;
    std::string message, trace_id;
  } cases[] = {
      {R"({"level":"warn","message":"m"})", true, log::Level::Warn, "m", "unknown"},
      {R"({"level":"Error","message":"e","trace_id":"t-1"})", true, log::Level::Error, "e", "t-1"},
      {R"({"level":"debug","message":"d","extra":1})", true, log::Level::Debug, "d", "unknown"},
      {R"({"level":"TRACE","message":"t"})", true, log::Level::Trace, "t", "unknown"},
      {R"({"level":"fatal"})", true, log::Level::Info, "", "unknown"},
      {R"({"level":3,"message":7})", true, log::Level::Info, "", "unknown"},
      {R"("bare")", true, log::Level::Info, "", "unknown"},
      {"not json", false, log::Level::Info, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // A new capture for each case, opened before the run, keeps the records of earlier cases out
    // of the count below.
    log::Capture capture;
    auto got = execute_plugin(fixture("plugin"), "log", c.record, space_);
    ASSERT_TRUE(got) << got.error();
    auto records = capture.with_op("wasm_ext_log");
    ASSERT_EQ(records.size(), c.logged ? 1u : 0u);
    if (!c.logged) continue;
    EXPECT_EQ(records[0].level, c.level);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_EQ(records[0].field("trace_id"), c.trace_id);
    EXPECT_EQ(records[0].field("span"), "wasm_ext");
  }
}

// Parameters by value: a coroutine's reference parameters would dangle.
asio::awaitable<void> spin_until_stopped(asio::thread_pool* pool, stdfs::path module, std::atomic<bool>* done) {
  auto pending = execute_plugin_on_pool(*pool, module, "spin", "", std::nullopt,
                                        {.limits = {.wall_clock = std::chrono::milliseconds(3000)}});
  auto r = co_await std::move(pending);
  // EXPECT and not ASSERT, because the fatal form contains a plain return, which a coroutine may
  // not use. The flag is set after the result is in, so a false flag means the run has not been
  // reported as ended.
  EXPECT_FALSE(r);
  *done = true;
}

// A plug-in that never ends is stopped by its limit; on the blocking pool it holds up no
// other request meanwhile.
TEST_F(ExecuteWasm, LongExportsAreBoundedAndRunOnTheBlockingPool) {
  auto stopped = execute_plugin(fixture("plugin"), "spin", "", space_, {.limits = {.fuel = 500'000}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Plugin execution failed: the module ran past its budget of 500000 instructions");

  async::Runtime rt(1, 2);
  std::atomic<bool> spin_done{false};
  const auto module = fixture("plugin");
  // Both runs share one blocking pool, so the echo can come back early only if the pool has a
  // thread besides the one that spins.
  rt.spawn(spin_until_stopped(&rt.blocking_pool(), module, &spin_done));
  // Gives the spinning run time to take its thread first; otherwise the echo could finish before
  // it had begun and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto echo = rt.block_on(execute_plugin_on_pool(rt.blocking_pool(), module, "echo", "quick", std::nullopt));
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, "quick");
  EXPECT_FALSE(spin_done.load());  // answered while the long one still ran
  // Waits up to 1000 times 10 ms, 10 seconds against a limit of 3. The wait is needed beyond the
  // check itself: the coroutine still writes through a pointer to spin_done, which must not leave
  // scope before that.
  for (int i = 0; i < 1000 && !spin_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(spin_done.load());
}

}  // namespace
}  // namespace tarv::extensions::wasm_executor
