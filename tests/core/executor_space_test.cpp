// The executor's space, folder, trash, doctor, app and extension requests, against real
// temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/executor.h"
#include "test_support/temp_dir.h"
#include "test_support/unprivileged.h"
#include "trash/trash.h"
#include "workspace/registry.h"
#include "workspace/workspace_config.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;

// Data folder and space lie side by side under one temporary folder, so neither contains the
// other. SetUp makes the space current but doesn't register it: a test that needs it in the
// registry calls add_space itself, and CreateSpaceKeepsIdentityAndRegistersOnce can count from
// zero. The two links differ on purpose: "away" leads out of the space, "docs-link" leads to
// another folder inside it.
struct SpaceFixture : ::testing::Test {
  test::TempDir tmp;
  fs::path data, space;
  // Shared with the executor. Both are replaced together, since an executor left on an old state
  // would not see the new hooks.
  std::shared_ptr<CoreState> state;
  std::unique_ptr<Executor> ex;
  void SetUp() override {
    data = tmp.path() / "data";
    space = tmp.path() / "space";
    fs::create_directories(data);
    test::write_file(space / "docs" / "a.md", "a");
    test::write_file(space / "docs" / "deep" / "b.md", "b");
    test::write_file(space / "file.md", "f");
    test::write_file(space / ".tarv" / "workspace.json", "{}");
    // Nothing is ever put here by the fixture, so a test that finds it non-empty knows that a
    // request went out through a link.
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_directory_symlink(tmp.path() / "elsewhere", space / "away");
    fs::create_directory_symlink(space / "docs", space / "docs-link");
    make();
  }
  // Starts over with a fresh state on the same data folder: what was saved there survives, while
  // the current space lived in the old state and has to be set again. ASSERT_TRUE returns from the
  // function it stands in, so this has to stay void, and a failure here does not by itself end the
  // calling test.
  void make(CoreHooks hooks = {}) {
    state = std::make_shared<CoreState>(data, nullptr, std::move(hooks));
    ex = std::make_unique<Executor>(state);
    ASSERT_TRUE(ex->execute(request::SetCurrentSpace{space.string()}));
  }
  // Flattens the three outcomes to one string so that tables can compare them: the error text, the
  // message of a Success, or the JSON of any other response. Errors and messages look alike here,
  // so an expected error is told apart by its prefix, such as "Path validation error: ".
  std::string run(CommandRequest r) {
    auto got = ex->execute(std::move(r));
    if (!got) return got.error().display();
    if (auto* s = std::get_if<response::Success>(&*got)) return s->message;
    return to_json_text(*got);
  }
};

TEST_F(SpaceFixture, CreateSpaceKeepsIdentityAndRegistersOnce) {
  auto folder = tmp.path() / "new";
  auto first = ex->execute(request::CreateSpace{"Notes", folder.string()});
  ASSERT_TRUE(first) << first.error().display();
  // std::get throws if the response is of another kind, which fails the test just as a wrong value
  // would.
  auto id = std::get<response::SpaceCreated>(*first).space_id;
  auto config = workspace::WorkspaceConfig::load(folder);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->id, id);
  EXPECT_EQ(config->name, "Notes");
  EXPECT_EQ(config->owner_user_id, "cli");
  EXPECT_EQ(config->icon, "\U0001F4C1");
  // The folder is a space by now, so the second call gives back the id it has and ignores "Other".
  // A new id would make this a different space to anything that remembers the old one.
  auto again = ex->execute(request::CreateSpace{"Other", folder.string()});
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<response::SpaceCreated>(*again).space_id, id);
  EXPECT_EQ(workspace::WorkspaceConfig::load(folder)->name, "Notes");
  // One entry after two calls: creating again must not add a duplicate.
  EXPECT_EQ(workspace::SpacesRegistry::load(data).mounted.size(), 1u);
  // Listed at once, and by the next process alike.
  const std::string listed = R"({"SpacesList":{"spaces":[{"id":")" + id + R"(","name":"Notes","path":")" +
                             folder.string() + R"(","mounted":true}]}})";
  EXPECT_EQ(run(request::ListSpaces{}), listed);
  // A second state on the same data folder stands in for the next process. It sets no current
  // space, because listing reads the registry and needs none.
  state = std::make_shared<CoreState>(data, nullptr);
  ex = std::make_unique<Executor>(state);
  EXPECT_EQ(run(request::ListSpaces{}),
            R"({"SpacesList":{"spaces":[{"id":")" + id + R"(","name":"Notes","path":")" + folder.string() +
                R"(","mounted":true}]}})");
}

