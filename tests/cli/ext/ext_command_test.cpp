// The `ext` actions end to end: a loopback store process, the real installer behind a real
// leader, and a follower that reaches it over the control channel. Outputs are compared
// with the golden files in golden/ (TARV_UPDATE_GOLDEN=1 rewrites them).
#include "cli/ext_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/extension_install.h"
#include "extensions/installer.h"
#include "extensions/store_client.h"
#include "paths/app_paths.h"
#include "test_support/store_fixture.h"
#include "test_support/temp_dir.h"
#include "test_support/zip_writer.h"
#include "test_support/build_paths.h"

namespace tarv::cli::ext {
namespace {

namespace fs = std::filesystem;
using namespace ext_cmd;
using core::CommandRequest;
using Mode = std::optional<OutputFormat>;
using core::CommandResult;

// Points into the source tree, not the build directory, so a run that rewrites the golden files
// changes the checked-in copies.
const fs::path kGolden = ::tarv::test::source_dir() / "tests" / "cli" / "ext" / "golden";

// Sets an environment variable for the life of the object. Instances may be nested: each puts back
// what it found, so they must end in reverse order of creation, which scopes and class members
// give.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid afterwards.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again rather than left empty, since getenv
    // tells those two states apart.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Creates the folder and returns its path in one expression, so that a member initializer can use
// it before SetUp has run.
std::string made(const fs::path& folder) {
  fs::create_directories(folder);
  return folder.string();
}

// The id and version are spliced into the manifest without escaping, so they must not contain
// quotes or backslashes.
std::string package(const std::string& id, const std::string& version) {
  return test::make_zip({{"manifest.json", R"({"id":")" + id + R"(","version":")" + version + R"("})"},
                         {"backend.wasm", "\0asm"}});
}

class ExtCommand_ : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "tmp");
    fs::create_directories(tmp_.path() / "work");
    // The packages must exist before write_catalogue, which puts their hashes into the catalogue.
    sheets_ = package("tarv--sheets", "1.2.0");
    notes_ = package("notes", "2.0.0");
    store_.put("pkg/sheets.tre", sheets_);
    store_.put("pkg/notes.tre", notes_);
    write_catalogue("2.0.0");
  }

  // Replaces the whole catalogue. Only the advertised version of notes changes: the package behind
  // it stays at 2.0.0, so with "2.1.0" the store offers an update whose manifest still says 2.0.0
  // once installed.
  void write_catalogue(const std::string& notes_version) {
    json::Json catalogue = json::Json::array();
    catalogue.push_back({{"id", "tarv--sheets"}, {"name", "Spreadsheets"}, {"description", "Tables and formulas"},
                         {"version", "1.2.0"}, {"downloads", 1200}, {"rating", 4.5},
                         {"download_url", "/pkg/sheets.tre"}, {"tags", {"tables", "office"}},
                         {"sha256", extensions::store::sha256_hex(sheets_)}});
    // This download_url has no leading slash while the one above has, so both forms are resolved
    // against the store's address. The entry also leaves out downloads and tags.
    catalogue.push_back({{"id", "notes"}, {"name", "Notes"}, {"description", "Quick notes, tagged Sheet-free"},
                         {"version", notes_version}, {"rating", 4}, {"download_url", "pkg/notes.tre"},
                         {"category", "writing"}, {"sha256", extensions::store::sha256_hex(notes_)}});
    // An id that would climb out of the extensions folder. Its hash matches its package, so a
    // refusal cannot be put down to a bad checksum.
    catalogue.push_back({{"id", "../x"}, {"name", "Climber"}, {"description", "climbs"}, {"version", "1"},
                         {"download_url", "/pkg/sheets.tre"}, {"sha256", extensions::store::sha256_hex(sheets_)}});
    // The body is itself a string of JSON, hence the catalogue is serialised once on its own and
    // once more inside the routes.
    store_.put("routes.json", json::to_compact(json::Json{{"/api/v1/extensions", {{"body", json::to_compact(catalogue)}}}}));
  }

  fs::path ext() const { return paths::extensions_dir(); }

  struct Ran {
    std::string out, err;
    Status status;
  };
  // Standard output and standard error go to separate streams, so a test can tell which of them a
  // message went to.
  Ran run(const ExtCommand& command, Mode mode, core::Transport* transport) {
    std::ostringstream out, err;
    auto status = run_ext_action(command, mode, transport, out, err);
    return {out.str(), err.str(), status};
  }

  // What one run printed and returned, with the store's address made stable.
  std::string render(const Ran& r) const {
    auto text = "--- stdout\n" + r.out + "--- stderr\n" + r.err + "--- result\n" +
                (r.status ? std::string("ok") : "error: " + r.status.error()) + "\n";
    auto address = store_.address();
    // The search restarts from the beginning after each replacement. It ends because the
    // placeholder does not contain the text being looked for.
    for (std::size_t at; (at = text.find(address)) != std::string::npos;) text.replace(at, address.size(), "{STORE}");
    // The temporary folder differs from run to run as well, so paths under it are also replaced
    // before comparing.
    auto tmp = tmp_.path().string();
    for (std::size_t at; (at = text.find(tmp)) != std::string::npos;) text.replace(at, tmp.size(), "{TMP}");
    return text;
  }

  void expect_golden(const std::string& name, const Ran& r) {
    auto path = kGolden / (name + ".txt");
    auto got = render(r);
    // Any value turns this on, even an empty one or "0". Nothing is compared in this mode, so a
    // pass then says nothing about the output.
    if (std::getenv("TARV_UPDATE_GOLDEN")) {
      test::write_file(path, got);
      return;
    }
    EXPECT_EQ(got, test::read_file(path)) << name;
  }

  // A leader serving InstallExtension with the real installer, recording what it was sent.
  CommandResult serve(CommandRequest request) {
    {
      // The lock covers only the record, not the installation. The request is recorded before it
      // is served, so refused ones are counted too.
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    }
    if (auto* install = std::get_if<core::request::InstallExtension>(&request))
      return core::install_extension(*install, paths::extensions_dir());
    return std::unexpected(core::CoreError::command("not served here"));
  }

  // The order of these members matters. The variables below take their values from tmp_ and
  // store_, which therefore have to be constructed first, and destruction in reverse order
  // restores the environment before the store and the folder go away.
  test::TempDir tmp_;
  ScopedEnv data_{"TARV_DATA_DIR", (tmp_.path() / "data").string()};
  test::StoreFixture store_;
  ScopedEnv tmpdir_{"TMPDIR", made(tmp_.path() / "tmp")};
  ScopedEnv api_{"TARV_API_URL", store_.address()};
  std::string sheets_, notes_;
  core::LocalTransport local_{[this](CommandRequest r) { return serve(std::move(r)); }};
  std::mutex mutex_;
  std::vector<CommandRequest> seen_;
};

