// InstallExtension in the executor: the path as given, relative to this process's folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/executor.h"
#include "test_support/temp_dir.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;

TEST(ExecutorInstallExtension, OpensThePathAsGivenAndInstalls) {
  test::TempDir tmp;
  auto data = tmp.path() / "data";
  ::setenv("TARV_DATA_DIR", data.c_str(), 1);
  test::write_file(tmp.path() / "src" / "manifest.json", R"({"id":"hello","version":"1.0.0"})");
  // The shell's `cd` changes only the child's folder, so the archive lands beside `src` and holds
  // manifest.json at its root, without a `src/` in front.
  std::string cmd = "cd '" + (tmp.path() / "src").string() + "' && zip -q -X ../hello.tre manifest.json";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto old_cwd = fs::current_path();
  // The current folder belongs to the whole process, and the bare names below resolve against it.
  // It is put back before the first ASSERT that follows, since a failed ASSERT leaves the test at
  // once.
  fs::current_path(tmp.path());

  Executor executor;
  auto missing = executor.execute(request::InstallExtension{"nosuch.tre"});
  auto installed = executor.execute(request::InstallExtension{"hello.tre"});
  // This file exists but holds JSON, so it gets past the missing-file error and is refused for its
  // content.
  auto refused = executor.execute(request::InstallExtension{"src/manifest.json"});
  fs::current_path(old_cwd);
  ::unsetenv("TARV_DATA_DIR");

  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Command error: No such file or directory (os error 2)");
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(std::get<response::Success>(*installed).message, "Extension 'hello' installed successfully.");
  EXPECT_TRUE(fs::exists(data / "extensions" / "hello" / "manifest.json"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("Command error: Not an extension archive: "))
      << refused.error().display();
}

}  // namespace
}  // namespace tarv::core