TEST_F(SpaceFixture, CreateSpaceOnAnUnreadableSpaceFailsAndChangesNothing) {
  // The space's configuration exists but cannot be read: it is not given a new identity.
  auto folder = tmp.path() / "damaged";
  // The file is present but doesn't parse. Were that treated like a missing file, a new
  // configuration would overwrite it and the space's id would be lost.
  test::write_file(folder / ".tarv" / "workspace.json", "{not json");
  auto got = ex->execute(request::CreateSpace{"X", folder.string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CoreError::Kind::WorkspaceError);
  // The refusal has to leave the registry alone too, or the damaged folder would be listed as a
  // space although the request failed.
  EXPECT_TRUE(workspace::SpacesRegistry::load(data).mounted.empty());
  // Compared as raw text, since a file that doesn't parse can't be checked through
  // WorkspaceConfig.
  std::ifstream in(folder / ".tarv" / "workspace.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

// Without a path the folder is built as documents folder, then "Tarv", then the name. The
// documents folder comes from the user-dirs file, so HOME must point into the temporary folder
// before the request runs, or the test would write to the real home.
TEST_F(SpaceFixture, CreateSpaceDefaultsToTheDocumentsFolderAndRunsTheAgentSlot) {
  auto home = tmp.path() / "home";
  // "$HOME" is written literally, so the expected path also shows that it is expanded when read.
  test::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::vector<fs::path> agents;
  CoreHooks hooks;
  // Holds a reference to the local list, which therefore has to outlive each request that may run
  // the hook.
  hooks.install_agents = [&](const fs::path& p) { agents.push_back(p); };
  // The executor from SetUp was built without hooks, so a new one is needed for the agent hook to
  // run.
  make(std::move(hooks));
  ASSERT_TRUE(ex->execute(request::CreateSpace{"Notes", std::nullopt}));
  EXPECT_TRUE(fs::is_regular_file(home / "Documents" / "Tarv" / "Notes" / ".tarv" / "workspace.json"));
  // One call, with the space's own folder and not the "Tarv" folder above it.
  EXPECT_EQ(agents, std::vector<fs::path>{home / "Documents" / "Tarv" / "Notes"});
}

// A space becomes a place extensions may write: none is made of a folder that holds the
// system, the user's home or Tarv's own data, nor inside another space.
TEST_F(SpaceFixture, CreateSpaceRefusesFoldersThatMustNotBeSpaces) {
  const auto home = tmp.path() / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // SetUp only made this space current. It is registered here because the "inside another space"
  // cases need a space in the registry to collide with.
  ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, space.string()));
  const auto cwd = fs::current_path();
  // Gives the relative path in the last case a known meaning: ".." from the data folder is the
  // temporary folder, which holds both home and data.
  fs::current_path(data);
  const std::string refused = "Workspace error: A space cannot be ";
  // Folders are compared after they are resolved, not as typed: "home/../home" is still the home
  // folder, and "docs-link/x" counts as inside the space although it goes through a link and "x"
  // doesn't exist. This home has no user-dirs file, so unnamed paths start at data/"Tarv": the
  // name ".." climbs from there to the data folder, and an empty name stays on the "Tarv" folder
  // itself.
  const std::vector<std::pair<request::CreateSpace, std::string>> cases = {
      {{"x", "/"}, refused + "the root folder"},
      {{"x", home.string()}, refused + "your home folder itself"},
      {{"x", (home / ".." / "home").string()}, refused + "your home folder itself"},
      {{"x", data.string()}, refused + "Tarv's data folder"},
      {{"x", tmp.path().string()}, refused + "a folder that holds your home folder or Tarv's data folder"},
      {{"x", (data / "Tarv").string()}, refused + "the folder that holds the spaces itself"},
      {{"x", (space / "docs").string()}, refused + "inside another space (" + space.string() + ")"},
      {{"x", (space / "docs-link" / "x").string()}, refused + "inside another space (" + space.string() + ")"},
      {{"..", std::nullopt}, refused + "Tarv's data folder"},
      {{"", std::nullopt}, refused + "the folder that holds the spaces itself"},
      {{"x", ".."}, refused + "a folder that holds your home folder or Tarv's data folder"},
  };
  for (const auto& [r, shown] : cases) EXPECT_EQ(run(r), shown) << r.name << " " << r.path.value_or("-");
  // The working directory belongs to the whole process, so later tests would otherwise start in a
  // folder that is removed with this fixture.
  fs::current_path(cwd);
  // Still just the entry added by hand above: no refused folder was registered.
  EXPECT_EQ(workspace::SpacesRegistry::load(data).mounted.size(), 1u);
  // A refusal has to come before the first write. A leftover .tarv folder would mark the place as
  // a space after all.
  EXPECT_FALSE(fs::exists(data / ".tarv"));
  EXPECT_FALSE(fs::exists(data / "Tarv" / ".tarv"));
  EXPECT_FALSE(fs::exists(space / "docs" / ".tarv"));
  // A folder beside a space is fine, and so is a space in the spaces folder.
  EXPECT_EQ(run(request::CreateSpace{"x", (tmp.path() / "beside").string()}).rfind("{\"SpaceCreated\"", 0), 0u);
  // Lands in data/"Tarv"/"Notes". That is inside the data folder, so the rule against the data
  // folder must be about the folder itself and not everything below it.
  EXPECT_EQ(run(request::CreateSpace{"Notes", std::nullopt}).rfind("{\"SpaceCreated\"", 0), 0u);
  EXPECT_TRUE(fs::exists(data / "Tarv" / "Notes" / ".tarv"));
}

TEST_F(SpaceFixture, ListSpacesNamesAFolderWithoutConfiguration) {
  // The folder is registered but never created, so there is no configuration to take an id or name
  // from. The listing shows "unknown" and the last part of the path, and still succeeds.
  ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, (tmp.path() / "plain").string()));
  // Builds the state after the entry was written, so the listing doesn't depend on a running state
  // noticing a change made behind its back.
  make();
  EXPECT_EQ(run(request::ListSpaces{}), R"({"SpacesList":{"spaces":[{"id":"unknown","name":"plain","path":")" +
                                            (tmp.path() / "plain").string() + R"(","mounted":true}]}})");
}

