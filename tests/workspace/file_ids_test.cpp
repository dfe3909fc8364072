/*
 * Covers the grammar of file ids and the allocator that issues them. An allocated id is an
 * eight-digit device prefix and a counter; the allocator reserves counters in blocks of 256 by
 * moving next_block forward in .tarv/id-seq.json, then hands out the block from memory. The tests
 * read that record between calls to see when a block is claimed, and put their own records there
 * to see which are continued, rehomed or dropped. When no block can be had, a random UUID takes
 * the place of the counter form.
 */
#include "workspace/file_ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/random.h"
#include "test_support/temp_dir.h"

namespace tarv::workspace {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Both cut at fixed places: "0a1b2c3d-0000000007" gives "0a1b2c3d" and, past the hyphen at index
// 8, "0000000007". They suit the counter form but not a UUID.
std::string prefix_of(const std::string& id) { return id.substr(0, 8); }
std::string counter_of(const std::string& id) { return id.substr(9); }

json::Json stored_record(const stdfs::path& root) {
  return *json::parse_strict(read_file(root / ".tarv/id-seq.json"));
}

void store(const stdfs::path& root, const std::string& text) { write_file(root / ".tarv/id-seq.json", text); }

TEST(FileIdGrammar, AcceptsOnlyTheIdsThisSystemIssues) {
  // The counter is padded to ten digits but may grow: 18446744073709551615, the largest 64-bit
  // value, has twenty. The last entry is the UUID form that the allocator falls back to.
  for (const char* ok : {"0a1b2c3d-0000000007", "0a1b2c3d-12345678901", "ffffffff-18446744073709551615",
                         "3f2b8c1e-9d4a-4e2f-b1c3-0a9e8d7c6b5a"})
    EXPECT_TRUE(is_valid_file_id(ok)) << ok;
  // Near misses matter most here: nine counter digits are one too few and twenty-one are too many.
  // "0a1b2c3-00000000007" has the right total length of 19 but only seven digits before the
  // hyphen, so checking the length alone would let it pass.
  for (const char* bad : {"", "../../etc/passwd", "0A1B2C3D-0000000007", "0a1b2c3d-000000007",
                          "0a1b2c3d_0000000007", "0a1b2c3-00000000007", "0a1b2c3d-0000000007/x",
                          "0a1b2c3d-0000000007.crdt", "0a1b2c3d-123456789012345678901",
                          "3F2B8C1E-9D4A-4E2F-B1C3-0A9E8D7C6B5A", "3f2b8c1e9d4a4e2fb1c30a9e8d7c6b5a",
                          "0a1b2c3d-00000000 7"})
    EXPECT_FALSE(is_valid_file_id(bad)) << bad;
  // The length of 22 is given so that the string keeps its zero byte and the "/x" behind it. Its
  // first 19 characters are a valid id, which a check that stops at the zero byte would accept.
  EXPECT_FALSE(is_valid_file_id(std::string("0a1b2c3d-0000000007\0/x", 22)));
}

TEST(FileIdGrammar, PathsAreMadeOnlyFromValidIds) {
  auto ok = file_id_path("/space/.tarv/states", "0a1b2c3d-0000000007", ".crdt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "/space/.tarv/states/0a1b2c3d-0000000007.crdt");
  // The line break must come out as the text \x0a, so that a hostile id cannot split the error
  // message over two lines.
  auto refused = file_id_path("/space/.tarv/states", "../../x\n", ".crdt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "file id `../../x\\x0a` is not an id this system issues; refusing to make a file name from it");
  // The message quotes at most 80 characters of a bad id: of the 200 given, a run of 80 must be
  // there and a run of 81 must not.
  const std::string long_error = check_file_id(std::string(200, 'a')).error();
  EXPECT_NE(long_error.find(std::string(80, 'a') + "...`"), std::string::npos);
  EXPECT_EQ(long_error.find(std::string(81, 'a')), std::string::npos);
}

TEST(IdAllocator, FirstClaimCreatesTheSequenceAndHandsOutItsBlock) {
  TempDir space;
  const std::string first = id_allocator::next_file_id(space.path());
  ASSERT_TRUE(is_valid_file_id(first)) << first;
  EXPECT_EQ(counter_of(first), "0000000001");
  EXPECT_TRUE(stdfs::exists(space.path() / ".tarv/id-seq.lock"));
  // The record names the first counter not yet reserved, 1 + 256 = 257, and not the next id to
  // hand out. It is saved with the claim, so a process that stops early wastes the rest of its
  // block but cannot cause a repeat.
  const std::string stored = read_file(space.path() / ".tarv/id-seq.json");
  EXPECT_EQ(stored, R"({"device":")" + prefix_of(first) + R"(","machine":")" +
                        id_allocator::machine_name() + R"(","next_block":257})");

  std::string id;
  // Counters 2 to 256 come from the block already claimed, so the record must read the same after
  // them. The next call needs a new block, gives 257 and moves next_block on to 513.
  for (int counter = 2; counter <= 256; ++counter) {
    id = id_allocator::next_file_id(space.path());
    ASSERT_EQ(id, prefix_of(first) + "-" + fmt::format("{:010}", counter));
  }
  EXPECT_EQ(read_file(space.path() / ".tarv/id-seq.json"), stored);
  EXPECT_EQ(id_allocator::next_file_id(space.path()), prefix_of(first) + "-0000000257");
  EXPECT_EQ(stored_record(space.path())["next_block"], 513);
}

TEST(IdAllocator, ContinuesAStoredSequenceOfThisMachine) {
  TempDir space;
  // A stored next_block of 1000 is the first id handed out, and claiming its block saves 1000 +
  // 256 = 1256. The machine name must match this host, or the sequence would be rehomed instead of
  // continued.
  store(space.path(), R"({"device":"0a1b2c3d","machine":")" + id_allocator::machine_name() +
                          R"(","next_block":1000})");
  EXPECT_EQ(id_allocator::next_file_id(space.path()), "0a1b2c3d-0000001000");
  EXPECT_EQ(id_allocator::next_file_id(space.path()), "0a1b2c3d-0000001001");
  EXPECT_EQ(stored_record(space.path())["next_block"], 1256);
}

