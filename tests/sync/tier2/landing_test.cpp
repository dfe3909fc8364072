// Landing a version whose chunks are in the store: every outcome, what it leaves on disk,
// the events, the stored record and the anti-loop credit.
#include "sync/tier2/opaque.h"
#include "sync/tier2/size_bound.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include "crdt/board_format.h"
#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A folder store that runs a hook on each read: this device's copy changing while the
// peer's version is being assembled.
class HookedStore final : public objstore::ObjectStore {
 public:
  HookedStore(std::shared_ptr<objstore::ObjectStore> inner, std::function<void()> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  asio::awaitable<Result<bool>> exists(std::string key) override { return inner_->exists(std::move(key)); }
  asio::awaitable<Result<Bytes>> read(std::string key) override {
    if (hook_) std::exchange(hook_, nullptr)();
    return inner_->read(std::move(key));
  }
  asio::awaitable<Status> write(std::string key, Bytes b) override { return inner_->write(std::move(key), std::move(b)); }
  std::string describe() const override { return inner_->describe(); }

 private:
  std::shared_ptr<objstore::ObjectStore> inner_;
  std::function<void()> hook_;
};

struct Space {
  test::TempDir dir;
  stdfs::path root = dir.path() / "space";
  async::Runtime rt{2, 2};
  std::shared_ptr<objstore::ObjectStore> folder = objstore::folder_store(root / ".tarv" / "blobs");
  std::shared_ptr<workspace::RecordingEventSink> events = std::make_shared<workspace::RecordingEventSink>();
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();

  Space() { stdfs::create_directories(root / ".tarv"); }

  // The manifest of `content` as chunking gives it, with its chunks put in the store.
  ChunkManifest version(std::string_view content) {
    const auto file = dir.path() / "version.tmp";
    test::write_file(file, content);
    auto m = storage::chunk_file(file);
    EXPECT_TRUE(m.has_value());
    const Bytes b = bytes_of(content);
    std::size_t at = 0;
    cdc::Chunker chunker(b, storage::chunk_sizes_for(b.size()));
    cdc::Cut cut;
    for (std::size_t i = 0; chunker.next(cut); ++i) {
      Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(cut.offset),
                  b.begin() + static_cast<std::ptrdiff_t>(cut.offset + cut.length));
      EXPECT_TRUE(rt.block_on(folder->write(hash::hex((*m)[i]), piece)).has_value());
      at += cut.length;
    }
    stdfs::remove(file);
    return *m;
  }

  LandingContext context(const std::string& path, ChunkManifest m, std::function<void()> hook = nullptr) {
    std::shared_ptr<objstore::ObjectStore> backend = folder;
    if (hook) backend = std::make_shared<HookedStore>(folder, std::move(hook));
    return LandingContext{root, "space-1", path, std::move(m), ChunkStore(backend), anti_loop, events};
  }

  void record(const std::string& path, const ChunkManifest& m) { opaque::store_chunk_manifest(context(path, m)); }

  LandingOutcome land(LandingContext ctx) { return rt.block_on(opaque::land_opaque_file(std::move(ctx))); }

  bool temp_files_left() const {
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(root, ec))
      if (e.path().filename().string().rfind(".tarv.tmp.", 0) == 0) return true;
    return false;
  }
};

