/*
 * Checks how the data folder, the extension folders and valid extension ids are decided. The path
 * tests put guards on the environment variables they depend on and then call the path functions.
 * With no usable override, an absolute XDG_DATA_HOME decides, and after it HOME. One test changes
 * XDG_DATA_HOME between calls, so results must not be cached.
 */
#include "paths/app_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tarv::paths {
namespace {

// Sets or clears one environment variable for the life of the guard. Each test of this
// file runs in its own process under ctest, so the environment is not shared.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv and unsetenv may invalidate the text getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set before, so the destructor removes it instead of leaving
  // an empty value.
  std::optional<std::string> old_;
};

TEST(AppPaths, DataDirOverrideHoldsBothPlaces) {
  EnvVar data("TARV_DATA_DIR", "/tmp/x");
  EXPECT_EQ(extensions_dir(), "/tmp/x/extensions");
  EXPECT_EQ(extension_dir("notes-app"), "/tmp/x/extensions/notes-app");
  EXPECT_EQ(main_data_dir(), "/tmp/x");
}

TEST(AppPaths, EmptyOverrideIsTheWorkingFolder) {
  EnvVar data("TARV_DATA_DIR", "");
  EXPECT_EQ(extensions_dir(), "extensions");
  EXPECT_EQ(main_data_dir(), "");
}

TEST(AppPaths, DefaultsLieUnderThePlatformDataDirectory) {
  EnvVar data("TARV_DATA_DIR", std::nullopt);
  EnvVar xdg("XDG_DATA_HOME", std::nullopt);
  EnvVar home("HOME", "/home/u");
  EXPECT_EQ(extensions_dir(), std::string("/home/u/.local/share/") + kApplicationIdentifier + "/extensions");
  EXPECT_EQ(main_data_dir(), "/home/u/.local/share/tarv");
  {
    // This guard ends with the block and leaves XDG_DATA_HOME unset again.
    EnvVar absolute("XDG_DATA_HOME", "/data");
    EXPECT_EQ(main_data_dir(), "/data/tarv");
  }
  // A relative value is ignored, so the result falls back to HOME.
  EnvVar relative("XDG_DATA_HOME", "relative/share");
  EXPECT_EQ(main_data_dir(), "/home/u/.local/share/tarv");
}

TEST(AppPaths, AnOverrideThatIsNotUtf8CountsAsUnset) {
  EnvVar data("TARV_DATA_DIR", std::string("/tmp/\xff\xfe"));
  EnvVar xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(main_data_dir(), "/data/tarv");
  EXPECT_EQ(extensions_dir(), std::string("/data/") + kApplicationIdentifier + "/extensions");
}

TEST(AppPaths, ExtensionIdRule) {
  // The length limit is inclusive: 128 characters pass, 129 fail.
  for (std::string ok : {std::string("a"), std::string("A_b-9"), std::string(128, 'x')})
    EXPECT_TRUE(is_valid_extension_id(ok)) << ok;
  for (std::string bad : {std::string(""), std::string(129, 'x'), std::string("a.b"), std::string("a/b"),
                          std::string(".."), std::string("a b"), std::string("caf\xc3\xa9"),
                          std::string("a\\b")})
    EXPECT_FALSE(is_valid_extension_id(bad)) << bad;
}

}  // namespace
}  // namespace tarv::paths
