// Two devices as real processes (tools/sync_node), saving the same file while the other's
// edits arrive: a save that lands while a peer's edit is written back survives, and so do
// edits made on both devices at nearly the same moment. Every line added ends up on both.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::manager::file_sync::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Node = test::SyncNode;
using test::eventually;

// One line added to the end of the file, as `echo line >> file` adds it.
void append_line(const stdfs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The bytes at the start of the file replaced in place by as many others (the file keeps
// its length and whatever was added to its end).
void overwrite_start(const stdfs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// An editor's save: the whole file written to a new file beside it, renamed over it.
void rewrite_adding(const stdfs::path& file, const std::string& line) {
  const std::string text = test::read_file(file) + line + "\n";
  const stdfs::path temp = file.parent_path() / ("." + file.filename().string() + ".swp");
  test::write_file(temp, text);
  stdfs::rename(temp, file);
}

bool holds_all(const std::string& text, const std::vector<std::string>& lines) {
  for (const auto& line : lines)
    if (text.find("\n" + line + "\n") == std::string::npos) return false;
  return true;
}

std::string missing(const std::string& text, const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines)
    if (text.find("\n" + line + "\n") == std::string::npos) out += line + " ";
  return out;
}

// Two nodes that share `name`, holding `text` on both once they are up.
struct Pair {
  test::TempDir dir;
  Node a{dir.path() / "a"};
  Node b{dir.path() / "b"};
  void start(const std::string& name, const std::string& text) {
    a.write(name, text);
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
    ASSERT_TRUE(eventually([&] { return b.read(name) == text; }, 60000ms)) << b.log_text();
    std::this_thread::sleep_for(300ms);  // past the watchers' settle time for the arrival
  }
};

// A device adds a line every half millisecond to its file while the peer edits the file's
// first line: every line added, and the peer's edit, end up on both devices.
TEST(ConcurrentSaves, AppendsWhileThePeersEditIsWrittenBackAreAllKept) {
  struct Case {
    const char* name;
    std::size_t bytes;
  };
  for (const Case& c : {Case{"11 KB", 11 * 1024}, Case{"1 MB", 1024 * 1024}}) {
    SCOPED_TRACE(c.name);
    Pair pair;
    std::string text = "first line\n";
    for (std::size_t i = 0; text.size() < c.bytes; ++i) text += "filler line " + std::to_string(i) + "\n";
    ASSERT_NO_FATAL_FAILURE(pair.start("log.md", text));

    std::vector<std::string> appended;
    for (int i = 0; i < 1500; ++i) appended.push_back("appended on a " + std::to_string(i));
    std::thread appender([&] {
      for (const auto& line : appended) {
        append_line(pair.a.space / "log.md", line);
        std::this_thread::sleep_for(500us);
      }
    });
    // B edits its first line in place, three times, while A appends.
    for (const char* edit : {"FIRST line\n", "FIRST LINE\n", "First Line\n"}) {
      std::this_thread::sleep_for(200ms);
      overwrite_start(pair.b.space / "log.md", edit);
    }
    appender.join();
    const auto converged = [&] {
      const std::string at_a = pair.a.read("log.md"), at_b = pair.b.read("log.md");
      return at_a == at_b && at_a.starts_with("First Line\n") && holds_all(at_a, appended);
    };
    EXPECT_TRUE(eventually(converged, 60000ms))
        << "missing on a: " << missing(pair.a.read("log.md"), appended)
        << "\nmissing on b: " << missing(pair.b.read("log.md"), appended)
        << "\nfirst line on a: " << pair.a.read("log.md").substr(0, 11);
  }
}

// Each device adds one line to the same file within 50 ms of the other, again and again:
// both lines of every round end up on both devices.
TEST(ConcurrentSaves, TwoEditsAtNearlyTheSameMomentBothSurvive) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start("both.md", "shared\n"));
  std::mt19937 rng(36);
  std::vector<std::string> lines;
  constexpr int kTrials = 100;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string on_a = "a " + std::to_string(trial), on_b = "b " + std::to_string(trial);
    const auto gap = std::chrono::milliseconds(static_cast<int>(rng() % 101) - 50);  // B's edit from A's
    if (gap < 0ms) {
      append_line(pair.b.space / "both.md", on_b);
      std::this_thread::sleep_for(-gap);
      append_line(pair.a.space / "both.md", on_a);
    } else {
      append_line(pair.a.space / "both.md", on_a);
      std::this_thread::sleep_for(gap);
      append_line(pair.b.space / "both.md", on_b);
    }
    lines.push_back(on_a);
    lines.push_back(on_b);
    const auto round_done = [&] {
      const std::string at_a = pair.a.read("both.md");
      return holds_all(at_a, {on_a, on_b}) && at_a == pair.b.read("both.md");
    };
    // A round that does not converge is reported, and the next still runs: the end shows
    // every line lost.
    EXPECT_TRUE(eventually(round_done, 10000ms)) << "round " << trial;
  }
  EXPECT_EQ(missing(pair.a.read("both.md"), lines), "");
  EXPECT_EQ(missing(pair.b.read("both.md"), lines), "");
}

// Appends and editors' whole-file saves on both devices at once: every line either added
// ends up on both.
TEST(ConcurrentSaves, AStormOfAppendsAndRewritesOnBothSidesKeepsEveryLine) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start("storm.md", "top\n"));
  std::vector<std::string> from_a, from_b;
  for (int i = 0; i < 200; ++i) {
    from_a.push_back("a line " + std::to_string(i));
    from_b.push_back("b line " + std::to_string(i));
  }
  const auto storm = [](const stdfs::path& file, const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i % 5 == 4)
        rewrite_adding(file, lines[i]);
      else
        append_line(file, lines[i]);
      std::this_thread::sleep_for(2ms);
    }
  };
  std::thread at_a([&] { storm(pair.a.space / "storm.md", from_a); });
  std::thread at_b([&] { storm(pair.b.space / "storm.md", from_b); });
  at_a.join();
  at_b.join();
  std::vector<std::string> all = from_a;
  all.insert(all.end(), from_b.begin(), from_b.end());
  const auto converged = [&] {
    const std::string text = pair.a.read("storm.md");
    return text == pair.b.read("storm.md") && holds_all(text, all);
  };
  EXPECT_TRUE(eventually(converged, 60000ms)) << "missing on a: " << missing(pair.a.read("storm.md"), all)
                                              << "\nmissing on b: " << missing(pair.b.read("storm.md"), all);
}

}  // namespace
}  // namespace tarv::sync::manager::file_sync::testing