// A content large enough for several chunks, distinct per seed.
std::string content(int seed, std::size_t n = 400'000) {
  std::string out(n, '\0');
  std::uint64_t x = 88172645463325252ull + static_cast<std::uint64_t>(seed);
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(Landing, OutcomeTable) {
  struct Case {
    const char* name;
    std::optional<int> local;     // this device's copy, by content seed
    std::optional<int> recorded;  // the stored manifest, by content seed
    bool hook_edits_local = false;
    bool hook_deletes_local = false;
    LandingOutcome outcome;
    std::optional<std::string> file_after;  // by content: "v2" = the announced one
    std::string error;                      // the sync-file-error text, or empty
    bool created_event = false;
    bool credit = false;
    bool record_is_announced = false;
  };
  const std::vector<Case> cases = {
      {"no copy here", std::nullopt, std::nullopt, false, false, LandingOutcome::Created, "v2", "", true, true, true},
      {"the copy is the version last received", 1, 1, false, false, LandingOutcome::Replaced, "v2", "", false, true,
       true},
      {"the copy already is the announced version", 2, std::nullopt, false, false, LandingOutcome::AlreadyHere, "v2",
       "", false, false, true},
      {"a different copy without a record", 3, std::nullopt, false, false, LandingOutcome::KeptOurs, "v3",
       opaque::kNoRecord, false, false, false},
      {"the copy is edited while pieces arrive", 1, 1, true, false, LandingOutcome::KeptOurs, "edited",
       opaque::kChangedWhileArriving, false, false, false},
      {"the copy is deleted while pieces arrive", 1, 1, false, true, LandingOutcome::KeptOurs, std::nullopt,
       opaque::kChangedWhileArriving, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    const auto v1 = s.version(content(1));
    const auto v2 = s.version(content(2));
    const auto v3 = s.version(content(3));
    auto by_seed = [&](int seed) { return seed == 1 ? v1 : seed == 2 ? v2 : v3; };
    const std::string path = "docs/pic.bin";
    const auto target = s.root / "docs" / "pic.bin";
    if (c.local) test::write_file(target, content(*c.local));
    if (c.recorded) s.record(path, by_seed(*c.recorded));
    const auto before = opaque::modified_time(target);

    std::function<void()> hook;
    if (c.hook_edits_local) hook = [&] { test::write_file(target, "edited"); };
    if (c.hook_deletes_local) hook = [&] { stdfs::remove(target); };
    const auto outcome = s.land(s.context(path, v2, hook));

    EXPECT_EQ(outcome, c.outcome);
    if (!c.file_after) {
      EXPECT_FALSE(stdfs::exists(target));
    } else {
      const std::string expected = *c.file_after == "v2"   ? content(2)
                                   : *c.file_after == "v3" ? content(3)
                                                           : *c.file_after;
      EXPECT_TRUE(test::read_file(target) == expected);
    }
    if (c.outcome == LandingOutcome::AlreadyHere) {
      EXPECT_EQ(opaque::modified_time(target), before) << "untouched";
    }
    EXPECT_FALSE(s.temp_files_left());

    const auto errors = s.events->payloads_of("sync-file-error");
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].dump(), json::Json({{"space_id", "space-1"},
                                              {"relative_path", path},
                                              {"op", "write"},
                                              {"error", c.error}})
                                      .dump());
    }
    const auto created = s.events->payloads_of("sync-file-created");
    EXPECT_EQ(created.size(), c.created_event ? 1u : 0u);
    if (c.created_event && created.size() == 1) {
      EXPECT_EQ(created[0].dump(),
                json::Json({{"space_id", "space-1"}, {"relative_path", path}, {"filename", "pic.bin"}}).dump());
    }
    EXPECT_EQ(s.anti_loop->outstanding(target.string()), c.credit ? 1u : 0u);
    auto stored = opaque::read_chunk_manifest(s.root, path);
    if (c.record_is_announced) {
      EXPECT_EQ(stored, Result<ChunkManifest>(v2));
    } else if (c.recorded) {
      EXPECT_EQ(stored, Result<ChunkManifest>(by_seed(*c.recorded))) << "a kept copy leaves the record as it was";
    } else {
      EXPECT_FALSE(stored.has_value());
    }
  }
}

