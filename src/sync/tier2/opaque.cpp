/*
 * Decides what becomes of a version a peer announces, and lands it when it may take the file's
 * name. land_opaque_file first runs check_landing, which leaves the files alone. If that settles
 * the outcome, end_at_check logs and records it; otherwise an Assembly writes the chunks to a
 * temporary file and puts it in place. The checks rest on two memories: the stored manifest on
 * disk, and an in-process table of offers under one lock, from which a matching announcement
 * removes its entry.
 */
#include "sync/tier2/opaque.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "paths/path_guard.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "watcher/sync_events.h"
#include "workspace/chunk_manifest.h"

namespace tarv::sync::tier2 {

std::string_view outcome_name(LandingOutcome outcome) {
  switch (outcome) {
    case LandingOutcome::Created: return "Created";
    case LandingOutcome::Replaced: return "Replaced";
    case LandingOutcome::AlreadyHere: return "AlreadyHere";
    case LandingOutcome::KeptOurs: return "KeptOurs";
    case LandingOutcome::Failed: return "Failed";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // point out an enumerator without a case.
  return "Failed";
}

namespace opaque {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

Result<ChunkManifest> read_chunk_manifest(const stdfs::path& space_root, std::string_view relative_path) {
  return workspace::chunk_manifest::read(space_root, relative_path);
}

void store_chunk_manifest(const LandingContext& ctx) {
  if (Status stored = workspace::chunk_manifest::write(ctx.space_root, ctx.relative_path, ctx.manifest); !stored)
    log::warn("[Tier 2] " + ctx.relative_path +
                  " is here, but which version it is could not be recorded, so its next update will be kept back as "
                  "a conflict: " + stored.error(),
              {{"op", "tier2_manifest_not_stored"}, {"path", ctx.relative_path}});
}

namespace {

// Offers awaiting their answer, by space root and path. Bounded: a path keeps its last few
// offers, and a full table starts again empty (an offer forgotten is offered again at the
// next handshake, as after a restart).
struct Offers {
  static constexpr std::size_t kPerPath = 16;
  static constexpr std::size_t kPaths = 4096;
  std::mutex mu;
  std::map<std::string, std::deque<ChunkManifest>> by_path;
};

Offers& offers() {
  static Offers o;
  return o;
}

// The newline keeps root and path apart: joined directly, "/a" with "bc" and "/ab" with "c" would
// give the same key. The root is not made absolute and a trailing slash stays, so noting and
// taking an offer must spell the root the same way.
std::string offer_key(const stdfs::path& root, std::string_view relative_path) {
  return root.lexically_normal().string() + '\n' + std::string(relative_path);
}

}  // namespace

void note_offered(const stdfs::path& space_root, std::string_view relative_path, const ChunkManifest& version) {
  Offers& o = offers();
  std::lock_guard lock(o.mu);
  // Done before the insertion, so the table never grows past kPaths entries.
  if (o.by_path.size() >= Offers::kPaths) o.by_path.clear();
  auto& list = o.by_path[offer_key(space_root, relative_path)];
  list.push_back(version);
  // The 17th offer of a path pushes out its oldest. A repeated version is listed again, not
  // merged.
  if (list.size() > Offers::kPerPath) list.pop_front();
}

bool is_offered(const stdfs::path& space_root, std::string_view relative_path, const ChunkManifest& version) {
  Offers& o = offers();
  std::lock_guard lock(o.mu);
  auto it = o.by_path.find(offer_key(space_root, relative_path));
  return it != o.by_path.end() && std::find(it->second.begin(), it->second.end(), version) != it->second.end();
}

bool take_offered(const stdfs::path& space_root, std::string_view relative_path, const ChunkManifest& version) {
  Offers& o = offers();
  std::lock_guard lock(o.mu);
  auto it = o.by_path.find(offer_key(space_root, relative_path));
  if (it == o.by_path.end()) return false;
  auto& list = it->second;
  // Searches from the newest end, so the latest offer of the version counts. With offers [A, B, A,
  // C] and version A, it stops at the second A; base() points just past it, so the erase removes
  // A, B, A and leaves [C].
  auto found = std::find(list.rbegin(), list.rend(), version);
  if (found == list.rend()) return false;
  list.erase(list.begin(), found.base());
  // An emptied path is removed so that it no longer counts towards kPaths.
  if (list.empty()) o.by_path.erase(it);
  return true;
}

std::optional<FileStamp> modified_time(const stdfs::path& path) {
  struct stat st {};
  // stat follows links, so for a link the stamp is that of the file it points to.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

void emit_landing_error(const LandingContext& ctx, const std::string& text) {
  if (ctx.events) watcher::emit_sync_file_error(*ctx.events, ctx.space_id, ctx.relative_path, "write", text);
}

void report_landing_failed(const LandingContext& ctx, const std::string& message) {
  log::error("[Tier 2] a peer's file could not be put in place: " + message,
             {{"op", "tier2_landing_failed"}, {"path", ctx.relative_path}});
  emit_landing_error(ctx, message);
}

void report_both_kept(const LandingContext& ctx, const std::string& sentence) {
  log::warn("[Tier 2] " + sentence, {{"op", "tier2_conflict_copy"}, {"path", ctx.relative_path}});
  emit_landing_error(ctx, sentence);
}

void report_kept_ours(const LandingContext& ctx, const std::string& reason) {
  log::warn("[Tier 2] " + reason, {{"op", "tier2_kept_ours"}, {"path", ctx.relative_path}});
  emit_landing_error(ctx, reason);
}

// Takes the context by value, so it stays alive in the coroutine while the chunking is awaited. A
// result with `ends` empty means the landing goes on to write.
asio::awaitable<LandingCheck> check_landing(LandingContext ctx) {
  LandingCheck check;
  auto ends = [&](LandingOutcome outcome, std::string text) {
    check.ends = outcome;
    check.text = std::move(text);
    return check;
  };
  // 1. The target, through the relative-path guard.
  auto checked = paths::path_guard::join_checked(ctx.space_root, ctx.relative_path);
  if (!checked)
    co_return ends(LandingOutcome::Failed,
                   "the peer sent a path that leaves the space: " + std::string(paths::display_text(checked.error())));
  check.target = *checked;

  // 2-4. The version last received, and this device's copy.
  const auto stored = read_chunk_manifest(ctx.space_root, ctx.relative_path);
  check.before = modified_time(check.target);

  // A version this device offered, gone here since: the peer's copy of it is no reason to
  // bring the file back.
  if (!check.before && take_offered(ctx.space_root, ctx.relative_path, ctx.manifest)) {
    check.offer_confirmed = true;
    co_return ends(LandingOutcome::KeptOurs, "");
  }

  // 5. Compare this device's copy.
  if (check.before) {
    // A placeholder error, replaced by either the chunking's result or the text of what it threw.
    Result<ChunkManifest> ours = fail("not chunked");
    try {
      // Chunking reads the whole file, so it runs on the blocking pool and not on the coroutine's
      // executor.
      auto chunking = async::run_blocking([target = check.target] { return storage::chunk_file(target); });
      ours = co_await std::move(chunking);
    } catch (const std::exception& e) {
      ours = fail(std::string("the blocking task did not complete: ") + e.what());
    }
    if (!ours) co_return ends(LandingOutcome::Failed, "could not read this device's copy to compare it: " + ours.error());
    // Taken before the equality test, so an announcement that matches the present copy also clears
    // its offer; AlreadyHere then records the version.
    const bool offered = take_offered(ctx.space_root, ctx.relative_path, ctx.manifest);
    if (*ours == ctx.manifest) co_return ends(LandingOutcome::AlreadyHere, "");
    // The peer now holds a version this device offered; ours changed since and goes to it
    // in its turn.
    if (offered) {
      check.offer_confirmed = true;
      co_return ends(LandingOutcome::KeptOurs, "");
    }
    // Without a record, a copy edited here cannot be told from one merely out of date, so it is
    // kept.
    if (!stored) co_return ends(LandingOutcome::KeptOurs, kNoRecord);
    // When the two are equal, this copy is unchanged since it was last recorded, and the checks
    // fall through to let the announced version replace it.
    if (*stored != *ours) {
      // The peer still holds what this device last received: it takes ours in its turn.
      // Ours is recorded only when the peer announces that it has it.
      if (ctx.manifest == *stored) co_return ends(LandingOutcome::KeptOurs, "");
      // Both changed: the same version keeps the name on both devices.
      if (ctx.manifest < *ours) co_return ends(LandingOutcome::KeptOurs, kBothChangedOursKept);
      // Only a greater announced manifest gets here, as equal ones ended above. The peer makes the
      // same comparison from its side, so both devices give the name to the same version without
      // asking each other.
      check.set_aside_ours = true;
    }
  }
  co_return check;
}

LandingOutcome end_at_check(const LandingContext& ctx, const LandingCheck& check) {
  // Meant for a check whose `ends` is set; an empty one is reported as a failure.
  const LandingOutcome outcome = check.ends.value_or(LandingOutcome::Failed);
  switch (outcome) {
    case LandingOutcome::AlreadyHere: store_chunk_manifest(ctx); break;
    case LandingOutcome::KeptOurs:
      // Tested before the text, because a confirmed offer also has an empty text and would
      // otherwise be logged as a peer that is behind.
      if (check.offer_confirmed) {
        // Records the announced version, not this device's present copy, so the local change still
        // differs from the record. For a file that is gone, the record is left as it was.
        if (check.before) store_chunk_manifest(ctx);
        log::info("[Tier 2] " + ctx.relative_path + ": the peer now holds a version this device offered; this "
                      "device's copy has changed since, or is gone, and stays as it is",
                  {{"op", "tier2_offer_confirmed"}, {"path", ctx.relative_path}});
      } else if (check.text.empty())
        log::info("[Tier 2] " + ctx.relative_path + ": the peer announced the version this device had before its own "
                      "change, so this device's version stays",
                  {{"op", "tier2_peer_behind"}, {"path", ctx.relative_path}});
      else
        report_kept_ours(ctx, check.text);
      break;
    default: report_landing_failed(ctx, check.text); break;
  }
  return outcome;
}

asio::awaitable<LandingOutcome> land_opaque_file(LandingContext ctx) {
  auto checking = check_landing(ctx);
  const LandingCheck check = co_await std::move(checking);
  if (check.ends) co_return end_at_check(ctx, check);
  auto starting = Assembly::start(ctx, check.target);
  auto assembly = co_await std::move(starting);
  std::set<Hash> told;  // each chunk once: the later pieces of it follow from the store
  // Every chunk must be in the store already: nullopt hands over no bytes, so the writer reads
  // them from there. For the manifest [A, B, A], only indexes 0 and 1 are announced.
  for (std::size_t i = 0; i < ctx.manifest.size(); ++i)
    if (told.insert(ctx.manifest[i]).second) assembly->available(i, std::nullopt);
  auto writing = assembly->written();
  const Status written = co_await std::move(writing);
  if (!written) {
    // Lets go of the unfinished assembly, and with it the temporary file, before the failure is
    // reported.
    assembly.reset();
    report_landing_failed(ctx, written.error());
    co_return LandingOutcome::Failed;
  }
  // The check goes along because its `before` stamp shows whether this device's copy changed while
  // the file was being written.
  auto placing = assembly->put_in_place(check);
  co_return co_await std::move(placing);
}

}  // namespace opaque
}  // namespace tarv::sync::tier2
