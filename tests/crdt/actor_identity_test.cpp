// Identities given to files as their actors load them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "crdt/actor.h"
#include "crdt/actor_client.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::crdt::actor {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A space whose id sequence starts at counter 1 under a fixed prefix, so that two spaces
// hand out the same ids in the same order.
stdfs::path space_with_sequence(const TempDir& dir, const std::vector<std::string>& files) {
  const stdfs::path root = dir.path() / "space";
  write_file(root / ".tarv/id-seq.json", R"({"device":"0a1b2c3d","machine":")" + workspace::id_allocator::machine_name() +
                                             R"(","next_block":1})");
  for (const auto& f : files) write_file(root / f, "text of " + f + "\n");
  return root;
}

std::uint64_t counter_of(const std::string& id) { return std::stoull(id.substr(id.find('-') + 1)); }

// A burst of new files loaded at once: every file gets one id, the ids are the counters
// 1 to N in the order the claims arrived, the claims share writers' cycles, and the
// manifest holds the bytes that loading the files one by one in that order writes.
TEST(ActorIdentities, ABurstOfNewFilesIsGivenItsIdsInSharedCycles) {
  constexpr int kFiles = 1000;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".md");
  TempDir burst_dir;
  const stdfs::path burst = space_with_sequence(burst_dir, files);

  std::size_t saves = 0;
  {
    log::Capture capture;
    std::vector<CrdtActorHandle> actors;
    std::vector<async::OneShotReceiver<Result<Bytes>>> replies;
    for (const auto& f : files) {
      actors.push_back(CrdtActorHandle::spawn());
      auto [tx, rx] = async::oneshot<Result<Bytes>>();
      ASSERT_TRUE(CrdtActorHandle::send_request(
          actors.back().sender(), CrdtRequest{CrdtRequest::LoadFile{(burst / f).string(), std::nullopt, false, std::move(tx)}}));
      replies.push_back(std::move(rx));
    }
    for (auto& rx : replies) {
      auto loaded = rx.recv_blocking();
      ASSERT_TRUE(loaded && *loaded) << (loaded ? loaded->error() : "no answer");
    }
    for (auto& actor : actors) actor.stop_blocking();
    saves = capture.with_op("manifest_serialised").size();
  }
  EXPECT_GE(saves, 1u);
  EXPECT_LT(saves, static_cast<std::size_t>(kFiles));

  auto stored = workspace::SpaceManifest::load(burst);
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->files.size(), static_cast<std::size_t>(kFiles));
  std::vector<std::pair<std::uint64_t, std::string>> by_counter;
  for (const auto& [path, meta] : (*stored)->files) {
    ASSERT_TRUE(meta.crdt_id.starts_with("0a1b2c3d-")) << meta.crdt_id;
    by_counter.emplace_back(counter_of(meta.crdt_id), path);
  }
  std::sort(by_counter.begin(), by_counter.end());
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(by_counter[static_cast<std::size_t>(i)].first, static_cast<std::uint64_t>(i + 1));

  // One load after the other in the same order gives each file the next counter and
  // writes only its id: this manifest.
  workspace::SpaceManifest one_by_one;
  for (const auto& [counter, path] : by_counter)
    one_by_one.files[path].crdt_id = fmt::format("0a1b2c3d-{:010}", counter);
  EXPECT_EQ(read_file(workspace::SpaceManifest::path_in(burst)), one_by_one.to_json_text());
}

// The typed client gives the actor's answers, and the wording's texts once it has ended.
TEST(ActorClient, AnswersAsTheActorDoesAndNamesAnEndedActor) {
  TempDir dir;
  write_file(dir.path() / "loose.txt", "one\n");
  async::Runtime rt(1, 1);
  auto actor = CrdtActorHandle::spawn();
  const RequestSender sender = actor.sender();
  rt.block_on([](RequestSender s, std::string path) -> asio::awaitable<void> {
    ActorClient client(s, std::string("trace-1"));
    auto before = client.local_change("x");
    auto refused = co_await std::move(before);
    EXPECT_EQ(refused.error(), kNoDocument);
    auto load = client.load_file(path);
    EXPECT_TRUE(co_await std::move(load));
    auto change = client.local_change("one\ntwo\n");
    auto update = co_await std::move(change);
    EXPECT_TRUE(update && !update->empty());
    auto read = client.document_text();
    EXPECT_EQ(co_await std::move(read), Result<std::string>("one\ntwo\n"));
    auto id = client.file_id();
    EXPECT_EQ(co_await std::move(id), Result<std::string>(""));
  }(sender, (dir.path() / "loose.txt").string()));
  actor.stop_blocking();
  rt.block_on([](RequestSender s) -> asio::awaitable<void> {
    const std::pair<Wording, std::string_view> not_sent[] = {
        {Wording::Short, "CRDT actor shut down"}, {Wording::Watcher, kActorGone}, {Wording::Load, kActorGone}};
    for (const auto& [wording, text] : not_sent) {
      ActorClient client(s, std::nullopt, wording);
      auto ask = client.full_state();
      auto gone = co_await std::move(ask);
      EXPECT_EQ(gone.error(), text);
      EXPECT_EQ(client.path_moved("/elsewhere").error(), text);
    }
  }(sender));
}

}  // namespace
}  // namespace tarv::crdt::actor
