#include "sync/tier2/opaque.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "paths/path_guard.h"
#include "platform/async/runtime.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"
#include "workspace/manifest.h"

namespace tarv::sync::tier2 {

std::string_view outcome_name(LandingOutcome outcome) {
  switch (outcome) {
    case LandingOutcome::Created: return "Created";
    case LandingOutcome::Replaced: return "Replaced";
    case LandingOutcome::AlreadyHere: return "AlreadyHere";
    case LandingOutcome::KeptOurs: return "KeptOurs";
    case LandingOutcome::Failed: return "Failed";
  }
  return "Failed";
}

namespace opaque {
namespace {

namespace stdfs = std::filesystem;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The temporary file being assembled; removed unless released.
struct TempFile {
  stdfs::path path;
  int fd = -1;
  std::uint64_t written = 0;  // bytes appended so far, by one job at a time
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Status write_all_fd(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    at += static_cast<std::size_t>(n);
  }
  return {};
}

// Steps 3 to 5 of a write: create, fill from the store piece by piece, flush. Fails with
// the step's text; the caller's TempFile removes the file.
asio::awaitable<Status> assemble(const LandingContext& ctx, std::shared_ptr<TempFile> temp) {
  auto open = async::run_blocking([temp]() -> Status {
    temp->fd = ::open(temp->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (temp->fd < 0) return fail("could not create " + temp->path.string() + ": " + os_error(errno));
    return {};
  });
  if (auto opened = co_await std::move(open); !opened) co_return opened;
  const std::size_t n = ctx.manifest.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string piece = "piece " + std::to_string(i + 1) + " of " + std::to_string(n);
    auto read = ctx.store.read(ctx.manifest[i]);
    auto bytes = co_await std::move(read);
    if (!bytes) co_return fail(piece + " is not here (" + bytes.error() + ")");
    // Checked and appended in one job on the blocking pool, off the runtime's threads.
    auto write = async::run_blocking([temp, b = std::move(*bytes), expected = ctx.manifest[i], piece]() -> Status {
      if (hash::blake3(b) != expected) return fail(piece + " is damaged");
      if (auto w = write_all_fd(temp->fd, b); !w) return w;
      // The disk starts on these bytes now, while later pieces are being checked, so the
      // flush at the end waits for little more than the last of them.
      if (!b.empty())
        ::sync_file_range(temp->fd, static_cast<off_t>(temp->written), static_cast<off_t>(b.size()),
                          SYNC_FILE_RANGE_WRITE);
      temp->written += b.size();
      return {};
    });
    if (auto w = co_await std::move(write); !w) co_return w;
  }
  auto sync = async::run_blocking([temp]() -> Status {
    if (::fsync(temp->fd) != 0) return fail("could not flush " + temp->path.string() + ": " + os_error(errno));
    const int fd = std::exchange(temp->fd, -1);
    if (::close(fd) != 0) return fail("could not close " + temp->path.string() + ": " + os_error(errno));
    return {};
  });
  co_return co_await std::move(sync);
}

}  // namespace

Result<stdfs::path> chunk_manifest_path(const stdfs::path& space_root, std::string_view relative_path) {
  if (auto refusal = path_guard::classify(relative_path))
    return fail("rejected peer path " + std::string(relative_path) + ": " + std::string(display_text(*refusal)));
  return states_dir(space_root) / (std::string(relative_path) + ".manifest");
}

Result<ChunkManifest> read_chunk_manifest(const stdfs::path& space_root, std::string_view relative_path) {
  auto path = chunk_manifest_path(space_root, relative_path);
  if (!path) return fail(path.error());
  auto bytes = fs::read_whole_file(*path);
  if (!bytes) return fail("could not read " + path->string() + ": " + bytes.error().message());
  if (bytes->size() % 32 != 0)
    return fail("the manifest of " + std::string(relative_path) + " is " + std::to_string(bytes->size()) +
                " bytes, not a whole number of 32-byte hashes");
  ChunkManifest out(bytes->size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), bytes->data() + 32 * i, 32);
  return out;
}

void store_chunk_manifest(const LandingContext& ctx) {
  auto stored = [&]() -> Status {
    auto path = chunk_manifest_path(ctx.space_root, ctx.relative_path);
    if (!path) return fail(path.error());
    std::error_code ec;
    stdfs::create_directories(path->parent_path(), ec);
    if (ec) return fail("could not create " + path->parent_path().string() + ": " + ec.message());
    const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("could not write " + path->string() + ": " + os_error(errno));
    Bytes bytes;
    bytes.reserve(ctx.manifest.size() * 32);
    for (const auto& h : ctx.manifest) bytes.insert(bytes.end(), h.begin(), h.end());
    auto w = write_all_fd(fd, bytes);
    ::close(fd);
    if (!w) return fail("could not write " + path->string() + ": " + w.error());
    return {};
  }();
  if (!stored)
    log::warn("[Tier 2] " + ctx.relative_path +
                  " is here, but which version it is could not be recorded, so its next update will be kept back as "
                  "a conflict: " + stored.error(),
              {{"op", "tier2_manifest_not_stored"}, {"path", ctx.relative_path}});
}

std::optional<FileStamp> modified_time(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void emit_landing_error(const LandingContext& ctx, const std::string& text) {
  if (ctx.events) emit_sync_file_error(*ctx.events, ctx.space_id, ctx.relative_path, "write", text);
}

void report_landing_failed(const LandingContext& ctx, const std::string& message) {
  log::error("[Tier 2] a peer's file could not be put in place: " + message,
             {{"op", "tier2_landing_failed"}, {"path", ctx.relative_path}});
  emit_landing_error(ctx, message);
}

void report_kept_ours(const LandingContext& ctx, const std::string& reason) {
  log::warn("[Tier 2] " + reason, {{"op", "tier2_kept_ours"}, {"path", ctx.relative_path}});
  emit_landing_error(ctx, reason);
}

asio::awaitable<LandingOutcome> land_opaque_file(LandingContext ctx) {
  auto failed = [&](const std::string& message) {
    report_landing_failed(ctx, message);
    return LandingOutcome::Failed;
  };
  auto kept = [&](const std::string& reason) {
    report_kept_ours(ctx, reason);
    return LandingOutcome::KeptOurs;
  };

  // 1. The target, through the relative-path guard.
  auto checked = path_guard::join_checked(ctx.space_root, ctx.relative_path);
  if (!checked)
    co_return failed("the peer sent a path that leaves the space: " + std::string(display_text(checked.error())));
  const stdfs::path target = *checked;

  // 2-4. The version last received, and this device's copy.
  const auto stored = read_chunk_manifest(ctx.space_root, ctx.relative_path);
  const auto before = modified_time(target);

  // 5. Compare this device's copy.
  if (before) {
    Result<ChunkManifest> ours = fail("not chunked");
    try {
      auto chunking = async::run_blocking([target] { return storage::chunk_file(target); });
      ours = co_await std::move(chunking);
    } catch (const std::exception& e) {
      ours = fail(std::string("the blocking task did not complete: ") + e.what());
    }
    if (!ours) co_return failed("could not read this device's copy to compare it: " + ours.error());
    if (*ours == ctx.manifest) {
      store_chunk_manifest(ctx);
      co_return LandingOutcome::AlreadyHere;
    }
    if (!stored) co_return kept(kNoRecord);
    if (*stored != *ours) co_return kept(kChangedAfterReceipt);
  }

  // 6.1 The parent folders, made beneath the root without following links.
  auto joined = path_guard::join_for_write(ctx.space_root, ctx.relative_path, true);
  if (!joined) co_return failed("could not create its folder: " + joined.error());
  // 6.2 The temporary path beside the target.
  auto temp_path = fs::atomic_temp_path(target);
  if (!temp_path) co_return failed(temp_path.error());
  auto temp = std::make_shared<TempFile>();
  temp->path = *temp_path;

  // 6.3-6.6 Assemble; any failure removes the temporary file.
  Status assembled;
  try {
    auto op = assemble(ctx, temp);
    assembled = co_await std::move(op);
  } catch (const std::exception& e) {
    assembled = fail(std::string("the write was abandoned: ") + e.what());
  }
  if (!assembled) {
    temp.reset();
    co_return failed(assembled.error());
  }

  // 6.7 This device's copy must not have changed meanwhile.
  const auto after = modified_time(target);
  if (before != after) {
    temp.reset();
    co_return kept(kChangedWhileArriving);
  }

  // 6.8-6.9 Replace, with a credit for the write the watcher will see.
  const bool existed = before.has_value();
  const std::string credit_path = target.string();
  ctx.anti_loop->issue_credit(credit_path);
  Status replaced;
  try {
    auto op = async::run_blocking([from = temp->path, target] { return fs::atomic_replace(from, target); });
    replaced = co_await std::move(op);
  } catch (const std::exception& e) {
    replaced = fail(std::string("the write was abandoned: ") + e.what());
  }
  if (!replaced) {
    std::error_code ec;
    const bool exists_now = stdfs::exists(stdfs::symlink_status(target, ec));
    if (exists_now == existed) ctx.anti_loop->withdraw_credit(credit_path);
    temp.reset();
    co_return failed(replaced.error());
  }
  temp->keep = true;  // renamed into place

  // 6.10 Record the version and forget an old deletion of the path.
  store_chunk_manifest(ctx);
  manager::local_changes::clear_deletion_record(ctx.space_root, ctx.space_id, ctx.relative_path);
  if (existed) co_return LandingOutcome::Replaced;
  const auto slash = ctx.relative_path.find_last_of('/');
  const std::string filename = slash == std::string::npos ? ctx.relative_path : ctx.relative_path.substr(slash + 1);
  if (ctx.events) emit_sync_file_created(*ctx.events, ctx.space_id, ctx.relative_path, filename.empty() ? ctx.relative_path : filename);
  co_return LandingOutcome::Created;
}

}  // namespace opaque
}  // namespace tarv::sync::tier2
