// Runs the WAT test back ends (fixtures/, built with wat2wasm) through run_extension, in
// a data directory with one registered space, an extension data root and a folder that
// lies outside every allowed place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "extensions/run.h"
#include "test_support/temp_dir.h"
#include "workspace/registry.h"
#include "test_support/build_paths.h"

namespace tarv::extensions {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

stdfs::path fixture(const std::string& name) { return ::tarv::test::wasm_fixtures() / (name + ".wasm"); }

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop. With {space}/a and /t/space the match is at 0 and the next search starts at 8.
// from must not be empty, since an empty text matches at each position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class WasmRun : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::canonical(tmp_.path());
    data_ = root_ / "data";
    space_ = root_ / "space";
    outside_ = root_ / "outside";
    stdfs::create_directories(data_ / "extensions");
    stdfs::create_directories(space_);
    stdfs::create_directories(outside_);
    // This registration is what makes space_ an allowed place; outside_ is not registered. If it
    // fails, the fatal check keeps the test body from running.
    ASSERT_TRUE(workspace::SpacesRegistry::add_space(data_, space_.string()));
    write_file(space_ / "notes.md", "hello");
    write_file(outside_ / "secret.txt", "secret");
    options_.log_sink = [this](int stream, std::string_view line) { log_.emplace_back(stream, std::string(line)); };
  }

  void install(const std::string& id, const std::string& fixture_name) {
    stdfs::create_directories(data_ / "extensions" / id);
    stdfs::copy_file(fixture(fixture_name), data_ / "extensions" / id / "backend.wasm",
                     stdfs::copy_options::overwrite_existing);
  }

  // {space}, {outside} and {data} in `text` become those folders.
  std::string expand(const std::string& text) const {
    return replace_all(replace_all(replace_all(text, "{space}", space_.string()), "{outside}", outside_.string()),
                       "{data}", data_.string());
  }

  Result<std::string> run(const std::string& id, const std::string& command, std::vector<std::string> args) {
    for (auto& a : args) a = expand(a);
    // Before :: only namespaces and types are looked up, so the member function of the same name
    // does not hide the namespace run. options_ is passed at each call, so a test can change
    // limits between runs.
    return run::run_extension(data_ / "extensions", id, root_, command, args, options_);
  }

  test::TempDir tmp_;
  stdfs::path root_, data_, space_, outside_;
  RunOptions options_;
  std::vector<std::pair<int, std::string>> log_;
};

constexpr char kRefusal[] =
    ": it is outside your spaces, the extension's own data folder and the files this request named";