TEST(IdAllocator, ASequenceFromAnotherMachineIsRehomed) {
  // A record that names another machine and one that names none are treated alike. Going on with
  // the copied prefix could give the same ids as the machine it came from, so a new prefix is
  // drawn and counting starts again at 1.
  for (const std::string record : {R"({"device":"0a1b2c3d","machine":"elsewhere","next_block":40})",
                                   R"({"device":"0a1b2c3d","next_block":40})"}) {
    TempDir space;
    store(space.path(), record);
    log::Capture capture;
    const std::string id = id_allocator::next_file_id(space.path());
    EXPECT_NE(prefix_of(id), "0a1b2c3d");
    EXPECT_EQ(counter_of(id), "0000000001");
    auto events = capture.with_op("id_seq_rehomed");
    ASSERT_EQ(events.size(), 1u) << record;
    EXPECT_EQ(events[0].field("to"), id_allocator::machine_name());
    EXPECT_EQ(events[0].field("space"), space.path().string());
    auto stored = stored_record(space.path());
    EXPECT_EQ(stored["device"], prefix_of(id));
    EXPECT_EQ(stored["next_block"], 257);
  }
}

// A prefix outside the id grammar would give ids that no sidecar may be named after.
TEST(IdAllocator, AnUnusableRecordStartsAFreshSequenceSilently) {
  const std::string host = id_allocator::machine_name();
  // In turn: text that is not JSON, no device, no next_block, a device that is not a valid prefix,
  // and a next_block so large that adding 256 would overflow 64 bits. The machine name is right
  // wherever there is one, so none of these may be reported as rehomed.
  for (const std::string& record :
       {std::string("not json"), R"({"machine":")" + host + R"(","next_block":5})",
        R"({"device":"0a1b2c3d","machine":")" + host + R"("})",
        R"({"device":"../../x","machine":")" + host + R"(","next_block":5})",
        R"({"device":"0a1b2c3d","machine":")" + host + R"(","next_block":18446744073709551615})"}) {
    TempDir space;
    store(space.path(), record);
    log::Capture capture;
    const std::string id = id_allocator::next_file_id(space.path());
    EXPECT_TRUE(is_valid_file_id(id)) << record;
    EXPECT_EQ(counter_of(id), "0000000001") << record;
    EXPECT_TRUE(capture.records().empty()) << record;
  }
}

