/*
 * Checks the interactive shell from its smallest parts up to the running program. The first tests
 * call the word splitter, the command parser and the data directory lookup in process, mostly over
 * tables of input and expected result. The last test starts the real executable on a
 * pseudo-terminal, types lines and waits for the answers. Its helper keeps one growing buffer of
 * output and a mark of how far it has been matched, so expectations must be stated in the order
 * the shell prints.
 */
#include "cli/shell.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <poll.h>

#include "cli/app.h"
#include "test_support/temp_dir.h"
#include "test_support/build_paths.h"

namespace tarv::cli {
namespace {

using K = ShellCommand::Kind;

TEST(ShellWords, WhiteSpaceOfAnyKindSeparates) {
  EXPECT_EQ(shell_words("  ls   docs  "), (std::vector<std::string>{"ls", "docs"}));
  // U+00A0 and U+3000 separate words just as a tab does, so a splitter that knows ASCII spaces
  // alone would fail here.
  EXPECT_EQ(shell_words("\tcat\u00a0a.md\u3000"), (std::vector<std::string>{"cat", "a.md"}));
  EXPECT_TRUE(shell_words("   ").empty());
  // A letter outside ASCII must stay inside its word.
  EXPECT_EQ(shell_words("caf\u00e9 x"), (std::vector<std::string>{"caf\u00e9", "x"}));
}

TEST(ShellWords, LinesBecomeTheirCommands) {
  struct Case {
    std::string line;
    ShellCommand expected;
  };
  auto run = [](Commands c) { return ShellCommand{K::Run, std::move(c)}; };
  // Captures `run` by reference, so it must not outlive the lambda above.
  auto ext = [&](std::vector<std::string> w) { return run(cmd::External{std::move(w)}); };
  // A form counts as built in when the whole line fits: "ls docs" is Ls, but "ls a b" has one word
  // too many and goes to External with all three words kept.
  const Case cases[] = {
      {"ls", run(cmd::Ls{})},
      {"ls docs", run(cmd::Ls{"docs"})},
      {"status --perf", run(cmd::Perf{})},
      {"create n /p", run(cmd::Create{"n", "/p"})},
      {"pin P accept", run(cmd::Pin{"P", "accept"})},
      {"pin P reject", run(cmd::Pin{"P", "reject"})},
      {"offer P accept /t", run(cmd::Offer{"P", "accept", "/t"})},
      {"offer P reject", run(cmd::Offer{"P", "reject", std::nullopt})},
      {"ext search", run(cmd::Ext{ext_cmd::Search{}})},
      {"text render a.md", run(cmd::Text{text_cmd::Render{"a.md"}})},
      {"help", {K::Help, std::nullopt}},
      {"quit", {K::Quit, std::nullopt}},
      {"exit", {K::Quit, std::nullopt}},
      // Anything else is an extension's name, mistakes included.
      {"pin P Accept", ext({"pin", "P", "Accept"})},
      {"ls a b", ext({"ls", "a", "b"})},
      {"cat", ext({"cat"})},
      {"perf", ext({"perf"})},
      {"help me", ext({"help", "me"})},
      {"offer P reject ./dir", ext({"offer", "P", "reject", "./dir"})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shell_words(shell_words(c.line)), c.expected) << c.line;
}

TEST(DataDir, ResolvesWithoutASharedTemporaryFolder) {
  struct Case {
    Environment env;
    std::optional<std::string> expected;  // none: refused
  };
  // The cases give the order of precedence: data_dir as it stands, then an absolute xdg_data_home,
  // then home, then xdg_runtime_dir. A relative xdg_data_home is passed over, and with nothing set
  // the lookup fails.
  const Case cases[] = {
      {{.data_dir = "/d/x", .xdg_data_home = "/x"}, "/d/x"},
      {{.xdg_data_home = "/xdg", .home = "/h"}, "/xdg/tarv"},
      {{.xdg_data_home = "relative", .home = "/h"}, "/h/.local/share/tarv"},
      {{.home = "/h"}, "/h/.local/share/tarv"},
      {{.xdg_runtime_dir = "/run/user/1"}, "/run/user/1/tarv"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_data_dir(c.env);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->string(), *c.expected);
    } else {
      // The streamed text is evaluated on failure alone, that is, when `r` does hold a path.
      EXPECT_FALSE(r.has_value()) << r->string();
    }
  }
  // A relative TARV_DATA_DIR is made absolute where it was read.
  auto rel = resolve_data_dir({.data_dir = "rel/dir"});
  ASSERT_TRUE(rel.has_value());
  EXPECT_TRUE(rel->is_absolute());
}

// The shell on a real terminal: a pseudo-terminal drives the tarv process.
class ShellTerminal {
 public:
  explicit ShellTerminal(const std::string& data_dir) {
    // The child gets the terminal as its standard input, output and error; the parent keeps the
    // master side.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::setenv("TARV_DATA_DIR", data_dir.c_str(), 1);
      ::execl(::tarv::test::tarv_exe().c_str(), ::tarv::test::tarv_exe().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // wait_exit sets pid_ to -1 once it has reaped the child, so a finished process is neither
  // signalled nor waited for again.
  ~ShellTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  void type(const std::string& line) {
    std::string text = line + "\n";
    // A failed ASSERT returns from this method alone; the calling test goes on.
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads until `text` shows after what was already consumed; time-out 20 s.
  bool expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // The search starts after the last match, so a second wait for "tarv> " needs a new prompt
      // and cannot succeed on the old one.
      auto at = seen_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pollfd p{master_, POLLIN, 0};
      // Waits at most 200 ms at a time, so the deadline is checked again even when the shell stays
      // silent.
      if (::poll(&p, 1, 200) > 0) {
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        // Linux reports an error rather than end of file on the master once the other side is
        // closed; both end the wait.
        if (n <= 0) return false;
        seen_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Returns the exit status, -1 when a signal ended the process, or -2 when it was still running
  // after the last round.
  int wait_exit() {
    for (int i = 0; i < 400; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      expect("\x01never");  // drains output for up to the poll interval
      ::usleep(20000);
    }
    return -2;
  }
  const std::string& seen() const { return seen_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
  std::size_t consumed_ = 0;
};

TEST(ShellOnATerminal, PromptsRunsCommandsAndQuits) {
  test::TempDir tmp;
  test::write_file(tmp.path() / "space" / "a.md", "| x | y |\n|---|---|\n| 1 | 2 |\n");
  // Declared after `tmp`, so it is destroyed first and the process is gone before the directory
  // object is.
  ShellTerminal term((tmp.path() / "data").string());
  ASSERT_TRUE(term.expect("Tarv CLI \u2014 type 'help' for commands, 'quit' to exit")) << term.seen();
  ASSERT_TRUE(term.expect("tarv> ")) << term.seen();
  term.type("   ");
  // A blank line runs nothing and just brings a fresh prompt.
  ASSERT_TRUE(term.expect("tarv> ")) << term.seen();
  term.type("help");
  ASSERT_TRUE(term.expect("    quit / exit                   Exit CLI")) << term.seen();
  ASSERT_TRUE(term.expect("tarv> ")) << term.seen();
  // No current space yet: the core's error, and the shell goes on.
  term.type("ls");
  ASSERT_TRUE(term.expect("Error: Workspace error: No current space.")) << term.seen();
  term.type("status");
  ASSERT_TRUE(term.expect("Status : not started")) << term.seen();
  term.type("quit");
  EXPECT_EQ(term.wait_exit(), 0) << term.seen();
}

}  // namespace
}  // namespace tarv::cli
