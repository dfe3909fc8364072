// The native back-end runner with real programs: shell scripts named tarv-ext-<id> on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "extensions/run.h"
#include "test_support/temp_dir.h"

namespace tarv::extensions {
namespace {

namespace stdfs = std::filesystem;

// Runs real scripts through the extension runner. SetUp puts a private bin folder first on PATH so
// that its scripts are found first, and keeps the old entries because the scripts need tools such
// as sleep and head. PATH belongs to the whole process, so these tests must not run at the same
// time in threads.
class NativeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = tmp_.path() / "bin";
    extensions_ = tmp_.path() / "data" / "extensions";
    stdfs::create_directories(bin_);
    stdfs::create_directories(extensions_);
    // getenv gives null when PATH is unset, and its pointer may go stale after setenv, so the
    // value is copied first.
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    ::setenv("PATH", (bin_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Without the executable bits the file exists but cannot be started, which gives a permission
  // error instead of a missing file.
  void script(const stdfs::path& path, const std::string& body, bool executable = true) {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
  }
  Result<std::string> run(const std::string& id, const std::string& command, const std::vector<std::string>& args,
                          const RunOptions& options = {}) {
    return run::run_extension(extensions_, id, tmp_.path(), command, args, options);
  }

  test::TempDir tmp_;
  stdfs::path bin_, extensions_;
  std::string old_path_;
};

TEST_F(NativeRun, ProgramsOnPath) {
  // An empty command is still passed as one empty argument, hence "1||"; with "row" and two
  // arguments the count is 3. The exit status alone decides success, so JSON that reports an error
  // still succeeds. On failure stderr is preferred if it holds any bytes: two spaces count, and
  // trim to an empty message. Death by a signal is a failure too.
  struct Case {
    const char* id;
    std::string body;
    std::string command;
    std::vector<std::string> args;
    bool ok;
    std::string expected;
  } cases[] = {
      {"trimmed", "printf '  \\n answer \\t\\n'", "", {}, true, "answer"},
      {"args", "printf '%s|' \"$#\" \"$@\"", "", {}, true, "1||"},
      {"args2", "printf '%s|' \"$#\" \"$@\"", "row", {"a b", "--x=y"}, true, "3|row|a b|--x=y|"},
      {"stderr-ignored", "echo noise >&2; echo fine", "", {}, true, "fine"},
      {"json-error-is-success", "echo '{\"status\":\"error\"}'", "", {}, true, "{\"status\":\"error\"}"},
      {"fails-stdout", "echo ' out only '; exit 1", "", {}, false, "Extension exited with error: out only"},
      {"fails-stderr", "echo out; echo ' err ' >&2; exit 3", "", {}, false, "Extension exited with error: err"},
      {"fails-blank-stderr", "echo out; printf '  ' >&2; exit 2", "", {}, false, "Extension exited with error: "},
      {"killed", "echo partial; kill -9 $$", "", {}, false, "Extension exited with error: partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    script(bin_ / (std::string("tarv-ext-") + c.id), c.body);
    auto got = run(c.id, c.command, c.args);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected);
  }
}

TEST_F(NativeRun, StartFailures) {
  auto got = run("nothing-here", "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to execute extension 'tarv-ext-nothing-here': No such file or directory (os error 2)");

  script(bin_ / "tarv-ext-nul", "echo hi");
  // The length keeps the NUL inside the string. Program arguments end at a NUL, so passing this on
  // would silently shorten it to "a".
  got = run("nul", "", {std::string("a\0b", 3)});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to execute extension 'tarv-ext-nul': nul byte found in provided data");
}

// A `backend` program inside the extension's folder runs only when the user allowed it.
TEST_F(NativeRun, BackendInTheExtensionFolderNeedsExplicitPermission) {
  // Both places hold a program with different output, so the result tells which one ran. Without
  // permission the folder's program causes a refusal, not a fallback to PATH.
  const stdfs::path backend = extensions_ / "handmade" / "backend";
  script(backend, "echo from-folder");
  script(bin_ / "tarv-ext-handmade", "echo from-path");
  auto got = run("handmade", "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "handmade has a native program (backend) in its folder, which Tarv does not run: a native program could "
            "reach every file on this computer. Ask its author for a version with only a WebAssembly backend.");
  RunOptions allowed;
  allowed.allow_extension_folder_backend = true;
  // Once allowed, the program in the folder comes before the one on PATH.
  EXPECT_EQ(*run("handmade", "", {}, allowed), "from-folder");

  // A folder program that cannot be started is an error as well; the working one on PATH is not
  // tried instead.
  script(backend, "echo x", /*executable=*/false);
  got = run("handmade", "", {}, allowed);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to execute extension '" + backend.string() + "': Permission denied (os error 13)");
}

TEST_F(NativeRun, NativeProgramsCanBeSwitchedOff) {
  // The script leaves a marker file beside itself, so the test can tell a program that never
  // started from one whose output was dropped.
  script(bin_ / "tarv-ext-tool", "echo ran > \"$0.ran\"; echo yes");
  RunOptions no_native;
  no_native.allow_native_backend = false;
  auto got = run("tool", "", {}, no_native);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "tool has no WebAssembly backend, and native extension programs are not started here without an "
            "explicit opt-in");
  EXPECT_FALSE(stdfs::exists(bin_ / "tarv-ext-tool.ran"));
  // The same script runs with default options, so the refusal came from the switch.
  EXPECT_EQ(*run("tool", "", {}), "yes");
}

TEST_F(NativeRun, RunsAreBoundedInTimeAndOutput) {
  script(bin_ / "tarv-ext-slow", "sleep 30");
  script(bin_ / "tarv-ext-loud", "head -c 100000 /dev/zero");
  RunOptions options;
  // Each script breaks one limit: slow sleeps for 30 s against 200 ms, and loud writes 100000
  // bytes against 1000.
  options.native = {.wall_clock = std::chrono::milliseconds(200), .max_output = 1000};
  const auto started = std::chrono::steady_clock::now();
  auto got = run("slow", "", {}, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Extension ran past its time limit of 200 ms");
  // The shell may run sleep as a child that holds the output pipe open. A runner that stopped only
  // the shell and then waited for the pipe to close would take the full 30 s and fail here; 10 s
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  got = run("loud", "", {}, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Extension wrote more than 1000 bytes of output");
}

}  // namespace
}  // namespace tarv::extensions