TEST_F(SpaceFixture, FolderCommandsRefuseWhatTheyMustNotChange) {
  // Destinations are checked as well as sources, and with links resolved: "away/docs" looks like a
  // path in the space but ends up outside. "docs-link/.." is the space folder itself under another
  // spelling. Moving "docs" to "docs/deep/inner" would put a folder inside its own subtree, and a
  // destination that exists, such as "file.md", is not overwritten.
  const std::vector<std::pair<CommandRequest, std::string>> cases = {
      {request::RenameFolder{"docs", "../elsewhere/docs"}, "Path validation error: Destination outside space"},
      {request::RenameFolder{"docs", "away/docs"}, "Path validation error: Destination outside space"},
      {request::RenameFolder{"docs", ".tarv/docs"}, "Path validation error: Destination outside space"},
      {request::RenameFolder{"file.md", "x"}, "Command error: 'file.md' is not a folder"},
      {request::RenameFolder{".", "x"}, "Path validation error: The space folder itself cannot be changed"},
      {request::RenameFolder{"docs-link/..", "x"}, "Path validation error: The space folder itself cannot be changed"},
      {request::RenameFolder{".tarv", "x"}, "Path validation error: Tarv's own .tarv folder cannot be changed"},
      {request::RenameFolder{"away", "x"}, "Path validation error: Path traversal attempt"},
      {request::RenameFolder{"docs", "docs/deep/inner"}, "Command error: 'docs' cannot be moved into itself"},
      {request::RenameFolder{"missing", "x"},
       "IO error: 'missing' in space '" + space.string() + "': No such file or directory (os error 2)"},
      {request::RenameFolder{"docs", "file.md"}, "IO error: File exists (os error 17)"},
      {request::DeleteFolder{"file.md"}, "Command error: 'file.md' is not a folder"},
      {request::DeleteFolder{"."}, "Path validation error: The space folder itself cannot be changed"},
      {request::DeleteFolder{".tarv"}, "Path validation error: Tarv's own .tarv folder cannot be changed"},
  };
  // The cases share one tree and run in order, so a request that wrongly succeeded would also
  // disturb the cases after it.
  for (const auto& [r, shown] : cases) EXPECT_EQ(run(r), shown) << request_name(r) << " " << to_json_text(r);
  EXPECT_TRUE(fs::is_regular_file(space / "docs" / "a.md"));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "elsewhere"));
  // Still empty, so no rename went through the "away" link.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(space / ".tarv" / "docs"));
}

