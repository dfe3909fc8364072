/*
 * Checks the bookkeeping by which a program that writes a file can later recognise the change as
 * its own. Credits and written hashes are kept per path, and a successful take of either kind uses
 * up the credits of that path. The last test issues and takes from several threads at once.
 */
#include "watcher/anti_loop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tarv::watcher::anti_loop {
namespace {

constexpr const char* kPath = "/space/a.md";

TEST(AntiLoop, CreditsAreSpentByOneTakeAndTakenBackByWithdraw) {
  struct Case {
    const char* name;
    std::vector<char> steps;  // i: issue, w: withdraw, t: take (expects true), f: take (expects false)
  };
  // In the last case the withdraw comes when nothing is left. If the count fell to -1, the next
  // issue would only bring it to 0 and the final take would fail.
  const Case cases[] = {
      {"issue then take once", {'i', 't', 'f'}},
      {"one take spends two credits", {'i', 'i', 't', 'f'}},
      {"withdrawn credit is not taken", {'i', 'w', 'f'}},
      {"withdraw without entry leaves nothing", {'w', 'f', 'i', 't'}},
      {"withdraw after a take keeps counts from going negative", {'i', 't', 'w', 'f', 'i', 't'}},
  };
  for (const auto& c : cases) {
    AntiLoop loop;
    for (char s : c.steps) {
      if (s == 'i') loop.issue_credit(kPath);
      if (s == 'w') loop.withdraw_credit(kPath);
      if (s == 't') {
        EXPECT_TRUE(loop.take_if_own_write(kPath)) << c.name;
      }
      if (s == 'f') {
        EXPECT_FALSE(loop.take_if_own_write(kPath)) << c.name;
      }
    }
  }
}

TEST(AntiLoop, KeysIgnoreTheVerbatimPrefixButNotCase) {
  AntiLoop loop;
  // Unescaped, the path starts with `\\?\`, which the later lookups leave out. The failed take of
  // `A.md` must not use up the credit.
  loop.issue_credit("\\\\?\\C:\\space\\a.md");
  EXPECT_FALSE(loop.take_if_own_write("C:\\space\\A.md"));
  EXPECT_TRUE(loop.take_if_own_write("C:\\space\\a.md"));
}

TEST(AntiLoop, WrittenHashIsTakenOnceAndSpendsTheCredits) {
  AntiLoop loop;
  loop.issue_credit(kPath);
  loop.issue_credit(kPath);
  loop.record_written_hash(kPath, "abc");
  EXPECT_EQ(loop.take_written_hash(kPath), "abc");
  EXPECT_EQ(loop.outstanding(kPath), 0u);
  EXPECT_EQ(loop.take_written_hash(kPath), std::nullopt);
  EXPECT_FALSE(loop.take_if_own_write(kPath));

  loop.issue_credit(kPath);
  loop.record_written_hash(kPath, "def");
  loop.forget_path(kPath);
  EXPECT_FALSE(loop.take_if_own_write(kPath));
  EXPECT_EQ(loop.take_written_hash(kPath), std::nullopt);
}

TEST(AntiLoop, ConcurrentWritersAndTakersNeverLoseOrInventCredits) {
  AntiLoop loop;
  constexpr int kWrites = 2000;
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) loop.issue_credit(kPath);
    done = true;
  });
  std::thread hasher([&] {
    for (int i = 0; i < kWrites; ++i) (void)loop.take_written_hash(kPath);
  });
  while (!done) taken += loop.take_if_own_write(kPath) ? 1 : 0;
  writer.join();
  hasher.join();
  (void)loop.take_if_own_write(kPath);
  // Credits issued after the loop's last take are cleared by the one take after the joins. `taken`
  // may be far below kWrites, since one take can spend many credits.
  EXPECT_EQ(loop.outstanding(kPath), 0u);
  EXPECT_LE(taken.load(), kWrites);
}

}  // namespace
}  // namespace tarv::watcher::anti_loop
