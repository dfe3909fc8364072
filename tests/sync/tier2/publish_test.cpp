// publish_file: this device's copy of a kept-whole file put into the chunk store, chunk by
// chunk, with its manifest recorded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "platform/objstore/object_store.h"
#include "sync/manager/file_sync/file_sync.h"
#include "workspace/chunk_manifest.h"
#include "sync/manager/service.h"
#include "protocol/frame.h"
#include "sync/tier2/opaque.h"
#include "sync/tier2/storage.h"
#include "sync/tier2/wiring.h"
#include "test_support/bytes_read.h"
#include "test_support/bytes.h"
#include "test_support/temp_dir.h"
#include "workspace/scan.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

using test::pseudo_random;
using test::write_bytes;

struct Publish : ::testing::Test {
  test::TempDir dir;
  stdfs::path root = dir.path() / "space";
  stdfs::path blobs = dir.path() / "blobs";
  ChunkStore store{objstore::folder_store(blobs)};
  async::Runtime rt{2, 4};

  void SetUp() override { stdfs::create_directories(root / ".tarv/states"); }
  Result<ChunkManifest> publish(const std::string& rel) { return rt.block_on(publish_file(store, root, rel)); }
  // The chunks of `manifest` read back from the store in order, each checked against its
  // hash; what could be read when one is missing or wrong.
  Bytes stored_chunks_joined(const ChunkManifest& manifest) {
    Bytes joined;
    for (const Hash& h : manifest) {
      auto piece = rt.block_on(store.read(h));
      if (!piece || hash::blake3(*piece) != h) {
        ADD_FAILURE() << "chunk " << hash::hex(h) << (piece ? " holds other bytes" : ": " + piece.error());
        break;
      }
      joined.insert(joined.end(), piece->begin(), piece->end());
    }
    return joined;
  }
  std::map<std::string, stdfs::file_time_type> objects() {
    std::map<std::string, stdfs::file_time_type> out;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(blobs, ec)) out[e.path().filename().string()] = e.last_write_time();
    return out;
  }
};

// Cuts cross the blocks the file is read in, and a stretch that repeats gives chunks that
// repeat: the manifest is the one chunk_file gives, every chunk is in the store with
// exactly its bytes, each distinct chunk once, and the recorded manifest is the same.
TEST_F(Publish, EveryChunkIsStoredWithItsBytesAndTheManifestIsRecorded) {
  Bytes bytes = pseudo_random(9 * 1024 * 1024 + 123, 7);
  const Bytes stretch = pseudo_random(1024 * 1024, 8);
  for (std::size_t at : {std::size_t{1} << 20, std::size_t{5} << 20})
    std::copy(stretch.begin(), stretch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  write_bytes(root / "media/clip.bin", bytes);

  auto manifest = publish("media/clip.bin");
  ASSERT_TRUE(manifest) << manifest.error();
  auto expected = storage::chunk_file(root / "media/clip.bin");
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*manifest, *expected);
  const std::set<Hash> distinct(manifest->begin(), manifest->end());
  EXPECT_LT(distinct.size(), manifest->size()) << "the repeated stretch should repeat a chunk";
  EXPECT_EQ(objects().size(), distinct.size());

  // The chunks, read back from the store in order, are the file.
  EXPECT_EQ(stored_chunks_joined(*manifest), bytes);

  auto recorded = workspace::chunk_manifest::read(root, "media/clip.bin");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(*recorded, *manifest);

  // Published again: the chunks are there already, and none is written again.
  const auto before = objects();
  auto again = publish("media/clip.bin");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *manifest);
  EXPECT_EQ(objects(), before);
}

// A folder store whose writes take a while, so that the chunks waiting on them hold the
// blocks of the file they were cut from while the reading goes on.
class SlowStore final : public objstore::ObjectStore {
 public:
  explicit SlowStore(stdfs::path root) : inner_(objstore::folder_store(std::move(root))) {}
  asio::awaitable<Result<bool>> exists(std::string key) override { return inner_->exists(std::move(key)); }
  asio::awaitable<Result<Bytes>> read(std::string key) override { return inner_->read(std::move(key)); }
  asio::awaitable<Status> write(std::string key, Bytes bytes) override {
    co_await pause();
    co_return co_await inner_->write(std::move(key), std::move(bytes));
  }
  asio::awaitable<Status> write_from(std::string key, std::span<const std::uint8_t> bytes) override {
    co_await pause();
    co_return co_await inner_->write_from(std::move(key), bytes);
  }
  std::string describe() const override { return "slow " + inner_->describe(); }