TEST_F(SpaceFixture, RenameAndDeleteFolderWithoutSync) {
  // "archive" does not exist beforehand: the rename makes the missing parent folders of its
  // destination.
  EXPECT_EQ(run(request::RenameFolder{"docs", "archive/docs"}), "Renamed folder 'docs' -> 'archive/docs'");
  EXPECT_TRUE(fs::is_regular_file(space / "archive" / "docs" / "deep" / "b.md"));
  EXPECT_EQ(run(request::DeleteFolder{"archive/docs"}), "Deleted folder 'archive/docs'");
  EXPECT_FALSE(fs::exists(space / "archive" / "docs"));
  // Deleting moves the folder to the space's trash. The entry remembers "archive/docs", the path
  // at the time of deletion, not the earlier name "docs", so a restore puts it back where it was
  // last seen.
  auto listed = trash::list_entries(space);
  ASSERT_EQ(listed.size(), 1u);
  const auto& entry = std::get<trash::Entry>(listed[0]);
  EXPECT_EQ(entry.original, "archive/docs");
  EXPECT_EQ(entry.cause, trash::Cause::CliFolderDelete);
}

// Links inside the space are never followed out of it: a link is deleted as a link, and a
// restore whose folder became a link to elsewhere puts nothing there.
TEST_F(SpaceFixture, FolderDeleteAndRestoreDoNotFollowLinks) {
  EXPECT_EQ(run(request::DeleteFolder{"docs-link"}), "Deleted folder 'docs-link'");
  // symlink_status looks at the link itself. A plain exists() follows links and would also say
  // false for a link that is still there but has lost its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(space / "docs-link")));
  EXPECT_TRUE(fs::is_regular_file(space / "docs" / "a.md"));
  // Deleting this link is allowed although renaming it is refused as path traversal: the delete
  // touches only the link, which lies in the space, and not the folder it leads to.
  EXPECT_EQ(run(request::DeleteFolder{"away"}), "Deleted folder 'away'");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "elsewhere"));
  auto listed = trash::list_entries(space);
  // Links go to the trash as well, one entry each for "docs-link" and "away".
  ASSERT_EQ(listed.size(), 2u);

  test::write_file(space / "a" / "notes.md", "old");
  auto moved = trash::move_to_trash(space, "a/notes.md", trash::Cause::LocalDelete);
  ASSERT_TRUE(moved);
  // Swaps the parent folder for a link while its file is in the trash. Restoring to "a/notes.md"
  // by plain path would now write into "elsewhere".
  fs::remove_all(space / "a");
  fs::create_directory_symlink(tmp.path() / "elsewhere", space / "a");
  const auto restored = run(request::TrashRestore{moved->id});
  // Compares only the start of the message, as the reason from the system follows it.
  EXPECT_EQ(restored.rfind("Command error: could not make its folder: ", 0), 0u) << restored;
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
  EXPECT_TRUE(fs::exists(trash::record_path(space, moved->id)));  // still in the trash
}