TEST(IdAllocator, AlternatingSpacesSkipTheRestOfABlock) {
  TempDir a;
  TempDir b;
  const std::string a1 = id_allocator::next_file_id(a.path());
  const std::string b1 = id_allocator::next_file_id(b.path());
  // Claiming for b gave up what was left of the block for a, so counters 2 to 256 of a are skipped
  // and it goes on at 257. Gaps are allowed; repeats are not.
  const std::string a2 = id_allocator::next_file_id(a.path());
  EXPECT_EQ(counter_of(a1), "0000000001");
  EXPECT_EQ(counter_of(b1), "0000000001");
  EXPECT_EQ(a2, prefix_of(a1) + "-0000000257");
  // The same root spelt with a trailing "/" and a doubled one uses the same slot.
  const std::string a3 = id_allocator::next_file_id(a.path().string() + "/");
  const std::string a4 = id_allocator::next_file_id(a.path().parent_path().string() + "//" +
                                                    a.path().filename().string());
  EXPECT_EQ(a3, prefix_of(a1) + "-0000000258");
  EXPECT_EQ(a4, prefix_of(a1) + "-0000000259");
}

TEST(IdAllocator, FallsBackToARandomUuidWhenNoBlockCanBeClaimed) {
  TempDir space;
  // With a plain file named .tarv, neither the lock nor the record can be created below it, so the
  // claim fails whatever user runs the test.
  write_file(space.path() / ".tarv", "a file where the folder should be");
  log::Capture capture;
  const std::string id = id_allocator::next_file_id(space.path());
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(is_hyphenated_lowercase_uuid(id));
  auto events = capture.with_op("id_seq_unavailable");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_TRUE(events[0].message.starts_with("[ID] could not claim an id block, falling back to a random id: "));
}

TEST(IdAllocator, TwoProcessesClaimDisjointBlocks) {
  TempDir space;
  // 300 ids take a full block of 256 and 44 of a second, so each process has to return to the
  // shared record while the other may be using it.
  constexpr int kIds = 300;  // more than one block each
  auto spawn = [&](int fd) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string out;
      for (int i = 0; i < kIds; ++i) out += id_allocator::next_file_id(space.path()) + "\n";
      // 300 lines of 20 bytes make 6000 bytes. They must fit in the pipe unread, since the parent
      // empties the first pipe to its end before it turns to the second.
      ssize_t written = ::write(fd, out.data(), out.size());
      _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    return pid;
  };
  int pipes[2][2];
  ASSERT_EQ(::pipe(pipes[0]), 0);
  ASSERT_EQ(::pipe(pipes[1]), 0);
  const pid_t first = spawn(pipes[0][1]);
  const pid_t second = spawn(pipes[1][1]);
  std::set<std::string> ids;
  for (auto& p : pipes) {
    ::close(p[1]);
    // Reading ends when no process holds the write end any more. That is why the parent closed its
    // own copy first, and why the children are waited for after the reading and not before it.
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(p[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(p[0]);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      ids.insert(text.substr(start, end - start));
  }
  for (pid_t pid : {first, second}) {
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The set drops repeats, so 600 entries mean that no id was given twice, within a process or
  // between the two.
  EXPECT_EQ(ids.size(), 2u * kIds);
}

}  // namespace
}  // namespace tarv::workspace