 private:
  static asio::awaitable<void> pause() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
  std::shared_ptr<objstore::ObjectStore> inner_;
};

// Every chunk's bytes stay those it was cut with while its write waits and the file is read
// further: the stored chunks, in the manifest's order, are the file.
TEST_F(Publish, ChunksWaitingOnSlowWritesKeepTheirBytes) {
  const Bytes bytes = pseudo_random(9 * 1024 * 1024 + 5, 11);
  write_bytes(root / "media/clip.bin", bytes);
  ChunkStore slow{std::make_shared<SlowStore>(blobs)};
  auto manifest = rt.block_on(publish_file(slow, root, "media/clip.bin"));
  ASSERT_TRUE(manifest) << manifest.error();
  auto expected = storage::chunk_file(root / "media/clip.bin");
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*manifest, *expected);
  EXPECT_EQ(stored_chunks_joined(*manifest), bytes);
}

TEST_F(Publish, OnlyRegularFilesBeneathTheRootArePublished) {
  write_bytes(dir.path() / "outside.bin", pseudo_random(1000, 1));
  stdfs::create_symlink(dir.path() / "outside.bin", root / "link.bin");
  ASSERT_EQ(::mkfifo((root / "pipe.bin").c_str(), 0600), 0);
  stdfs::create_directories(root / "folder.bin");
  for (const char* rel : {"link.bin", "pipe.bin", "folder.bin", "../outside.bin", "missing.bin"}) {
    SCOPED_TRACE(rel);
    publish_early(rt.executor(), store, root, rel);
    auto manifest = publish(rel);
    EXPECT_FALSE(manifest);
  }
  EXPECT_TRUE(objects().empty());
}

// A store that refuses every write: the publish ends with the store's error (the reading,
// which waits for free writers, stops too) and records no manifest. The file has far more
// chunks than can wait for a writer.
TEST_F(Publish, AFailingStoreEndsThePublishWithItsErrorAndRecordsNothing) {
  write_bytes(dir.path() / "not-a-folder", pseudo_random(10, 2));
  ChunkStore broken{objstore::folder_store(dir.path() / "not-a-folder")};
  write_bytes(root / "media/clip.bin", pseudo_random(6 * 1024 * 1024, 3));
  auto manifest = rt.block_on(publish_file(broken, root, "media/clip.bin"));
  ASSERT_FALSE(manifest);
  EXPECT_NE(manifest.error().find("could not store a piece of media/clip.bin"), std::string::npos) << manifest.error();
  EXPECT_FALSE(workspace::chunk_manifest::read(root, "media/clip.bin"));
}

TEST_F(Publish, AnEmptyFileHasAnEmptyManifestAndStoresNothing) {
  write_bytes(root / "empty.bin", {});
  auto manifest = publish("empty.bin");
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_TRUE(manifest->empty());
  EXPECT_TRUE(objects().empty());
}

using namespace std::chrono_literals;

void rewrite_middle(const stdfs::path& path, std::uint64_t seed) {
  const Bytes patch = pseudo_random(4096, seed);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, patch.data(), patch.size(), static_cast<off_t>(stdfs::file_size(path) / 2)),
            static_cast<ssize_t>(patch.size()));
  ::close(fd);
}