TEST_F(WasmRun, ToolBackEndCases) {
  install("tool", "tool");
  stdfs::create_directory_symlink(outside_, space_ / "link");
  write_file(space_ / "same.txt", "same");
  write_file(space_ / "to-secret", (outside_ / "secret.txt").string());
  write_file(space_ / "to-link", (space_ / "link/secret.txt").string());
  // The slash operator joins without reducing dots, so the guest receives the .. and the host has
  // to deal with it.
  write_file(space_ / "to-dotdot", (space_ / "../outside/secret.txt").string());
  // Lexically first: link/.. is the space itself, so this names space/secret.txt.
  write_file(space_ / "secret.txt", "inside");
  write_file(space_ / "to-link-dotdot", (space_ / "link/../secret.txt").string());
  write_file(space_ / "to-data", (data_ / "extension-data/tool/a/b/c.txt").string());
  write_file(space_ / "to-other-data", (data_ / "extension-data/other/c.txt").string());
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    std::string expected;  // the answer, with {space}, {outside}, {data} expanded
    std::function<void()> check = nullptr;
  };
  // In the file cases an answer starts with 0: for success and 1: for an error the guest received
  // from the host. The rounds cases stand at both edges of 1 to 10000000, and -1 arrives as an
  // unsigned 32-bit number, 4294967295, so it fails the upper bound. copy names one file as source
  // and target: a second lock on it in the same run would have to wait for the first, so the host
  // must lock it once.
  const std::vector<Case> cases = {
      {"echo gives the request as the guest got it", "echo", {"tab\there", "\xc3\xa9", std::string(1, '\x01'), ""},
       R"(["echo","tab\there","é","\u0001",""])"},
      {"read inside a space", "read", {"{space}/notes.md"}, "0:hello"},
      // The "via" commands take the path from a file in the space, so the request never names it.
      {"read outside", "readvia", {"{space}/to-secret"},
       "1:this extension may not touch {outside}/secret.txt" + std::string(kRefusal)},
      {"missing file inside a space", "read", {"{space}/none.md"}, "1:No such file or directory (os error 2)"},
      {"a folder", "read", {"{space}"}, "1:Is a directory (os error 21)"},
      {"a link out of the space", "readvia", {"{space}/to-link"},
       "1:this extension may not touch {space}/link/secret.txt" + std::string(kRefusal)},
      {"dot-dot out of the space", "readvia", {"{space}/to-dotdot"},
       "1:this extension may not touch {space}/../outside/secret.txt" + std::string(kRefusal)},
      {"a link back into the space and dot-dot", "readvia", {"{space}/to-link-dotdot"},
       "0:inside"},
      {"write into extension-data creates its folders", "writevia", {"{space}/to-data", "v"}, "0:",
       [&] { EXPECT_EQ(read_file(data_ / "extension-data/tool/a/b/c.txt"), "v"); }},
      {"write into another extension's data", "writevia", {"{space}/to-other-data", "v"},
       "1:this extension may not touch {data}/extension-data/other/c.txt" + std::string(kRefusal),
       [&] { EXPECT_FALSE(stdfs::exists(data_ / "extension-data/other")); }},
      {"a named output file outside, not its sibling", "writebak", {"{outside}/out.txt", "v"},
       "1:this extension may not touch {outside}/out.txt.bak" + std::string(kRefusal),
       [&] {
         // Naming out.txt in the request opens exactly that file; the neighbour with .bak added
         // was not named and stays refused.
         EXPECT_EQ(read_file(outside_ / "out.txt"), "v");
         EXPECT_FALSE(stdfs::exists(outside_ / "out.txt.bak"));
       }},
      {"read then write one file locks it once", "copy", {"{space}/same.txt", "{space}/same.txt"}, "0:same"},
      {"lock token for any path", "lock", {"/etc/hostname"}, "0:lock_/etc/hostname"},
      {"unlock does nothing", "unlock", {}, "0:"},
      {"derive_key refuses", "derive", {},
       "1:host_crypto_derive_key carries no iteration count; use host_crypto_pbkdf2_sha256"},
      // PBKDF2-HMAC-SHA256, P = "password", S = "salt", dkLen = 32 (published test vectors)
      {"pbkdf2 1 round", "pbkdf2", {"password", "salt", "1"},
       "0:120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {"pbkdf2 4096 rounds", "pbkdf2", {"password", "salt", "4096"},
       "0:c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"pbkdf2 0 rounds", "pbkdf2", {"password", "salt", "0"},
       "1:0 key-derivation rounds asked; the host allows 1 to 10000000"},
      {"pbkdf2 10,000,001 rounds", "pbkdf2", {"password", "salt", "10000001"},
       "1:10000001 key-derivation rounds asked; the host allows 1 to 10000000"},
      {"pbkdf2 negative rounds", "pbkdf2", {"password", "salt", "-1"},
       "1:4294967295 key-derivation rounds asked; the host allows 1 to 10000000"},
      {"pbkdf2 salt past the memory", "pbkdf2-oob", {}, "1:could not read the password or salt from the module's memory"},
      {"no random bytes", "random", {"0"}, "0:"},
      {"too many random bytes", "random", {"2000000"},
       "1:2000000 random bytes asked; the host gives at most 1048576 at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run("tool", c.command, c.args);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, expand(c.expected));
    if (c.check) c.check();
  }
  // Lock files stay behind, named by the path's digest.
  EXPECT_TRUE(stdfs::exists(data_ / "locks" / wasm_runner::lock_file_name(space_ / "notes.md")));
}

