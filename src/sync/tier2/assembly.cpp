#include "sync/tier2/opaque.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "crdt/board_format.h"
#include "paths/conflict_copy.h"
#include "paths/path_guard.h"
#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/fs/atomic.h"
#include "platform/fs/write.h"
#include "platform/hash/hash.h"
#include "platform/util/os_error.h"
#include "sync/tier2/size_bound.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"

namespace tarv::sync::tier2 {

namespace opaque {
namespace {

namespace stdfs = std::filesystem;

// The temporary file being assembled; removed unless released.
struct TempFile {
  stdfs::path path;
  int fd = -1;
  std::uint64_t written = 0;  // bytes appended so far, by one job at a time
  std::uint64_t settled = 0;  // the first bytes known to be on the disk
  std::uint64_t flush_from = 0;  // what the last background flush covered
  // A background flush of what was appended so far; at most one runs at a time.
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool flushing = false;
  int flush_error = 0;  // the first error a background flush met
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

// Keeps `target` under the first free conflict copy's name beside it, labelled with this
// device's name as the copies of text files are: a second link to it, so that the copy
// appears as a new file and the target's replacement leaves it as it is. Blocking.
Result<stdfs::path> set_aside(const stdfs::path& target) {
  const std::string name = target.filename().string();
  const std::string label = crdt::board::current_author();
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    const stdfs::path copy = target.parent_path() / paths::conflict_copy_name(name, label, n);
    if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, copy.c_str(), 0) == 0) return copy;
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail("no free name for a copy of " + name);
}

Status write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  if (const int err = fs::write_fully(fd, bytes); err != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace

struct Piece {
  std::size_t index = 0;
  std::optional<Bytes> verified;
};

struct Assembly::State {
  State(LandingContext c, stdfs::path t) : ctx(std::move(c)), target(std::move(t)) {}
  LandingContext ctx;
  std::filesystem::path target;
  std::shared_ptr<TempFile> temp;
  std::shared_ptr<BufferPool> buffers;     // where written pieces' bytes go, if anywhere
  std::vector<stdfs::path> made_folders;  // deepest first
  std::optional<SizeBound> bound;          // set before the writer starts
  bool placed = false;
  std::atomic<std::uint64_t> held{0};  // bytes of handed-over pieces not yet written
  std::atomic<bool> no_more{false};    // the caller said no more pieces come
  std::atomic<bool> stopped{false};    // the writer failed while pieces could still come
  std::mutex mu;
  std::optional<async::UnboundedSender<Piece>> feed;
  std::optional<async::OneShotReceiver<Status>> done;
};

namespace {

// How far the disk may fall behind the appended bytes. Each piece is started on its way to
// the disk as it is written; once the bytes not yet known to be there reach twice this, the
// writer waits until all but the last kWritebackLag are. So the flush at the end finds at
// most that much left, however much slower than the peer the disk is. Waiting in steps much
// smaller than this leaves the disk short of work between them.
constexpr std::uint64_t kWritebackLag = 32u << 20;

// The bytes appended between two background flushes. Writing a page to the disk is not
// the end of it: a flush must still have the device make it durable, and that costs about
// as much as the writing did (on a virtual disk, the host writes out its cache then). Done
// in steps while the pieces arrive, it overlaps the pull, and the flush before the file is
// put in place finds little left: at most one step, which the file waits for after its
// last byte (for a 256 MiB file, 64 MiB steps left it 45-60 ms, 32 MiB steps 20-40 ms).
// Each flush also costs the device a cache flush of its own, whatever it covers: with
// 16 MiB steps and 8 MiB waits a gibibyte took a fifth longer to be durable here; with
// these it takes as long as with 64 MiB steps.
constexpr std::uint64_t kFlushStep = 32u << 20;

std::string flush_failure(const TempFile& temp, int err) {
  return "could not flush " + temp.path.string() + ": " + os_error_text(err);
}

// Starts a background flush of what was appended when enough has been since the last
// one and none runs. Its error is kept for the writer.
void maybe_flush(const std::shared_ptr<TempFile>& temp, asio::thread_pool& pool) {
  if (temp->written - temp->flush_from < kFlushStep) return;
  {
    std::lock_guard lock(temp->flush_mu);
    if (temp->flushing) return;
    temp->flushing = true;
  }
  temp->flush_from = temp->written;
  asio::post(pool, [temp] {
    int rc;
    do rc = ::fdatasync(temp->fd);
    while (rc != 0 && errno == EINTR);
    const int err = rc == 0 ? 0 : errno;
    std::lock_guard lock(temp->flush_mu);
    if (err != 0 && temp->flush_error == 0) temp->flush_error = err;
    temp->flushing = false;
    temp->flush_cv.notify_all();
  });
}

// Waits for the background flush, if one runs; its error, if it met one. Blocks.
int background_flush_done(TempFile& temp) {
  std::unique_lock lock(temp.flush_mu);
  temp.flush_cv.wait(lock, [&] { return !temp.flushing; });
  return temp.flush_error;
}

// Appends one piece and starts the disk on it, waiting for the disk in steady steps (see
// kWritebackLag), and flushing in steps behind it (see kFlushStep). Runs on the blocking
// pool; `pool` takes the background flushes.
Status append_piece(const std::shared_ptr<TempFile>& file, std::span<const std::uint8_t> bytes,
                    asio::thread_pool& pool) {
  TempFile& temp = *file;
  {
    std::lock_guard lock(temp.flush_mu);
    if (temp.flush_error != 0) return fail(flush_failure(temp, temp.flush_error));
  }
  if (auto w = write_all_fd(temp.fd, bytes); !w) return w;
  if (!bytes.empty())
    ::sync_file_range(temp.fd, static_cast<off_t>(temp.written), static_cast<off_t>(bytes.size()),
                      SYNC_FILE_RANGE_WRITE);
  temp.written += bytes.size();
  if (temp.written - temp.settled >= 2 * kWritebackLag) {
    const std::uint64_t upto = temp.written - kWritebackLag;
    // A write error found by this wait is reported here: the flush at the end would not
    // see it again.
    if (::sync_file_range(temp.fd, static_cast<off_t>(temp.settled), static_cast<off_t>(upto - temp.settled),
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
      return fail("could not write " + temp.path.string() + ": " + os_error_text(errno));
    temp.settled = upto;
  }
  maybe_flush(file, pool);
  return {};
}

// Appends the pieces in manifest order as they become available. A piece whose chunk an
// earlier available piece already brought into the store is ready without being told: a
// manifest may name one chunk two million times, and is told of it once.
asio::awaitable<Status> append_pieces(std::shared_ptr<Assembly::State> s, async::UnboundedReceiver<Piece>& feed,
                                      asio::thread_pool& pool) {
  const ChunkManifest& manifest = s->ctx.manifest;
  const std::size_t n = manifest.size();
  std::map<std::size_t, Bytes> held;  // handed-over bytes, at most kHeldLimit of them
  std::vector<bool> ready(n, false);
  std::set<Hash> stored;  // the chunks of the pieces told available
  auto temp = s->temp;
  for (std::size_t next = 0; next < n;) {
    if (!ready[next] && stored.contains(manifest[next])) ready[next] = true;
    if (!ready[next]) {
      auto recv = feed.recv();
      auto piece = co_await std::move(recv);
      if (!piece) co_return fail("not every piece arrived");
      if (piece->index < n && !ready[piece->index]) {
        ready[piece->index] = true;
        stored.insert(manifest[piece->index]);
        if (piece->verified) held.emplace(piece->index, std::move(*piece->verified));
      } else if (piece->verified) {
        s->held -= piece->verified->size();
      }
      continue;
    }
    const std::string label = "piece " + std::to_string(next + 1) + " of " + std::to_string(n);
    if (auto handed = held.find(next); handed != held.end()) {
      // Checked against its hash as it arrived.
      Bytes bytes = std::move(handed->second);
      held.erase(handed);
      const std::size_t size = bytes.size();
      if (auto admitted = s->bound->admit(next, size, s->ctx.relative_path); !admitted) {
        s->held -= size;
        co_return admitted;
      }
      auto write = async::run_blocking(pool, [temp, &pool, buffers = s->buffers, b = std::move(bytes)]() mutable {
        auto w = append_piece(temp, b, pool);
        if (buffers) buffers->give(std::move(b));
        return w;
      });
      auto w = co_await std::move(write);
      s->held -= size;
      if (!w) co_return w;
    } else {
      auto read = s->ctx.store.read(s->ctx.manifest[next]);
      auto bytes = co_await std::move(read);
      if (!bytes) co_return fail(label + " is not here (" + bytes.error() + ")");
      if (auto admitted = s->bound->admit(next, bytes->size(), s->ctx.relative_path); !admitted) co_return admitted;
      auto write = async::run_blocking(pool, [temp, &pool, b = std::move(*bytes), expected = s->ctx.manifest[next],
                                               label]() -> Status {
        if (hash::blake3(b) != expected) return fail(label + " is damaged");
        return append_piece(temp, b, pool);
      });
      if (auto w = co_await std::move(write); !w) co_return w;
    }
    ++next;
  }
  co_return Status{};
}

// Writes the pieces in manifest order as they become available, then flushes and closes.
asio::awaitable<Status> write_pieces(std::shared_ptr<Assembly::State> s, async::UnboundedReceiver<Piece> feed) {
  auto temp = s->temp;
  asio::thread_pool& pool = async::default_blocking_pool();
  auto appending = append_pieces(s, feed, pool);
  if (Status appended = co_await std::move(appending); !appended) {
    // The file goes once the writer lets it go: not while a flush still holds it.
    auto settling = async::run_blocking(pool, [temp] { background_flush_done(*temp); });
    co_await std::move(settling);
    co_return appended;
  }
  auto sync = async::run_blocking(pool, [temp]() -> Status {
    if (const int err = background_flush_done(*temp); err != 0) return fail(flush_failure(*temp, err));
    if (::fsync(temp->fd) != 0) return fail("could not flush " + temp->path.string() + ": " + os_error_text(errno));
    const int fd = std::exchange(temp->fd, -1);
    if (::close(fd) != 0) return fail("could not close " + temp->path.string() + ": " + os_error_text(errno));
    return {};
  });
  co_return co_await std::move(sync);
}

asio::awaitable<void> run_writer(std::shared_ptr<Assembly::State> s, async::UnboundedReceiver<Piece> feed,
                                 async::OneShotSender<Status> done) {
  Status result;
  try {
    auto op = write_pieces(s, std::move(feed));
    result = co_await std::move(op);
  } catch (const std::exception& e) {
    result = fail(std::string("the write was abandoned: ") + e.what());
  }
  if (!result && !s->no_more.load()) s->stopped.store(true);
  done.send(std::move(result));
}

// The target's ancestors beneath the root that do not exist yet, deepest first.
std::vector<stdfs::path> missing_folders(const stdfs::path& root, const stdfs::path& target) {
  std::vector<stdfs::path> out;
  const auto top = root.lexically_normal();
  for (auto p = target.parent_path(); !p.empty() && p.lexically_normal() != top && p != p.parent_path();
       p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    out.push_back(p);
  }
  return out;
}

}  // namespace

asio::awaitable<std::shared_ptr<Assembly>> Assembly::start(LandingContext ctx, stdfs::path target,
                                                           std::shared_ptr<BufferPool> buffers) {
  auto s = std::make_shared<State>(std::move(ctx), std::move(target));
  s->buffers = std::move(buffers);
  auto [tx, rx] = async::unbounded<Piece>();
  auto [done_tx, done_rx] = async::oneshot<Status>();
  s->done.emplace(std::move(done_rx));
  std::shared_ptr<Assembly> assembly(new Assembly(s));
  auto failed = [&](std::string text) {
    done_tx.send(fail(std::move(text)));
    return assembly;
  };

  // 6.1 The parent folders, made beneath the root without following links.
  s->made_folders = missing_folders(s->ctx.space_root, s->target);
  auto joined = paths::path_guard::join_for_write(s->ctx.space_root, s->ctx.relative_path, true);
  if (!joined) co_return failed("could not create its folder: " + joined.error().text());
  s->bound.emplace(s->ctx.manifest, max_pulled_file_bytes(), free_bytes(s->target.parent_path()));
  // 6.2 The temporary path beside the target.
  auto temp_path = fs::atomic_temp_path(s->target);
  if (!temp_path) co_return failed(temp_path.error());
  s->temp = std::make_shared<TempFile>();
  s->temp->path = *temp_path;
  // 6.3 The temporary file.
  Status opened;
  try {
    auto open = async::run_blocking([temp = s->temp]() -> Status {
      temp->fd = ::open(temp->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (temp->fd < 0) return fail("could not create " + temp->path.string() + ": " + os_error_text(errno));
      return {};
    });
    opened = co_await std::move(open);
  } catch (const std::exception& e) {
    opened = fail(std::string("the write was abandoned: ") + e.what());
  }
  if (!opened) co_return failed(opened.error());
  s->feed.emplace(std::move(tx));
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_writer(s, std::move(rx), std::move(done_tx)), asio::detached);
  co_return assembly;
}

Assembly::~Assembly() {
  no_more();
  if (s_->placed) return;
  // The file goes now. The writer's task, or a background flush, may still hold it open a
  // moment after written() has answered; the last of them only closes it.
  if (s_->temp) {
    if (!s_->temp->path.empty()) ::unlink(s_->temp->path.c_str());
    s_->temp->keep = true;
  }
  s_->temp.reset();
  for (const auto& folder : s_->made_folders) ::rmdir(folder.c_str());  // only when empty
}

bool Assembly::take_allowance(std::size_t size) {
  std::uint64_t now = s_->held.load();
  do {
    if (now + size > kHeldLimit) return false;
  } while (!s_->held.compare_exchange_weak(now, now + size));
  return true;
}

void Assembly::available(std::size_t index, std::optional<Bytes> verified) {
  std::lock_guard lock(s_->mu);
  if (s_->feed && s_->feed->send(Piece{index, std::move(verified)})) return;
  // No writer takes it: give the allowance back.
  if (verified) s_->held -= verified->size();
}

void Assembly::no_more() {
  std::lock_guard lock(s_->mu);
  s_->no_more.store(true);
  s_->feed.reset();
}

bool Assembly::stopped() const { return s_->stopped.load(); }

asio::awaitable<Status> Assembly::written() {
  no_more();
  std::optional<Status> result;
  if (s_->done) {
    auto recv = s_->done->recv();
    result = co_await std::move(recv);
    s_->done.reset();
  }
  co_return result.value_or(fail("the write was abandoned"));
}

asio::awaitable<LandingOutcome> Assembly::put_in_place(const LandingCheck& check) {
  const LandingContext& ctx = s_->ctx;
  const stdfs::path& target = s_->target;
  auto failed = [&](const std::string& message) {
    report_landing_failed(ctx, message);
    return LandingOutcome::Failed;
  };

  // 6.7 This device's copy must not have changed since before anything was written.
  const auto after = modified_time(target);
  if (check.before != after) {
    s_->temp.reset();
    report_kept_ours(ctx, kChangedWhileArriving);
    co_return LandingOutcome::KeptOurs;
  }

  // This device's version, kept beside the file under a conflict copy's name; with no
  // credit, so that the watcher takes the copy for a new file and offers it to the peers.
  std::optional<stdfs::path> kept_copy;
  if (check.set_aside_ours) {
    auto moving = async::run_blocking([target] { return set_aside(target); });
    auto moved = co_await std::move(moving);
    if (!moved) {
      s_->temp.reset();
      co_return failed("could not keep this device's copy before writing the peer's: " + moved.error());
    }
    kept_copy = std::move(*moved);
  }

  // 6.8-6.9 Replace, with a credit for the write the watcher will see.
  const bool existed = check.before.has_value() && !kept_copy;
  const std::string credit_path = target.string();
  ctx.anti_loop->issue_credit(credit_path);
  Status replaced;
  try {
    auto op = async::run_blocking([from = s_->temp->path, target] { return fs::atomic_replace(from, target); });
    replaced = co_await std::move(op);
  } catch (const std::exception& e) {
    replaced = fail(std::string("the write was abandoned: ") + e.what());
  }
  if (!replaced) {
    std::error_code ec;
    const bool exists_now = stdfs::exists(stdfs::symlink_status(target, ec));
    if (exists_now == existed) ctx.anti_loop->withdraw_credit(credit_path);
    s_->temp.reset();
    co_return failed(replaced.error());
  }
  s_->temp->keep = true;  // renamed into place
  s_->placed = true;

  // 6.10 Record the version and forget an old deletion of the path.
  store_chunk_manifest(ctx);
  auto cleared = watcher::local_changes::clear_deletion_record_async(ctx.space_root, ctx.space_id, ctx.relative_path);
  co_await std::move(cleared);
  if (kept_copy) {
    report_both_kept(ctx, "this device's copy and the peer's were both changed since they last matched; the peer's "
                          "version keeps the name, and this device's is kept beside it as " +
                              kept_copy->filename().string());
    co_return LandingOutcome::Replaced;
  }
  if (existed) co_return LandingOutcome::Replaced;
  const auto slash = ctx.relative_path.find_last_of('/');
  const std::string filename = slash == std::string::npos ? ctx.relative_path : ctx.relative_path.substr(slash + 1);
  if (ctx.events)
    watcher::emit_sync_file_created(*ctx.events, ctx.space_id, ctx.relative_path, filename.empty() ? ctx.relative_path : filename);
  co_return LandingOutcome::Created;
}

}  // namespace opaque
}  // namespace tarv::sync::tier2