// Whatever happened to the file or the store after an earlier reading of it (one begun
// ahead by publish_early, or the reading of an earlier publish), a publish gives the chunks
// of the file as it is now and has every one of them in the store.
TEST_F(Publish, AnEarlierReadingIsTakenOnlyWhileItStillStandsForTheFile) {
  struct Case {
    const char* name;
    bool early;            // the earlier reading was begun by publish_early, else by a publish
    bool settled;          // the file's times were older than the reading
    std::function<void(Publish&, const stdfs::path&)> change;
    bool same_bytes = false;  // the change leaves the file's bytes as they were
  };
  const std::vector<Case> cases = {
      {"unchanged, read ahead", true, true, nullptr},
      {"unchanged, published before", false, true, nullptr},
      {"rewritten in place, same size", true, true, [](Publish&, const stdfs::path& p) { rewrite_middle(p, 11); }},
      {"rewritten at once after it was written", true, false,
       [](Publish&, const stdfs::path& p) { rewrite_middle(p, 12); }},
      {"published, then rewritten at once", false, false, [](Publish&, const stdfs::path& p) { rewrite_middle(p, 13); }},
      {"replaced by another file", true, true,
       [](Publish&, const stdfs::path& p) {
         write_bytes(p.string() + ".new", pseudo_random(1024 * 1024, 14));
         stdfs::rename(p.string() + ".new", p);
       }},
      {"grown", false, true,
       [](Publish&, const stdfs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::app) << "more";
       }},
      {"a chunk gone from the store", true, true,
       [](Publish& t, const stdfs::path&) { stdfs::remove(stdfs::directory_iterator(t.blobs)->path()); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "media/clip" + std::to_string(n) + ".bin";
    const stdfs::path path = root / rel;
    write_bytes(path, pseudo_random(1024 * 1024, static_cast<std::uint64_t>(100 + n++)));
    if (c.settled) std::this_thread::sleep_for(150ms);
    auto first = storage::chunk_file(path);
    ASSERT_TRUE(first) << first.error();
    if (c.early) {
      publish_early(rt.executor(), store, root, rel);
      // Until the reading ahead has put every chunk into the store (bounded).
      for (int i = 0; i < 500; ++i) {
        bool all = true;
        for (const Hash& h : *first) all = all && stdfs::exists(blobs / hash_hex(h));
        if (all) break;
        std::this_thread::sleep_for(10ms);
      }
    } else {
      auto before = publish(rel);
      ASSERT_TRUE(before) << before.error();
      EXPECT_EQ(*before, *first);
    }
    if (c.change) c.change(*this, path);

    auto manifest = publish(rel);
    ASSERT_TRUE(manifest) << manifest.error();
    auto now = storage::chunk_file(path);
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ(*manifest, *now);
    EXPECT_EQ(c.change == nullptr || c.same_bytes, *manifest == *first);
    for (const Hash& h : *manifest) {
      auto piece = rt.block_on(store.read(h));
      ASSERT_TRUE(piece) << piece.error();
      EXPECT_EQ(hash::blake3(*piece), h);
    }
    // The first offer of a file is its record; a later one waits for a peer to announce it
    // back, and is noted as offered until then.
    auto recorded = workspace::chunk_manifest::read(root, rel);
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(*recorded, c.early ? *manifest : *first);
    EXPECT_TRUE(opaque::take_offered(root, rel, *manifest));
  }
}

// A publish that has not waited for the reading begun ahead takes its outcome when it ends.
TEST_F(Publish, APublishWaitsForTheReadingBegunAhead) {
  write_bytes(root / "media/clip.bin", pseudo_random(6 * 1024 * 1024, 21));
  std::this_thread::sleep_for(150ms);
  publish_early(rt.executor(), store, root, "media/clip.bin");
  publish_early(rt.executor(), store, root, "media/clip.bin");  // under way already: nothing more
  auto manifest = publish("media/clip.bin");
  ASSERT_TRUE(manifest) << manifest.error();
  auto expected = storage::chunk_file(root / "media/clip.bin");
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(*manifest, *expected);
  EXPECT_EQ(objects().size(), std::set<Hash>(manifest->begin(), manifest->end()).size());
}

// The readings wait for the writers, which hash and write on the blocking pool: publishes
// side by side, readings ahead among them, end even with one blocking thread.
TEST(PublishPool, PublishesEndWithOneBlockingThread) {
  test::TempDir dir;
  const stdfs::path root = dir.path() / "space";
  stdfs::create_directories(root / ".tarv/states");
  ChunkStore store{objstore::folder_store(dir.path() / "blobs")};
  async::Runtime rt{2, 1};
  constexpr int kFiles = 3;
  for (int i = 0; i < kFiles; ++i)
    write_bytes(root / ("f" + std::to_string(i) + ".bin"), pseudo_random(4 * 1024 * 1024, static_cast<std::uint64_t>(30 + i)));
  publish_early(rt.executor(), store, root, "f0.bin");
  auto all = rt.block_on([](ChunkStore s, stdfs::path r) -> asio::awaitable<std::optional<int>> {
    auto run = [](ChunkStore s, stdfs::path r) -> asio::awaitable<int> {
      int published = 0;
      std::vector<std::shared_ptr<async::OneShotReceiver<bool>>> waits;
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kFiles; ++i) {
        auto [tx, rx] = async::oneshot<bool>();
        waits.push_back(std::make_shared<async::OneShotReceiver<bool>>(std::move(rx)));
        asio::co_spawn(ex, [](ChunkStore s, stdfs::path r, std::string rel, async::OneShotSender<bool> done) -> asio::awaitable<void> {
          auto op = publish_file(s, r, rel);
          auto m = co_await std::move(op);
          done.send(m.has_value());
        }(s, r, "f" + std::to_string(i) + ".bin", std::move(tx)), asio::detached);
      }
      for (auto& w : waits) {
        auto got = w->recv();
        auto ok = co_await std::move(got);
        if (ok && *ok) ++published;
      }
      co_return published;
    };
    auto raced = async::with_timeout(run(std::move(s), std::move(r)), 30s);
    co_return co_await std::move(raced);
  }(store, root));
  ASSERT_TRUE(all) << "the publishes did not end";
  EXPECT_EQ(*all, kFiles);
}