TEST_F(WasmRun, RandomBytesAndClock) {
  install("tool", "tool");
  auto got = run("tool", "random", {"16"});
  ASSERT_TRUE(got) << got.error();
  // The prefix 0: and two hex digits for each of the 16 bytes.
  EXPECT_EQ(got->size(), 2 + 32u);
  EXPECT_NE(*got, *run("tool", "random", {"16"}));
  auto now = run("tool", "now", {});
  ASSERT_TRUE(now);
  std::uint64_t ms = 0;  // little-endian hex
  // Byte i sits at position 2 + 2 * i, behind the prefix, and the loop goes from the highest byte
  // to the lowest. The bytes e8 03 followed by zeros give 3 * 256 + 232 = 1000.
  for (int i = 7; i >= 0; --i) ms = ms * 256 + std::stoul(now->substr(2 + 2 * i, 2), nullptr, 16);
  const auto host = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // The host clock is read after the guest's, so the guest's time should not be the later one; the
  // 60 seconds below leave room for a slow machine.
  EXPECT_LE(ms, static_cast<std::uint64_t>(host));
  EXPECT_GT(ms + 60'000, static_cast<std::uint64_t>(host));
}

TEST_F(WasmRun, HostLogLevels) {
  install("tool", "tool");
  // 3 and the out-of-range -1 both come out as DEBUG. The lines are compared as one list, so their
  // order counts and an extra line would fail.
  for (const char* level : {"0", "1", "2", "3", "-1"}) ASSERT_EQ(*run("tool", "log", {level, "m"}), "ok");
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "[WASM INFO] m\n"}, {1, "[WASM WARN] m\n"}, {2, "[WASM ERROR] m\n"},
      {1, "[WASM DEBUG] m\n"}, {1, "[WASM DEBUG] m\n"}};
  EXPECT_EQ(log_, expected);
}

TEST_F(WasmRun, ResponsesAreCheckedForAnErrorStatus) {
  install("tool", "tool");
  // Only the exact lower-case status error turns a response into a failure; a message that is not
  // a string is reported as no message. Other bodies pass through unchanged, whitespace included,
  // apart from bytes that are not UTF-8: ff becomes ef bf bd, the replacement character U+FFFD.
  struct Case {
    std::string body;
    bool ok;
    std::string expected;
  } cases[] = {
      {R"({"status":"error","message":"bad input"})", false, "Extension exited with error: bad input"},
      {R"({"status":"error","message":3})", false, "Extension exited with error: no message"},
      {R"({"status":"Error"})", true, R"({"status":"Error"})"},
      {" {\"a\":1} \n", true, " {\"a\":1} \n"},
      {"", true, ""},
      {"ok\xff", true, "ok\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write_file(space_ / "answer", c.body);
    auto got = run("tool", "raw", {"{space}/answer"});
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error(), c.expected);
  }
}