// This device's copy changed since the version last received: when the peer announces that
// very version, ours stays; when the peer changed it too, the version with the greater manifest keeps the name on both devices, the other
// stays beside it as a conflict copy, and the user is told.
TEST(Landing, ACopyChangedHereKeepsBothVersionsWhenThePeerChangedItToo) {
  Space probe;
  const auto announced = probe.version(content(2));
  std::optional<int> greater, smaller;  // local copies whose manifests sort either side of it
  for (int seed = 3; seed < 40 && !(greater && smaller); ++seed)
    (probe.version(content(seed)) > announced ? greater : smaller) = seed;
  ASSERT_TRUE(greater && smaller);
  struct Case {
    const char* name;
    int local;
    int announced;
    LandingOutcome outcome;
    bool ours_keeps_name;
    bool copy_made;
    std::string error;
  };
  const std::string peers_kept = opaque::kBothChangedOursKept;
  const std::vector<Case> cases = {
      {"the peer announces the version last received", *greater, 1, LandingOutcome::KeptOurs, true, false, ""},
      {"both changed, ours sorts first", *greater, 2, LandingOutcome::KeptOurs, true, false, peers_kept},
      {"both changed, the peer's sorts first", *smaller, 2, LandingOutcome::Replaced, false, true,
       "this device's copy and the peer's were both changed since they last matched; the peer's version keeps the "
       "name, and this device's is kept beside it as pic (conflict from " + crdt::board::current_author() + ").bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    const std::string path = "docs/pic.bin";
    const auto target = s.root / "docs" / "pic.bin";
    const auto copy = s.root / "docs" / ("pic (conflict from " + crdt::board::current_author() + ").bin");
    test::write_file(target, content(c.local));
    s.record(path, s.version(content(1)));
    const auto theirs = s.version(content(c.announced));
    EXPECT_EQ(s.land(s.context(path, theirs)), c.outcome);
    EXPECT_TRUE(test::read_file(target) == content(c.ours_keeps_name ? c.local : c.announced));
    EXPECT_EQ(stdfs::exists(copy), c.copy_made);
    if (c.copy_made) {
      EXPECT_TRUE(test::read_file(copy) == content(c.local));
    }
    // A version written here is recorded as shared; a version kept here is recorded only
    // once the peer announces that it holds it, so a failed landing there leaves the record
    // at the version both last held.
    EXPECT_EQ(opaque::read_chunk_manifest(s.root, path),
              Result<ChunkManifest>(c.ours_keeps_name ? s.version(content(1)) : theirs));
    const auto errors = s.events->payloads_of("sync-file-error");
    ASSERT_EQ(errors.size(), c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(errors[0]["error"].get<std::string>(), c.error);
    }
    EXPECT_FALSE(s.temp_files_left());
  }
}

// A peer announcing back a version this device offered holds it now: that version is
// recorded as the one both hold, and nothing here is written, whether this device's copy
// is still that version, changed since, or is gone.
TEST(Landing, AVersionThisDeviceOfferedAnnouncedBackIsRecordedAndWritesNothing) {
  struct Case {
    const char* name;
    std::optional<int> local;  // this device's copy by content seed, when there is one
    LandingOutcome outcome;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"the copy is still the version offered", 2, LandingOutcome::AlreadyHere, true},
      {"the copy changed again since", 3, LandingOutcome::KeptOurs, true},
      {"the copy was deleted since", std::nullopt, LandingOutcome::KeptOurs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    const std::string path = "pic.bin";
    const auto target = s.root / path;
    const auto shared = s.version(content(1)), offered = s.version(content(2));
    s.record(path, shared);
    opaque::note_offered(s.root, path, offered);
    if (c.local) test::write_file(target, content(*c.local));
    EXPECT_EQ(s.land(s.context(path, offered)), c.outcome);
    EXPECT_EQ(stdfs::exists(target), c.local.has_value());
    if (c.local) {
      EXPECT_TRUE(test::read_file(target) == content(*c.local));
    }
    EXPECT_EQ(opaque::read_chunk_manifest(s.root, path), Result<ChunkManifest>(c.recorded ? offered : shared));
    EXPECT_TRUE(s.events->payloads_of("sync-file-error").empty());
    EXPECT_TRUE(s.events->payloads_of("sync-file-created").empty());
    // The offer is answered: the same version announced again is a peer's version like any.
    EXPECT_FALSE(opaque::take_offered(s.root, path, offered));
  }
  // Offers are forgotten up to the one answered, and an answer for another space or path
  // answers nothing.
  Space s;
  const auto v1 = s.version(content(1)), v2 = s.version(content(2)), v3 = s.version(content(3));
  for (const auto* v : {&v1, &v2, &v3}) opaque::note_offered(s.root, "a.bin", *v);
  EXPECT_FALSE(opaque::take_offered(s.root, "b.bin", v2));
  EXPECT_FALSE(opaque::take_offered(s.root / "elsewhere", "a.bin", v2));
  EXPECT_TRUE(opaque::take_offered(s.root, "a.bin", v2));
  EXPECT_FALSE(opaque::take_offered(s.root, "a.bin", v1));
  EXPECT_TRUE(opaque::take_offered(s.root, "a.bin", v3));
}

TEST(Landing, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::string path;
    bool drop_piece = false;
    bool damage_piece = false;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"a path that leaves the space", "../outside.bin", false, false,
       "the peer sent a path that leaves the space: "},
      {"a path into the bookkeeping folder", ".tarv/x.bin", false, false,
       "the peer sent a path that leaves the space: "},
      {"a piece that is not in the store", "a.bin", true, false, "piece 2 of "},
      {"a piece whose bytes no longer match", "a.bin", false, true, "piece 2 of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Space s;
    log::Capture capture;
    const auto v = s.version(content(5));
    ASSERT_GE(v.size(), 3u);
    const auto blob = s.root / ".tarv" / "blobs" / hash::hex(v[1]);
    if (c.drop_piece) stdfs::remove(blob);
    if (c.damage_piece) test::write_file(blob, "not the piece");
    EXPECT_EQ(s.land(s.context(c.path, v)), LandingOutcome::Failed);
    EXPECT_FALSE(stdfs::exists(s.root / "a.bin"));
    EXPECT_FALSE(stdfs::exists(s.dir.path() / "outside.bin"));
    EXPECT_FALSE(s.temp_files_left());
    const auto errors = s.events->payloads_of("sync-file-error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string text = errors[0]["error"].get<std::string>();
    EXPECT_EQ(text.rfind(c.error_prefix, 0), 0u) << text;
    if (c.damage_piece) {
      EXPECT_EQ(text, "piece 2 of " + std::to_string(v.size()) + " is damaged");
    }
    EXPECT_EQ(capture.with_op("tier2_landing_failed").size(), 1u);
    EXPECT_EQ(s.anti_loop->outstanding((s.root / "a.bin").string()), 0u);
    if (c.damage_piece) {
      EXPECT_TRUE(stdfs::exists(blob)) << "the damaged object stays";
    }
  }
}

TEST(Landing, AnEmptyFileReceivedBeforeCanBeUpdatedAgain) {
  Space s;
  const std::string path = "empty.bin";
  // First an empty version arrives: created, with a zero-byte record.
  EXPECT_EQ(s.land(s.context(path, {})), LandingOutcome::Created);
  EXPECT_EQ(stdfs::file_size(s.root / path), 0u);
  auto record = opaque::read_chunk_manifest(s.root, path);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_TRUE(record->empty());
  // Then a version with content: the empty copy is the one last received, so it is replaced.
  const auto v = s.version(content(7, 5000));
  EXPECT_EQ(s.land(s.context(path, v)), LandingOutcome::Replaced);
  EXPECT_TRUE(test::read_file(s.root / path) == content(7, 5000));
}

// The writer waits for the disk in steady steps once it is tens of MiB ahead of it, and
// flushes behind itself in steps; a file long enough for both waits and several flushes
// still lands whole and byte for byte.
TEST(Landing, AFileLongEnoughToWaitForTheDiskLandsWhole) {
  Space s;
  const std::string big = content(11, 72u << 20);
  const auto v = s.version(big);
  EXPECT_EQ(s.land(s.context("big.bin", v)), LandingOutcome::Created);
  EXPECT_TRUE(test::read_file(s.root / "big.bin") == big);
  EXPECT_FALSE(s.temp_files_left());
}

// Sets one environment variable while alive; unset before and after.
struct ScopedEnv {
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (value) ::setenv(name, value->c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  const char* name_;
};

// A manifest may name one chunk any number of times: the file it asks for is bounded by
// the setting and by the space free where it lands, and refused before its first byte.
TEST(Landing, AManifestRepeatingOneChunkIsBoundedBeforeAByteIsWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> limit;  // TARV_MAX_PULLED_FILE_BYTES
    std::size_t chunk_bytes;
    std::size_t repeats;
    std::string refusal;  // empty: the file lands
  };
  const std::vector<Case> cases = {
      {"over the setting", "1048576", 64u << 10, 2000,
       "rep.bin would be at least 131072000 bytes, more than the 1048576 bytes a file from a peer may have "
       "(TARV_MAX_PULLED_FILE_BYTES)"},
      {"exactly the setting", "1048576", 64u << 10, 16, ""},
      {"over the default of 1 TiB", std::nullopt, 16u << 20, 65537,
       "rep.bin would be at least 1099528404992 bytes, more than the 1099511627776 bytes a file from a peer may "
       "have (TARV_MAX_PULLED_FILE_BYTES)"},
      {"over the space free on the disk", "1152921504606846976", 16u << 20, 262144, "bytes free where it lands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(kMaxPulledFileVariable, c.limit);
    Space s;
    const auto free = free_bytes(s.root);
    ASSERT_TRUE(free);
    if (c.chunk_bytes * c.repeats <= *free && c.refusal.find("free") != std::string::npos)
      GTEST_SKIP() << "the test folder's file system has more than 4 TiB free";
    log::Capture capture;
    const Bytes chunk = bytes_of(content(3, c.chunk_bytes));
    const Hash hash = hash::blake3(chunk);
    ASSERT_TRUE(s.rt.block_on(s.folder->write(hash::hex(hash), chunk)));
    const LandingOutcome outcome = s.land(s.context("rep.bin", ChunkManifest(c.repeats, hash)));
    EXPECT_FALSE(s.temp_files_left());
    if (c.refusal.empty()) {
      EXPECT_EQ(outcome, LandingOutcome::Created);
      EXPECT_EQ(stdfs::file_size(s.root / "rep.bin"), c.chunk_bytes * c.repeats);
      continue;
    }
    EXPECT_EQ(outcome, LandingOutcome::Failed);
    EXPECT_FALSE(stdfs::exists(s.root / "rep.bin"));
    const auto errors = s.events->payloads_of("sync-file-error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string text = errors[0]["error"].get<std::string>();
    EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    EXPECT_EQ(text.rfind("rep.bin would be at least ", 0), 0u) << text;
    ASSERT_EQ(capture.with_op("tier2_landing_failed").size(), 1u);
  }
}

}  // namespace
}  // namespace tarv::sync::tier2