TEST_F(ExtCommand_, EveryActionMatchesItsGoldenOutput) {
  Mode text = std::nullopt;
  Mode json = OutputFormat::Json;
  test::write_file(tmp_.path() / "work" / "local.tre", package("local-ext", "0.1.0"));
  struct Step {
    std::string golden;
    ExtCommand command;
    Mode mode;
    std::function<void()> before;
  };
  // The steps share one data folder and run in this order, each on the state the earlier ones
  // left. The empty lists come before any installation, and the update-none steps run while the
  // catalogue still advertises the installed versions.
  std::vector<Step> steps = {
      {"list-none-text", List{}, text},
      {"list-none-json", List{}, json},
      {"search-all-text", Search{std::nullopt}, text},
      {"search-blank-json", Search{"   "}, json},
      {"search-sheet-text", Search{" Sheet "}, text},
      {"search-none-text", Search{"zzz"}, text},
      {"search-none-json", Search{"zzz"}, json},
      {"info-text", Info{"tarv--sheets"}, text},
      {"info-json", Info{"notes"}, json},
      {"info-unknown-text", Info{"nosuch"}, text},
      {"info-unknown-json", Info{"nosuch"}, json},
      {"install-unknown-text", Install{"nosuch"}, text},
      {"install-unknown-json", Install{"nosuch"}, json},
      {"install-climbing-id-text", Install{"../x"}, text},
      {"install-text", Install{"tarv--sheets"}, text},
      {"install-json", Install{"notes"}, json},
      {"update-none-text", Update{std::nullopt}, text},
      {"update-none-json", Update{std::nullopt}, json},
      {"update-text", Update{std::nullopt}, text, [&] { write_catalogue("2.1.0"); }},
      {"update-json", Update{"notes"}, json, [&] { write_catalogue("2.2.0"); }},
      {"install-file-text", InstallFile{"local.tre"}, text},
      {"install-file-json", InstallFile{"local.tre"}, json},
      {"list-text", List{}, text},
      {"list-json", List{}, json},
  };
  std::error_code ec;
  auto old_cwd = fs::current_path();
  // The install-file steps name local.tre by a relative path, which resolves only from this
  // folder. The working directory belongs to the whole process, so it is put back after the loop.
  fs::current_path(tmp_.path() / "work");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.golden);
    // Raised here and not up front, so that the steps before still see the older catalogue.
    if (step.before) step.before();
    expect_golden(step.golden, run(step.command, step.mode, &local_));
    // Checked after each step, failed ones included: no download may be left behind in TMPDIR.
    EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));
  }
  fs::current_path(old_cwd);
  EXPECT_FALSE(fs::exists(tmp_.path() / "x"));
  // Where "../x" would land if it were joined to the extensions folder.
  EXPECT_FALSE(fs::exists(ext().parent_path() / "x"));
  // notes is still 2.0.0 although the catalogue went up to 2.2.0, because the version is that of
  // the installed package and not the advertised one.
  EXPECT_EQ(extensions::store::installed_versions(ext()),
            (std::vector<std::pair<std::string, std::string>>{{"local-ext", "0.1.0"}, {"notes", "2.0.0"},
                                                               {"tarv--sheets", "1.2.0"}}));
  // install-file sent the path made absolute in this process.
  std::vector<std::string> paths;
  // std::get throws on another kind of request, so this also checks that nothing but installations
  // was sent.
  for (const auto& r : seen_) paths.push_back(std::get<core::request::InstallExtension>(r).archive_path);
  // Two installs, two updates and two install-file runs. The unknown ids and "../x" were refused
  // before anything was sent, so index 4 is the first install-file.
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[4], (tmp_.path() / "work" / "local.tre").string());
}