TEST_F(WasmRun, BrokenModulesGiveTheirErrors) {
  // Each fixture breaks one rule the host relies on, and the message tells at which step the host
  // noticed. In the start_logs case host_log is called during instantiation, when the host has no
  // memory yet from which to read the message.
  struct Case {
    const char* fixture;
    std::string expected;
  } cases[] = {
      {"execute_returns_i32",
       "Failed to find `ext_execute`: `ext_execute` is (i32, i32) -> (i32), where the module contract needs "
       "(i32, i32) -> (i64)"},
      {"allocate_takes_i64",
       "Failed to find `ext_allocate`: `ext_allocate` is (i64) -> (i32), where the module contract needs (i32) -> (i32)"},
      {"no_deallocate", "Failed to find `ext_deallocate`: no exported function named `ext_deallocate`"},
      {"memory_not_exported", "Failed to find `memory` export"},
      {"response_out_of_bounds", "Failed to read response: out of bounds memory access"},
      {"args_out_of_bounds", "Failed to write args: out of bounds memory access"},
      {"allocate_traps", "Failed to allocate args: unreachable executed"},
      {"imports_wasi", "unknown import \"wasi_snapshot_preview1\".\"fd_write\""},
      {"start_logs", "host_log was called before the module's memory and `ext_allocate` were bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    install(c.fixture, c.fixture);
    auto got = run(c.fixture, "", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "WASM Execution Failed: " + c.expected);
  }
}

TEST_F(WasmRun, UnreadableOrInvalidModules) {
  // A folder can be opened for reading but not read, so the failure comes from the read, with
  // error 21.
  stdfs::create_directories(data_ / "extensions/folder/backend.wasm");
  auto got = run("folder", "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "WASM Execution Failed: Failed to read WASM module: Is a directory (os error 21)");

  // The brackets balance but the body is invalid: i32.add finds no operands. Only the prefix is
  // compared, as the rest is the parser's own wording.
  write_file(data_ / "extensions/junk/backend.wasm", "(module (func (i32.add)))");
  got = run("junk", "", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("WASM Execution Failed: Failed to parse WASM module: ")) << got.error();

  // The text format is accepted in place of the binary one.
  write_file(data_ / "extensions/text/backend.wasm", R"((module (memory (export "memory") 1)
    (func (export "ext_allocate") (param i32) (result i32) (i32.const 16))
    (func (export "ext_deallocate") (param i32 i32))
    (func (export "ext_execute") (param i32 i32) (result i64) (i64.const 0x1000000004))))");
  got = run("text", "", {});
  ASSERT_TRUE(got) << got.error();
  // The i64 result packs the address in the upper 32 bits and the length in the lower:
  // 0x1000000004 is address 16, length 4. ext_allocate also gives 16, so the module returns the
  // request it was sent, and the four characters [""] are an empty command without arguments.
  EXPECT_EQ(*got, R"([""])");
}

TEST_F(WasmRun, InvalidIdsAreRefusedFirst) {
  // No folder is made for these ids, yet the answer is about the id and carries no WASM prefix, so
  // the check comes before the module is looked for.
  for (const std::string& id : std::vector<std::string>{"../other", "a.b", "a/b", "", std::string(129, 'a')}) {
    auto got = run(id, "", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Invalid extension id: " + id);
  }
}

// The host opens every file beneath the allowed place it lies in, so a link that leads out
// (a dangling one included: its target does not exist yet) is refused rather than
// followed, with the kernel's one-call resolution and with the walk that stands in for it.
TEST_F(WasmRun, FileFunctionsNeverFollowALinkOut) {
  install("tool", "tool");
  stdfs::create_symlink(outside_ / "new.txt", space_ / "dangle");
  stdfs::create_symlink(outside_ / "secret.txt", space_ / "to-outside");
  stdfs::create_symlink(space_ / "notes.md", space_ / "to-notes");
  // The paths are handed over inside files, because a path named in the request would itself be
  // allowed.
  write_file(space_ / "via-dangle", (space_ / "dangle").string());
  write_file(space_ / "via-notes", (space_ / "to-notes").string());
  // The answer goes on with the place the link leads out of, so only this beginning is compared.
  const std::string refused = "1:this extension may not touch {space}/dangle: a link on the way leads out of ";
  for (const bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "openat2" : "walk");
    file_access::testing::use_openat2(openat2);
    auto wrote = run("tool", "writevia", {"{space}/via-dangle", "v"});
    ASSERT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(wrote->substr(0, expand(refused).size()), expand(refused));
    // Following the dangling link for writing would have created its target, so the absence of
    // new.txt shows that the link was not followed.
    EXPECT_FALSE(stdfs::exists(outside_ / "new.txt"));
    auto read = run("tool", "readvia", {"{space}/via-notes"});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, "0:hello");
  }
  file_access::testing::use_openat2(true);
}