using test::bytes_read_so_far;

// The names of the chunks in a folder store, leaving out its temporary files.
std::set<std::string> chunks_in(const stdfs::path& blobs) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(blobs, ec))
    if (!e.path().filename().string().starts_with(".")) out.insert(e.path().filename().string());
  return out;
}

// A file of `size` bytes, all zeros but for `head` at its start, made sparse: cheap to make,
// and its first chunk tells it apart from the others.
void write_sparse(const stdfs::path& path, std::uint64_t size, const std::string& head) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << head;
  stdfs::resize_file(path, size);
}

// A space whose chunks go to the folder store inside it (no store named by the
// environment), with a size that goes as chunks.
struct PublishAtSight : ::testing::Test {
  PublishAtSight() {
    for (const char* n : {"LOCAL_BLOB_PATH", "S3_ENDPOINT", "S3_BUCKET", "S3_ACCESS_KEY", "S3_SECRET_KEY"}) ::unsetenv(n);
    stdfs::create_directories(root / ".tarv/states");
  }
  test::TempDir dir;
  const stdfs::path root = dir.path() / "space";
  const stdfs::path blobs = root / ".tarv/blobs";
  static constexpr std::uint64_t large = protocol::MAX_MESSAGE_BYTES + 1;
};

// The files that go as chunks start going into the space's own store as soon as a listing
// of the space finds them, before any walk: every chunk of the one to publish gets there, and
// nothing of what the walk leaves out (a hidden folder, a link, an ignored name, a file
// small enough for one message); and its hashes are in memory for the watcher's first pass.
TEST_F(PublishAtSight, TheFilesThatGoAsChunksGoIntoTheStoreWithoutAWalk) {
  write_sparse(root / "media/big.bin", large, "published");
  write_sparse(root / ".hidden/big.bin", large, "hidden");
  write_sparse(root / "media/left.skip", large, "ignored");
  write_sparse(dir.path() / "outside.bin", large, "outside");
  stdfs::create_symlink(dir.path() / "outside.bin", root / "media/link.bin");
  write_bytes(root / "media/small.bin", pseudo_random(4096, 5));
  std::ofstream(root / ".tarvignore") << "*.skip\n";
  std::this_thread::sleep_for(150ms);  // the times age, as a reading that stands needs

  async::Runtime rt{2, 4};
  publish_kept_whole_at_sight(rt.executor(), root);
  auto expected = storage::chunk_file(root / "media/big.bin");
  ASSERT_TRUE(expected) << expected.error();
  const std::set<Hash> distinct(expected->begin(), expected->end());
  auto stored = [&] { return chunks_in(blobs); };
  std::set<std::string> want;
  for (const Hash& h : distinct) want.insert(hash_hex(h));
  for (int i = 0; i < 1000 && stored() != want; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(stored(), want);
  // Whatever else was begun would be writing by now (readings run two at a time).
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(stored(), want);

  // Its hashes were taken alongside: the watcher's first pass reads nothing of it.
  const std::uint64_t before = bytes_read_so_far();
  auto hashed = workspace::scan::hash_whole_file(root / "media/big.bin", true);
  const std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(hashed);
  ASSERT_TRUE(hashed->sha256 && hashed->text);
  EXPECT_EQ(hashed->size, large);
  EXPECT_EQ(*hashed->sha256, *hashed->text) << "no CR LF in it: the two forms agree";
  EXPECT_LT(read, large / 2);

  // The publish after the handshake gives the same chunks and writes none of them again.
  std::map<std::string, stdfs::file_time_type> times;
  for (const auto& name : want) times[name] = stdfs::last_write_time(blobs / name);
  ChunkStore store{objstore::folder_store(blobs)};
  auto manifest = rt.block_on(publish_file(store, root, "media/big.bin"));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(*manifest, *expected);
  for (const auto& name : want) EXPECT_EQ(stdfs::last_write_time(blobs / name), times[name]);
}

// The sync manager's start, wired as `tarv serve` wires it, begins putting the files that go
// as chunks into the store before its start walk ends: here the walk is held back until
// every chunk of the file is in the store.
TEST_F(PublishAtSight, TheManagersStartBeginsThePublishBeforeItsWalkEnds) {
  write_sparse(root / "media/big.bin", protocol::MAX_MESSAGE_BYTES + 1, "at start");
  auto expected = storage::chunk_file(root / "media/big.bin");
  ASSERT_TRUE(expected) << expected.error();
  std::set<std::string> want;
  for (const Hash& h : *expected) want.insert(hash_hex(h));
  auto stored = [&] { return chunks_in(blobs); };

  async::Runtime rt{2, 4};
  auto opening = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = opening->get_future().share();
  // The walk the manager is given finds nothing, once it is let go: only the listing that
  // the wiring begins with can have put the file into the store.
  auto held = std::make_shared<manager::FileSyncHooks>(*manager::file_sync::make_file_sync_hooks());
  using Walked = Result<std::vector<protocol::FileManifestEntry>>;
  held->walk = [opened](stdfs::path) -> asio::awaitable<Walked> {
    return [](std::shared_future<void> o) -> asio::awaitable<Walked> {
      auto wait = async::run_blocking([o] { return o.wait_for(30s) == std::future_status::ready; });
      (void)co_await std::move(wait);
      co_return std::vector<protocol::FileManifestEntry>{};
    }(opened);
  };
  manager::StartOptions o;
  o.space_id = "space-at-start";
  o.space_name = "space";
  o.space_path = root;
  o.data_dir = dir.path() / "data";
  stdfs::create_directories(o.data_dir);
  o.device_name = "dev";
  o.executor = rt.executor();
  o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  o.discovery = manager::StartOptions::Discovery::Static;
  o.settle_window = 50ms;
  o.file_sync = held;
  wire(o);
  auto started = std::make_shared<std::promise<std::shared_ptr<manager::SyncManager>>>();
  auto manager_ready = started->get_future();
  asio::co_spawn(rt.executor(), manager::SyncManager::start(std::move(o)),
                 [started](std::exception_ptr e, Result<std::shared_ptr<manager::SyncManager>> r) {
                   started->set_value(!e && r ? *r : nullptr);
                 });

  for (int i = 0; i < 1000 && stored() != want; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stored(), want) << "the chunks should be in the store while the start walk is held";
  opening->set_value();
  ASSERT_EQ(manager_ready.wait_for(30s), std::future_status::ready);
  auto manager = manager_ready.get();
  ASSERT_TRUE(manager) << "the manager did not start";
  (void)rt.block_on(manager->stop());
}

// Only a process's first walk of a space lists it ahead of the walk; a file that comes after
// that walk still goes into the store, from what the next walk finds.
TEST_F(PublishAtSight, AFileThatCameAfterTheFirstWalkGoesIntoTheStoreFromTheNextWalk) {
  write_sparse(root / "media/first.bin", large, "first");
  auto stored = [&] { return chunks_in(blobs); };
  auto chunks_of = [&](const std::string& rel) {
    std::set<std::string> out;
    auto hashes = storage::chunk_file(root / rel);
    if (hashes)
      for (const Hash& h : *hashes) out.insert(hash_hex(h));
    return out;
  };
  auto holds = [&](const std::set<std::string>& want) {
    const auto have = stored();
    return std::includes(have.begin(), have.end(), want.begin(), want.end());
  };
  std::this_thread::sleep_for(150ms);  // the times age, as a reading that stands needs

  async::Runtime rt{2, 4};
  auto hooks = make_wiring().file_sync;
  auto first = rt.block_on(hooks->walk(root));
  ASSERT_TRUE(first) << first.error();
  const auto first_chunks = chunks_of("media/first.bin");
  for (int i = 0; i < 1000 && !holds(first_chunks); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holds(first_chunks));

  write_sparse(root / "media/second.bin", large, "second");
  std::this_thread::sleep_for(150ms);
  auto second = rt.block_on(hooks->walk(root));
  ASSERT_TRUE(second) << second.error();
  const auto second_chunks = chunks_of("media/second.bin");
  for (int i = 0; i < 1000 && !holds(second_chunks); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(holds(second_chunks)) << "the file the second walk found should be in the store";
  // A publish of each file takes its early reading once that is over, so none is left
  // running on the reading threads when the runtime goes.
  ChunkStore store{objstore::folder_store(blobs)};
  for (const char* rel : {"media/first.bin", "media/second.bin"}) {
    auto published = rt.block_on(publish_file(store, root, rel));
    ASSERT_TRUE(published) << published.error();
  }
}

}  // namespace
}  // namespace tarv::sync::tier2