TEST_F(SpaceFixture, TrashRequests) {
  // Emptying can't be undone, so without the confirming flag it is refused even when the trash
  // holds nothing.
  EXPECT_EQ(run(request::TrashEmpty{false}),
            "Command error: emptying the trash deletes everything in it for good; run it again with --yes");
  EXPECT_EQ(run(request::TrashEmpty{true}), "Emptied the trash: 0 item(s) deleted for good");
  EXPECT_EQ(run(request::TrashRestore{"nope"}), "Command error: no such trash entry");
  // An id is checked for its form before it is used in a path: ".." would name the folder above.
  // "nope" passes that check and is merely not found, hence the different message.
  EXPECT_EQ(run(request::TrashPurge{".."}), "Command error: not a trash entry");

  // Each restore of an item whose place is taken finds the next free name.
  const auto trash_and_refill = [&](const std::string& rel) {
    // Trashes the file and writes a new one in its place, so that a later restore finds the name
    // taken. A lambda that returns a value can't use ASSERT_TRUE, so a failed move is reported
    // here and gives an empty id.
    auto moved = trash::move_to_trash(space, rel, trash::Cause::LocalDelete);
    EXPECT_TRUE(moved);
    test::write_file(space / rel, "new");
    return moved ? moved->id : std::string();
  };
  test::write_file(space / "a" / "notes.md", "old");
  test::write_file(space / ".env", "old");
  const auto first = trash_and_refill("a/notes.md");
  const auto second = trash_and_refill("a/notes.md");
  const auto third = trash_and_refill("a/notes.md");
  const auto env = trash_and_refill(".env");
  // "a/notes.md" is taken, so the suffix goes before the extension. The second restore finds that
  // name taken too and counts on to "(restored, 2)". In ".env" the leading dot starts the name and
  // not an extension, so the suffix goes at the end.
  EXPECT_EQ(run(request::TrashRestore{first}), "Restored to 'a/notes (restored).md'");
  EXPECT_EQ(run(request::TrashRestore{second}), "Restored to 'a/notes (restored, 2).md'");
  EXPECT_EQ(run(request::TrashRestore{env}), "Restored to '.env (restored)'");
  // The record goes once its item is restored; left behind, it would keep listing something no
  // longer in the trash.
  EXPECT_FALSE(fs::exists(trash::record_path(space, first)));
  EXPECT_EQ(run(request::TrashPurge{third}), "Deleted '" + third + "' for good");
  // Three items were restored and one purged, so none of the four is left.
  EXPECT_EQ(run(request::TrashList{}), R"({"TrashEntries":{"entries":[]}})");
  // Leftover records go with the rest.
  trash_and_refill("file.md");
  // A record with no item beside it. It is removed with the rest but not counted: the 1 in the
  // message is "file.md".
  test::write_file(trash::trash_dir(space) / "orphan.json", "{}");
  EXPECT_EQ(run(request::TrashEmpty{true}), "Emptied the trash: 1 item(s) deleted for good");
  EXPECT_FALSE(fs::exists(trash::trash_dir(space) / "orphan.json"));
}

