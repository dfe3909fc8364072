// Two real device processes (tools/sync_node) on 127.0.0.1: a file too large for one sync
// message is offered as chunks after the handshake, pulled over the chunk connection and
// landed byte-exact beside an ordinary binary file, and the landing is taken as the
// device's own write, so nothing goes back. Files that are not text, made or changed while
// the devices are connected, go as chunks in the live session.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "test_support/bytes.h"
#include "test_support/sync_node.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test::eventually;
using test::noise;

std::uintmax_t size_of(const stdfs::path& p) {
  std::error_code ec;
  const auto n = stdfs::file_size(p, ec);
  return ec ? 0 : n;
}

using Node = test::SyncNode;

TEST(Tier2Processes, AFileTooLargeForOneMessageArrivesAsChunksByteExactAndIsNotSentBack) {
  test::TempDir dir;
  Node a(dir.path() / "a", Node::AtEnd::stop), b(dir.path() / "b", Node::AtEnd::stop);
  // The smallest file the handshake cannot send whole; chunked with the sizes above the
  // first tier boundary.
  const std::string large = noise(protocol::MAX_MESSAGE_BYTES + 1, 7);
  std::string binary = noise(200'000, 11);
  binary[0] = '\xff';  // never valid UTF-8
  test::write_file(a.space / "media/large.bin", large);
  test::write_file(a.space / "photo.bin", binary);

  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  const stdfs::path landed = b.space / "media/large.bin";
  ASSERT_TRUE(eventually([&] { return size_of(landed) == large.size() && size_of(b.space / "photo.bin") == binary.size(); },
                         90000ms))
      << a.log_text() << b.log_text();
  EXPECT_TRUE(test::read_file(landed) == large);
  EXPECT_TRUE(test::read_file(b.space / "photo.bin") == binary);
  // Both devices record the version they share, so a later one from either side lands
  // over it and a local edit is kept.
  const std::string recorded_a = test::read_file(a.space / ".tarv/states/media/large.bin.manifest");
  EXPECT_FALSE(recorded_a.empty());
  EXPECT_EQ(recorded_a.size() % 32, 0u);
  EXPECT_EQ(test::read_file(b.space / ".tarv/states/media/large.bin.manifest"), recorded_a);
  EXPECT_TRUE(test::read_file(a.space / "media/large.bin") == large);

  // Past B's settle window, with both still running: nothing was sent back.
  std::this_thread::sleep_for(1500ms);
  a.stop();
  b.stop();

  const std::string log_a = a.log_text(), log_b = b.log_text();
  EXPECT_NE(log_b.find("media/large.bin: Created"), std::string::npos) << log_b;
  // The landing was B's own write: its watcher did not take it for a local change, and B
  // never offered the file back.
  EXPECT_EQ(log_b.find("[WATCHER] file created: media/large.bin"), std::string::npos) << log_b;
  EXPECT_EQ(log_b.find("[WATCHER] file modified: media/large.bin"), std::string::npos) << log_b;
  EXPECT_EQ(log_b.find("kept_whole_announced"), std::string::npos) << log_b;
  EXPECT_NE(log_a.find("offered media/large.bin as"), std::string::npos) << log_a;
  EXPECT_EQ(log_a.find("[Tier2] Pulling"), std::string::npos) << log_a;
}

// Bytes that are never valid UTF-8.
std::string binary(std::size_t size, std::uint64_t seed) {
  std::string out = noise(size, seed);
  if (!out.empty()) out[0] = '\xff';
  return out;
}

TEST(Tier2Processes, FilesThatAreNotTextMadeOrChangedDuringALiveSessionArriveLive) {
  test::TempDir dir;
  Node a(dir.path() / "a", Node::AtEnd::stop), b(dir.path() / "b", Node::AtEnd::stop);
  a.write("ready.md", "ready\n");
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  ASSERT_TRUE(eventually([&] { return b.read("ready.md") == "ready\n"; }, 60000ms)) << a.log_text() << b.log_text();

  std::string past_head = binary(104'000, 21), long_text(104'000, 'a');
  struct Step {
    const char* what;
    std::string path;
    std::string content;
    bool same_size = false;  // an edit of the same size, made in a later second than the last
  };
  std::vector<Step> steps = {
      {"a binary made", "img.jpg", binary(200'000, 3)},
      {"a Latin-1 text made", "menu.txt", "caf\xe9 cr\xe8me br\xfbl\xe9" "e\n"},
      {"the binary changed in place", "img.jpg", binary(150'000, 5)},
      {"the binary emptied", "img.jpg", ""},
      {"the empty file filled again", "img.jpg", binary(1'000, 9)},
      {"a binary longer than the fast hash's head", "scan.bin", past_head},
      {"a text longer than the fast hash's head", "long.md", long_text},
  };
  past_head[80'000] ^= 0x5a;
  long_text[80'000] = 'b';
  steps.push_back({"a binary edited past its first 64 KiB", "scan.bin", past_head, true});
  steps.push_back({"a text edited past its first 64 KiB", "long.md", long_text, true});
  for (const auto& step : steps) {
    if (step.same_size) std::this_thread::sleep_for(1100ms);
    a.write(step.path, step.content);
    EXPECT_TRUE(eventually([&] { return b.read(step.path) == step.content; }, 2000ms))
        << step.what << "\n" << a.log_text() << b.log_text();
  }
  a.stop();
  b.stop();
  const std::string log_a = a.log_text();
  EXPECT_EQ(log_a.find("handling failed"), std::string::npos) << log_a;
  EXPECT_EQ(log_a.find("read failed"), std::string::npos) << log_a;
  EXPECT_EQ(b.log_text().find("kept_whole_publish_failed"), std::string::npos) << b.log_text();
}

// The space's files (not the hidden ones), by path.
std::map<std::string, std::string> files_of(const stdfs::path& space) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::recursive_directory_iterator(space, ec)) {
    const std::string rel = e.path().lexically_relative(space).generic_string();
    if (rel.starts_with('.') || rel.find("/.") != std::string::npos || !e.is_regular_file()) continue;
    out[rel] = test::read_file(e.path());
  }
  return out;
}

// With B stopped, each side changes `rel` (a binary they share and both record) and A makes
// new binaries; once B is back, both devices hold both versions, one under the name and the
// other beside it as a conflict copy, and everything made apart.
void change_on_both_sides_while_apart(Node& a, Node& b, const std::string& rel, std::size_t size) {
  // The shared file's conflict copy and the two made apart join what they share.
  const std::size_t expected = files_of(a.space).size() + 3;
  b.stop();
  const std::string ours_a = binary(size + 10'000, 33), ours_b = binary(size / 2 + 1, 35);
  a.write(rel, ours_a);
  b.write(rel, ours_b);
  const std::string made_1 = binary(20'000, 37), made_2 = binary(70'000, 39);
  a.write("made-apart/one.bin", made_1);
  std::this_thread::sleep_for(500ms);
  a.write("made-apart/two.bin", made_2);
  std::this_thread::sleep_for(500ms);

  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  auto settled = [&] {
    const auto on_a = files_of(a.space), on_b = files_of(b.space);
    return on_a == on_b && on_a.size() == expected && on_a.contains("made-apart/one.bin") &&
           on_a.contains("made-apart/two.bin");
  };
  if (!eventually(settled, 60000ms)) {
    a.stop();
    b.stop();
    std::string shown;
    for (const auto* n : {&a, &b})
      for (const auto& [path, content] : files_of(n->space)) shown += path + " " + std::to_string(content.size()) + "\n";
    FAIL() << shown << a.log_text() << b.log_text();
  }
  const auto files = files_of(b.space);
  EXPECT_EQ(files.at("made-apart/one.bin"), made_1);
  EXPECT_EQ(files.at("made-apart/two.bin"), made_2);
  const std::string stem = rel.substr(0, rel.rfind('.'));
  std::vector<std::string> versions;
  for (const auto& [path, content] : files)
    if (path == rel || path.starts_with(stem + " (conflict from ")) versions.push_back(content);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_TRUE((versions[0] == ours_a && versions[1] == ours_b) || (versions[0] == ours_b && versions[1] == ours_a));
  // The user was told, on the device whose copy gave up the name and on the one that kept it.
  a.stop();
  b.stop();
  const std::string logs = a.log_text() + b.log_text();
  EXPECT_NE(logs.find("is kept beside it as " + stem + " (conflict from "), std::string::npos) << logs;
  EXPECT_NE(logs.find("and the peer's is kept beside it as a conflict copy"), std::string::npos) << logs;
}

// Two connected devices that share a binary, each pulling from the other.
void share_a_binary(Node& a, Node& b, const std::string& rel, const std::string& first) {
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  // Each side pulls from the other, so each must know where the other is.
  a.stop();
  ASSERT_NO_FATAL_FAILURE(a.start({b.address}));
  a.write("ready.md", "ready\n");
  ASSERT_TRUE(eventually([&] { return b.read("ready.md") == "ready\n"; }, 60000ms)) << a.log_text() << b.log_text();
  std::this_thread::sleep_for(1000ms);  // both sessions are past their handshakes
  a.write(rel, first);
  const std::string record = ".tarv/states/" + rel + ".manifest";
  ASSERT_TRUE(eventually([&] {
    return b.read(rel) == first && stdfs::exists(a.space / record) && stdfs::exists(b.space / record) &&
           test::read_file(a.space / record) == test::read_file(b.space / record);
  }, 60000ms)) << a.log_text() << b.log_text();
  std::this_thread::sleep_for(1000ms);  // B's watcher has seen the landing as B's own write
}

TEST(Tier2Processes, ABinaryChangedOnBothSidesWhileApartEndsAsTheSameTwoFilesOnBoth) {
  test::TempDir dir;
  Node a(dir.path() / "a", Node::AtEnd::stop), b(dir.path() / "b", Node::AtEnd::stop);
  // Made during the session, it goes as chunks: both sides record the version they share.
  ASSERT_NO_FATAL_FAILURE(share_a_binary(a, b, "blob.dat", binary(120'000, 31)));
  change_on_both_sides_while_apart(a, b, "blob.dat", 120'000);
}


// A version offered live whose landing failed on the peer is not taken as shared: once
// the devices meet again, the peer takes it, and neither device goes back to the older one.
TEST(Tier2Processes, AVersionThePeerFailedToLandIsOfferedAgainAndWins) {
  test::TempDir dir;
  Node a(dir.path() / "a", Node::AtEnd::stop), b(dir.path() / "b", Node::AtEnd::stop);
  const std::string first = binary(120'000, 41), second = binary(90'000, 43);
  ASSERT_NO_FATAL_FAILURE(share_a_binary(a, b, "blob.dat", first));
  {
    // While another program holds B's copy locked, B cannot compare it, and its landing fails.
    const int fd = ::open((b.space / "blob.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    a.write("blob.dat", second);
    const bool failed = eventually([&] { return b.log_text().find("Could not acquire read lock") != std::string::npos; },
                                   10000ms);
    ::close(fd);
    ASSERT_TRUE(failed) << a.log_text() << b.log_text();
  }
  b.stop();
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  const bool settled = eventually([&] { return a.read("blob.dat") == second && b.read("blob.dat") == second; }, 30000ms);
  a.stop();
  b.stop();
  EXPECT_TRUE(settled) << "A holds " << a.read("blob.dat").size() << " bytes, B " << b.read("blob.dat").size()
                       << "\n" << a.log_text() << b.log_text();
  EXPECT_TRUE(files_of(a.space) == files_of(b.space));
}

// Both devices change one binary at nearly the same moment while connected: neither takes
// the other's version for the one they shared, so both keep both versions, the same on
// each device.
TEST(Tier2Processes, ABinaryChangedOnBothConnectedDevicesAtOnceEndsAsTheSameTwoFilesOnBoth) {
  test::TempDir dir;
  Node a(dir.path() / "a", Node::AtEnd::stop), b(dir.path() / "b", Node::AtEnd::stop);
  ASSERT_NO_FATAL_FAILURE(share_a_binary(a, b, "blob.dat", binary(120'000, 51)));
  const std::string ours_a = binary(130'000, 53), ours_b = binary(70'000, 55);
  a.write("blob.dat", ours_a);
  b.write("blob.dat", ours_b);
  auto settled = [&] {
    const auto on_a = files_of(a.space);
    return on_a == files_of(b.space) && on_a.size() == 3;
  };
  const bool done = eventually(settled, 30000ms);
  a.stop();
  b.stop();
  std::string shown;
  for (const auto* n : {&a, &b})
    for (const auto& [path, content] : files_of(n->space)) shown += path + " " + std::to_string(content.size()) + "\n";
  ASSERT_TRUE(done) << shown << a.log_text() << b.log_text();
  std::vector<std::string> versions;
  for (const auto& [path, content] : files_of(a.space))
    if (path == "blob.dat" || path.starts_with("blob (conflict from ")) versions.push_back(content);
  ASSERT_EQ(versions.size(), 2u) << shown;
  EXPECT_TRUE((versions[0] == ours_a && versions[1] == ours_b) || (versions[0] == ours_b && versions[1] == ours_a))
      << shown;
}

// A small binary goes whole in one message of the handshake, not as chunks; both sides
// still know it as the version they share.
TEST(Tier2Processes, ASmallBinaryFirstSentInAHandshakeThenChangedOnBothSidesEndsAsTheSameTwoFilesOnBoth) {
  test::TempDir dir;
  Node a(dir.path() / "a", Node::AtEnd::stop), b(dir.path() / "b", Node::AtEnd::stop);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start({a.address}));
  a.stop();
  const std::string first = binary(2'000, 31);
  a.write("small.bin", first);
  ASSERT_NO_FATAL_FAILURE(a.start({b.address}));
  ASSERT_TRUE(eventually([&] { return b.read("small.bin") == first; }, 60000ms)) << a.log_text() << b.log_text();
  std::this_thread::sleep_for(1000ms);  // what the receiver does after the write is done
  change_on_both_sides_while_apart(a, b, "small.bin", 2'000);
}

}  // namespace
}  // namespace tarv::sync::tier2::testing