// Tarv's data folder is out of reach even when a request names a file in it or a space
// holds it; the extension's own data folder and the spaces kept there stay open.
TEST_F(WasmRun, TheDataFolderIsOutOfReach) {
  install("tool", "tool");
  write_file(data_ / "device.key", "secret key");
  write_file(data_ / "Tarv" / "Notes" / "n.md", "note");
  ASSERT_TRUE(workspace::SpacesRegistry::add_space(data_, root_.string()));  // a space that holds the data folder
  const std::string refused = "1:this extension may not touch {data}/device.key: it is Tarv's own data folder";
  // Two grounds that otherwise allow a file apply here, the request names it and a space contains
  // it, and the rule for the data folder outranks both.
  EXPECT_EQ(*run("tool", "read", {"{data}/device.key"}), expand(refused));
  write_file(space_ / "to-key", (data_ / "device.key").string());
  EXPECT_EQ(*run("tool", "readvia", {"{space}/to-key"}), expand(refused));
  EXPECT_EQ(*run("tool", "read", {"{data}/Tarv/Notes/n.md"}), "0:note");
  write_file(space_ / "to-own", (data_ / "extension-data/tool/x.txt").string());
  EXPECT_EQ(*run("tool", "writevia", {"{space}/to-own", "v"}), "0:");
}

TEST_F(WasmRun, ForeverLoopIsStoppedByTheLimitsAndTheProcessGoesOn) {
  install("tool", "tool");
  struct Case {
    wasm::Limits limits;
    std::string expected;
  } cases[] = {
      {{.fuel = 1'000'000}, "the module ran past its budget of 1000000 instructions"},
      // The clock counts from instantiation, so it also covers the allocation of the
      // request before the loop; a busy machine can take longer than 200 ms for that.
      {{.wall_clock = std::chrono::milliseconds(1000)}, "the module ran past its time limit of 1000 ms"},
  };
  for (const auto& c : cases) {
    options_.limits = c.limits;
    auto got = run("tool", "spin", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "WASM Execution Failed: ext_execute failed: " + c.expected);
  }
  // Fresh options drop the small limits, which could otherwise stop the read as well; they also
  // drop the log sink.
  options_ = RunOptions{};
  EXPECT_EQ(*run("tool", "read", {"{space}/notes.md"}), "0:hello");
}

// A second process asking for a file that a running first one holds waits for the busy
// limit (shortened here), then gets the busy text.
TEST_F(WasmRun, SecondProcessOnOneFileIsBusy) {
  install("tool", "tool");
  const stdfs::path target = space_ / "notes.md";
  const stdfs::path lock_file = data_ / "locks" / wasm_runner::lock_file_name(target);
  const stdfs::path release = space_ / "release";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither gtest's reporting nor the destructor of its
  // copy of tmp_, which would delete the folder the parent is still using.
  if (child == 0) {
    // Holds the lock until the parent has seen the busy answer and writes `release`.
    auto held = run("tool", "hold", {target.string(), release.string(), "20000"});
    ::_exit(held && *held == "0:hello" ? 0 : 1);
  }
  // Wait (bounded) until the child holds the lock.
  bool held = false;
  for (int i = 0; i < 1000 && !held; ++i) {
    // Opened without O_CREAT: until the child has made the lock file the open fails and the loop
    // tries again, for about 5 seconds of waiting (1000 times 5 ms).
    int fd = ::open(lock_file.c_str(), O_RDWR);
    if (fd >= 0) {
      // A refused non-blocking lock is taken to mean that the child has it. If the probe gets the
      // lock itself, it must give it up at once, or the child could not take it.
      held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (!held) ::flock(fd, LOCK_UN);
      ::close(fd);
    }
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(held);
  options_.busy_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto got = run("tool", "read", {target.string()});
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "1:" + target.string() + " is busy: another command is still changing it. Try again.");
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  // Releases the child only after the busy answer is in; written earlier, the file could let the
  // lock go before the read gave up.
  write_file(release, "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code is 0 only if the child's own run gave 0:hello, so the process that held the lock
  // is checked as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Once the first run has ended the file is free again.
  EXPECT_EQ(*run("tool", "read", {target.string()}), "0:hello");
}

}  // namespace
}  // namespace tarv::extensions