TEST_F(SpaceFixture, DeepLinksOnlyForBuiltInAppsAndPathsInTheSpace) {
  // The path is percent-encoded byte by byte. A slash becomes %2F and a space %20, the two bytes
  // of an accented e become %C3%A9, and "-._~" stay as they are. An absolute path is accepted if
  // it lies in the space and is passed on absolute. The app name is matched against a fixed list,
  // since it forms the host part of the link and could otherwise change its shape.
  const std::vector<std::pair<request::LaunchCoreApp, std::string>> cases = {
      {{"vg", "notes/My File.md"}, "tarv://vg/?path=notes%2FMy%20File.md"},
      {{"text", "\xc3\xa9-._~"}, "tarv://text/?path=%C3%A9-._~"},
      {{"folderbrowser", (space / "docs").string()}, "tarv://folderbrowser/?path=" + [&] {
         // Encodes just the slashes, which is enough as long as the temporary folder's path has no
         // other character that needs it.
         std::string out;
         for (char c : (space / "docs").string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
         return out;
       }()},
      {{"evil/../x?y", "a.md"}, "Command error: Unknown app 'evil/../x?y': use text, vg, htmlviewer or folderbrowser"},
      {{"vg", "../outside.md"}, "Path validation error: Path outside space"},
      {{"vg", "away/x.md"}, "Path validation error: Path outside space"},
      {{"vg", "/etc/passwd"}, "Path validation error: Path outside space"},
  };
  for (const auto& [r, shown] : cases) EXPECT_EQ(run(r), shown) << r.app << " " << r.path;
  // Has no current space, so there is nothing to check the path against and no link is made.
  Executor fresh;
  EXPECT_EQ(fresh.execute(request::LaunchCoreApp{"vg", "a"}).error().display(),
            "Workspace error: No current space. Run 'use <space-path>' first.");
}

TEST_F(SpaceFixture, ExtensionRequests) {
  ::setenv("TARV_DATA_DIR", data.c_str(), 1);
  // Being the current space is not enough to run an extension: the space has to be registered, and
  // this is checked before the extension is looked up.
  EXPECT_EQ(run(request::ExecuteWasm{"absent", "a", "{}"}),
            "Path validation error: Not a registered space or a folder inside one: " + space.string());
  ASSERT_TRUE(workspace::SpacesRegistry::add_space(data, space.string()));
  // One id is too long and "../x" would step out of the extensions folder; both are refused by
  // form. "absent" is well formed and fails later, at the lookup.
  const std::string long_id(129, 'a');
  EXPECT_EQ(run(request::ExecuteWasm{"../x", "a", "{}"}), "Command error: Invalid extension id: ../x");
  EXPECT_EQ(run(request::ExecuteWasm{long_id, "a", "{}"}), "Command error: Invalid extension id: " + long_id);
  EXPECT_EQ(run(request::ExecuteWasm{"absent", "a", "{}"}), "Command error: Extension not found: absent");
  EXPECT_EQ(run(request::InstallExtension{(tmp.path() / "none.zip").string()}),
            "Command error: No such file or directory (os error 2)");
  // Exists but holds three letters instead of an archive, so the failure comes from reading it and
  // not from opening it.
  test::write_file(tmp.path() / "ext.zip", "zip");
  EXPECT_EQ(run(request::InstallExtension{(tmp.path() / "ext.zip").string()}),
            "Command error: Not an extension archive: invalid Zip archive: Invalid zip header");
  CoreHooks hooks;
  // Takes the place of the built-in installer, which is why the same unreadable file now
  // "installs". It also checks that its second argument is the extensions folder; the id it
  // returns appears in the message.
  hooks.install_extension = [](const fs::path&, const fs::path& dir) -> Result<std::string> {
    if (dir.filename() != "extensions") return fail("wrong folder");
    return std::string("hello-ext");
  };
  make(std::move(hooks));
  EXPECT_EQ(run(request::InstallExtension{(tmp.path() / "ext.zip").string()}),
            "Extension 'hello-ext' installed successfully.");
  ::unsetenv("TARV_DATA_DIR");
}

TEST_F(SpaceFixture, DoctorReportsTheFiles) {
  // The report names files by their path in the space and leaves out Tarv's own .tarv folder.
  auto report = run(request::FingerprintSpace{});
  EXPECT_NE(report.find("docs/a.md"), std::string::npos) << report;
  EXPECT_EQ(report.find(".tarv"), std::string::npos) << report;
}

TEST(ExecutorPreconditions, SyncAndSpaceRequestsRefuseBeforeTheyStart) {
  // Built without a state of its own choosing, so it has neither a current space nor a sync
  // session.
  Executor ex;
  const std::string no_sync = "Sync error: Sync not started. Run 'use <space-path>' first.";
  const std::string no_space = "Workspace error: No current space. Run 'use <space-path>' first.";
  // The arguments name nothing real: each request must fail on its precondition before it looks at
  // them. TrashEmpty carries true so that a missing confirmation can't be the reason for its
  // refusal.
  const std::vector<std::pair<CommandRequest, std::string>> cases = {
      {request::DiscoverPeers{}, no_sync},
      {request::ConnectToPeer{"p"}, no_sync},
      {request::GetConnectedPeers{}, no_sync},
      {request::RespondToPin{"p", true}, no_sync},
      {request::RespondToSpaceOffer{"p", true, std::nullopt}, no_sync},
      {request::RevokeTrustedPeer{"p"}, no_sync},
      {request::DisconnectPeer{"p"}, no_sync},
      {request::StopSync{}, "Sync error: No active sync session"},
      {request::RenameFolder{"a", "b"}, no_space},
      {request::DeleteFolder{"a"}, no_space},
      {request::TrashList{}, no_space},
      {request::TrashRestore{"x"}, no_space},
      {request::TrashPurge{"x"}, no_space},
      {request::TrashEmpty{true}, no_space},
      {request::FingerprintSpace{}, no_space},
      {request::WriteFile{"a", "b"}, "Command error: Command not yet implemented: Discriminant(1)"},
      {request::CreateFile{"a"}, "Command error: Command not yet implemented: Discriminant(3)"},
      {request::DeleteFile{"a"}, "Command error: Command not yet implemented: Discriminant(4)"},
  };
  for (const auto& [r, shown] : cases) {
    auto got = ex.execute(r);
    // Stops at the first request that succeeds, since there is no error to read from it.
    ASSERT_FALSE(got) << request_name(r);
    EXPECT_EQ(got.error().display(), shown) << request_name(r);
  }
}

}  // namespace
}  // namespace tarv::core