TEST_F(ExtCommand_, InvalidStoreAddressFailsEveryAction) {
  // Covers the fixture's address for this test only and gives it back when the body ends.
  ScopedEnv bad("TARV_API_URL", "ftp://x");
  // No a.tre is written here, yet the expected error is about the address, so the address has to
  // be checked before the action looks at its own arguments.
  std::vector<ExtCommand> all = {Search{}, List{}, Info{"a"}, Install{"a"}, Update{}, InstallFile{"a.tre"}};
  for (const auto& command : all) {
    for (Mode mode : {Mode{}, Mode{OutputFormat::Md}, Mode{OutputFormat::Json}}) {
      auto r = run(command, mode, &local_);
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error(), "\"ftp://x\" is not an http or https address");
      // The message is only in the returned status, in JSON mode too; printing it is left to the
      // caller.
      EXPECT_EQ(r.out + r.err, "");
    }
  }
  EXPECT_TRUE(seen_.empty());
  EXPECT_EQ(store_.requests(), "");
}

TEST_F(ExtCommand_, WithoutTransportNothingIsInstalled) {
  // notes is in the catalogue and local.tre does not exist, so neither an unknown id nor a missing
  // file may take the place of the transport error.
  for (const ExtCommand& command : {ExtCommand{Install{"notes"}}, ExtCommand{InstallFile{"local.tre"}}}) {
    auto r = run(command, OutputFormat::Json, nullptr);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error(), "Transport layer not provided. Cannot install extension.");
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "tmp"));
  EXPECT_FALSE(fs::exists(ext() / "notes"));
}

// A follower's request arrives at the leader over the control channel; a refusal comes back
// as an Error reply and still fails the command.
TEST_F(ExtCommand_, FollowerInstallsThroughTheLeader) {
  auto handler = [this](CommandRequest r) { return serve(std::move(r)); };
  core::ProcessCoordinator leader(handler), follower(handler);
  auto data = tmp_.path() / "control";
  // The folder is new and the leader starts first, so the second coordinator finds the role taken
  // and becomes a follower.
  ASSERT_TRUE(leader.start(data));
  auto started = follower.start(data);
  ASSERT_TRUE(started) << started.error().display();
  ASSERT_FALSE(follower.is_leader());
  auto* transport = follower.transport().get();

  test::write_file(tmp_.path() / "work" / "good.tre", package("good", "1.0.0"));
  // The manifest lies one folder down instead of at the root of the archive, which the installer
  // does not accept.
  test::write_file(tmp_.path() / "work" / "nested.tre", test::make_zip({{"inner/manifest.json", R"({"id":"inner"})"}}));
  auto old_cwd = fs::current_path();
  fs::current_path(tmp_.path() / "work");
  auto good = run(InstallFile{"./good.tre"}, std::nullopt, transport);
  auto nested = run(InstallFile{"nested.tre"}, OutputFormat::Json, transport);
  auto from_store = run(Install{"notes"}, OutputFormat::Json, transport);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests in the wrong folder.
  fs::current_path(old_cwd);

  ASSERT_TRUE(good.status) << good.status.error();
  EXPECT_EQ(good.out, "Extension 'good' installed successfully.\n");
  ASSERT_FALSE(nested.status);
  EXPECT_EQ(nested.status.error(),
            "Command error: Invalid extension package: missing package.json/manifest.json with id/name field");
  EXPECT_EQ(nested.out, "");
  ASSERT_TRUE(from_store.status) << from_store.status.error();
  EXPECT_EQ(from_store.out, R"({"status":"success","message":"Installed notes 2.0.0"})" "\n");
  // The leader was sent an absolute path with the "./" gone, so it does not depend on the leader's
  // own working directory.
  EXPECT_EQ(std::get<core::request::InstallExtension>(seen_.at(0)).archive_path,
            (tmp_.path() / "work" / "good.tre").string());
  EXPECT_TRUE(fs::is_directory(ext() / "good"));
  EXPECT_TRUE(fs::is_directory(ext() / "notes"));
  EXPECT_FALSE(fs::exists(ext() / "inner"));
  follower.shutdown();
  leader.shutdown();
}

// The tarv executable itself: an id the store lacks ends the process with status 1.
TEST_F(ExtCommand_, TarvExitsNonZeroForAnUnknownId) {
  struct Case {
    std::string args;
    int status;
    std::string out, err;
  };
  // An unknown id ends install with status 1 but info with 0. In text mode the message goes to
  // standard error, in JSON mode to standard output.
  std::vector<Case> cases = {
      {"ext install nosuch", 1, "", "Error: Extension 'nosuch' not found\n"},
      {"--output json ext install nosuch", 1, "{\"error\":\"Extension not found\"}\n", ""},
      {"ext info nosuch", 0, "", "Error: Extension 'nosuch' not found\n"},
  };
  auto work = tmp_.path() / "work";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The child inherits the variables set by the fixture, so it uses the loopback store and the
    // temporary data folder. A hang is cut off by timeout, whose status 124 matches no case.
    std::string cmd = "cd '" + work.string() + "' && timeout 60 '" + ::tarv::test::tarv_exe() + "' " + c.args + " >out.txt 2>err.txt";
    int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. A shell killed by a signal, or a -1
    // from a failed call, stops here.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), c.status);
    auto out = test::read_file(work / "out.txt");
    EXPECT_EQ(out, c.out);
    auto err = test::read_file(work / "err.txt");
    if (err.starts_with("Logging to: ")) err.erase(0, err.find('\n') + 1);  // the front end's own line
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace tarv::cli::ext
